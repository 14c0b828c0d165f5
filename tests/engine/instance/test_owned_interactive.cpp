// The owned interactive parser: feeding, peeking and finishing, the end
// token's positions, a post-lexer error latched across steps, forks, the
// character skip, which steps take the transformer hook, the refusal of
// every step once the parse is finished, and the steps stopped while a token
// was being made (a failing lexer callback, a pause that throws), which feed
// nothing of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "engine/instance/owned_interactive.h"
#include "engine/threads/run_pause.h"
#include "tests/engine/fixtures/instance_fixtures.h"

using namespace instance_test;

namespace {

// Keeps together what an open parser depends on. Members are destroyed in reverse order, so the
// parser goes first, then the text it borrows, then the instance; `open` must therefore stay the
// last member.
struct Interactive {
  std::shared_ptr<const TolmInstance> instance;
  std::string text;
  // Starts empty because the parser can be made only once the text has reached its final place.
  std::optional<OwnedInteractiveParser> open;
  OwnedInteractiveParser& parser() { return *open; }
};

// The text is kept beside the parser, which borrows it.
std::unique_ptr<Interactive> open_over(std::shared_ptr<const TolmInstance> instance, std::string text) {
  // On the heap so that the text never moves: moving a short std::string copies its characters to
  // a new address, which would leave the parser's borrowed view dangling.
  auto out = std::make_unique<Interactive>();
  out->instance = instance;
  out->text = std::move(text);
  // The configuration is made from out->text, not from the parameter, which the line above has
  // already moved from. The parse starts at the symbol "e".
  auto parser = OwnedInteractiveParser::open(instance->run_config(instance->lalr_token_source(), out->text, "e"));
  // The helper returns a value, so it cannot use ASSERT. The exception fails the calling test with
  // the error's description.
  if (!parser) throw std::runtime_error(describe(parser.error()));
  out->open.emplace(std::move(*parser));
  out->parser().attach_instance(instance);
  return out;
}

// The overload for feed_next, which hands over the token itself; the one below is for peek_next,
// which only points at a token. Both give the error's description, the token's text, or "<end>"
// when there is no token, so that one string comparison covers all three outcomes.
std::string text_of(const std::expected<std::optional<LexedToken>, ParseError>& r) {
  if (!r) return describe(r.error());
  return *r ? (*r)->text.str() : "<end>";
}
std::string text_of(const std::expected<const LexedToken*, ParseError>& r) {
  if (!r) return describe(r.error());
  return *r ? (*r)->text.str() : "<end>";
}

// Passes the tokens on and ends the input with an empty PLUS placed at the
// last token, as an indenter places its closing dedents.
class TrailingEmptyPlus final : public PostLex {
 public:
  // The place of a name in `names` serves as the terminal's id, so the processor can make PLUS
  // tokens without looking the name up again. A grammar without PLUS is refused here, before any
  // token is read.
  std::expected<std::unique_ptr<PostLexProcessor>, std::string> bind_postlex(
      std::span<const std::string> names) const override {
    const auto plus = std::find(names.begin(), names.end(), "PLUS");
    if (plus == names.end()) return std::unexpected(std::string("no PLUS"));
    return std::make_unique<Processor>(static_cast<std::uint32_t>(plus - names.begin()));
  }
  std::vector<std::string> always_accept() const override { return {}; }

 private:
  class Processor final : public PostLexProcessor {
   public:
    explicit Processor(std::uint32_t plus) : plus_(plus) {}
    // Handles one upstream token per call. True means that a token was queued and more may follow;
    // false means that the stream is over, after the closing PLUS was queued. With the text "1"
    // the first call queues "1" and the second queues the empty PLUS and ends.
    std::expected<bool, ParseError> postlex_next(PostLexUpstream& upstream, std::deque<LexedToken>& queue) override {
      StreamToken next = next_stream_token(upstream);
      if (!next) return std::unexpected(std::move(next.error()));
      // The end can show as no token at all or as an end-of-input token; both lead to the closing
      // PLUS.
      if (*next && !(*next)->is_end_of_input()) {
        // The positions must be copied before the next line moves the token away.
        last_ = (*next)->positions();
        queue.push_back(std::move(**next));
        return true;
      }
      // The text is empty but the positions are those of the last real token. If there was none,
      // they are the default ones.
      queue.emplace_back(std::string_view(), plus_, last_);
      return false;
    }
    // The copy takes `last_` along, so a forked parser places its closing PLUS where the original
    // would.
    std::unique_ptr<PostLexProcessor> clone_postlex() const override { return std::make_unique<Processor>(*this); }

   private:
    std::uint32_t plus_;
    TokenPositions last_{};
  };
};

// The $END error's positions: start_pos, end_pos, line, end_line, column,
// end_column.
using Place = std::array<std::optional<std::uint32_t>, 6>;
constexpr Place kTextStart{0, std::nullopt, 1, std::nullopt, 1, std::nullopt};

// Any other error gives a Place with all six values empty. That differs from each expected place,
// so an error of the wrong kind fails the comparison and needs no check of its own.
Place end_place(const ParseError& e) {
  const auto* u = e.get_if<ParseError::UnexpectedToken>();
  if (u == nullptr || u->token_type != "$END") return {};
  return {u->pos_in_stream, u->end_pos, u->line, u->end_line, u->column, u->end_column};
}

// Resumes after every error.
class AlwaysResume final : public OnErrorHook {
 public:
  bool call(const ParseError&, RecoveryParser&) override { return true; }
};

// Fails on its `fail_at`-th call (from 1), once; counts its calls.
class FailingOnceCallback final : public LexerCallback {
 public:
  explicit FailingOnceCallback(int fail_at) : fail_at_(fail_at) {}
  std::expected<LexedToken, LexError> call(LexedToken token) override {
    // The comparison is for equality, so the calls before and after the chosen one pass their
    // token through. The failing call drops its token: a retry can succeed only if the lexer makes
    // the token again.
    if (++calls == fail_at_) return std::unexpected(LexError::message("callback failed"));
    return token;
  }
  int calls = 0;

 private:
  int fail_at_;
};

// Not derived from std::exception, so a handler for that type does not catch it, and EXPECT_THROW
// can tell it from an error raised by the engine.
struct Stop {};

// Throws at the first pause point.
class StopOnce final : public RunPause {
 public:
  void pause() override {
    if (stopped) return;
    // Set before the throw, so that a later pause under the same object returns normally.
    stopped = true;
    throw Stop{};
  }
  bool stopped = false;
};

// Throws at its `stop_at`-th pause point (from 1, never for 0), once;
// counts the points.
class StopAt final : public RunPause {
 public:
  explicit StopAt(int stop_at) : stop_at_(stop_at) {}
  void pause() override {
    // `points` is raised before the comparison, so the first pause point is number 1 and a
    // `stop_at` of 0 never matches, which turns the class into a plain counter. Points after the
    // chosen one pass.
    if (++points == stop_at_) throw Stop{};
  }
  int points = 0;

 private:
  int stop_at_;
};

// Unlike FailingOnceCallback, which returns its error, this one leaves by an exception. The parser
// treats the two differently: after a returned error the parse can go on, after this exception it
// refuses further steps.
class ThrowingCallback final : public LexerCallback {
 public:
  std::expected<LexedToken, LexError> call(LexedToken) override { throw Stop{}; }
};

// Feeds tokens until one step fails or the input ends; the failure's
// description, or "<end>".
std::string feed_until_failure(OwnedInteractiveParser& p) {
  for (;;) {
    auto next = p.feed_next();
    if (!next) return describe(next.error());
    if (!*next) return "<end>";
  }
}

// Turns a place into text so that a failed comparison is readable. A missing value prints as a
// dash: kTextStart becomes "0 - 1 - 1 - ".
std::string show(const Place& p) {
  std::string out;
  for (const auto& v : p) out += (v ? std::to_string(*v) : "-") + " ";
  return out;
}

}  // namespace

// Both refusals come from open(), before any token is read: a start symbol the tables do not know,
// and a post-lexer whose terminal names the grammar lacks.
TEST(OwnedInteractive, OpenRefusals) {
  auto i = shared_instance(ResolvedLexer::Contextual);
  auto unknown = OwnedInteractiveParser::open(i->run_config(i->lalr_token_source(), "1", "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(describe(unknown.error()), "callback: unknown start symbol `nope`");

  InstanceOptions o;
  auto indenter = std::make_shared<IndentConfig>();
  indenter->nl_type = "NL";  // not a terminal of this grammar
  indenter->indent_type = "INDENT";
  indenter->dedent_type = "DEDENT";
  indenter->tab_len = 8;
  o.postlex = indenter;
  o.lexer = RequestedLexer::Basic;
  // Building the instance succeeds even with the unknown newline terminal. The names are matched
  // only when a parser is opened, so the refusal shows up there.
  auto with_postlex = shared_instance(ResolvedLexer::Basic, std::move(o));
  auto refused = OwnedInteractiveParser::open(with_postlex->run_config(with_postlex->lalr_token_source(), "1", "e"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ParseErrorKind::Postlex);
}

TEST(OwnedInteractive, PeekFeedAndFinish) {
  for (ResolvedLexer lexer : {ResolvedLexer::Basic, ResolvedLexer::Contextual}) {
    auto it = open_over(shared_instance(lexer), "1 + 2");
    OwnedInteractiveParser& p = it->parser();
    EXPECT_EQ(text_of(p.peek_next()), "1");
    // A second peek returns the same token: it waits in the queue until a feeding step takes it.
    EXPECT_EQ(text_of(p.peek_next()), "1");
    EXPECT_TRUE(p.parser_state().tokens.empty());  // peeking feeds nothing
    EXPECT_EQ(text_of(p.feed_next()), "1");
    EXPECT_EQ(p.parser_state().tokens.size(), 1u);
    // The names come sorted. After "1" the input may stop or go on with a plus.
    EXPECT_EQ(p.accepts(), (std::vector<std::string>{"$END", "PLUS"}));
    EXPECT_EQ(text_of(p.feed_next()), "+");
    EXPECT_EQ(text_of(p.feed_next()), "2");
    EXPECT_EQ(text_of(p.feed_next()), "<end>");  // nothing fed at the end
    EXPECT_EQ(text_of(p.peek_next()), "<end>");
    // Running out of tokens does not finish the parse. Only this call feeds the end token and
    // yields the tree.
    auto tree = p.feed_eof();
    EXPECT_EQ(describe(tree, *it->instance->tables), "e(e(t(1)) + t(2))") << resolved_lexer_name(lexer);
  }
}

TEST(OwnedInteractive, FeedEofBeforeTheInputIsCompleteIsAnUnexpectedEnd) {
  auto it = open_over(shared_instance(ResolvedLexer::Contextual), "1 +");
  // Feeds "1" and "+" but no end token, so an incomplete input is no error yet; it becomes one in
  // feed_eof.
  ASSERT_TRUE(it->parser().exhaust_lexer());
  auto r = it->parser().feed_eof();
  ASSERT_FALSE(r);
  const auto* u = r.error().get_if<ParseError::UnexpectedToken>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->token_type, "$END");
  EXPECT_EQ(u->expected, (std::vector<std::string>{"LPAR", "NUM"}));
  EXPECT_EQ(u->pos_in_stream, 2u);  // at the last token fed, the "+"
}

// Every way of ending the input places the end token where a whole-text parse
// does: at the last token that has text, whatever empty tokens came after it.
TEST(OwnedInteractive, EveryEndPutsTheEndTokenAtTheLastTokenWithText) {
  using End = std::function<std::expected<TreeArena, ParseError>(OwnedInteractiveParser&, const std::string&)>;
  const std::pair<const char*, End> ends[] = {
      {"drive_to_end", [](OwnedInteractiveParser& p, const std::string&) { return p.drive_to_end(nullptr); }},
      {"resume_parse", [](OwnedInteractiveParser& p, const std::string&) { return p.resume_parse(); }},
      {"exhaust_lexer, feed_eof",
       [](OwnedInteractiveParser& p, const std::string&) {
         // exhaust_lexer returns the fed tokens, not a tree, so its error has to be put into a
         // result of the common type.
         if (auto fed = p.exhaust_lexer(); !fed)
           return std::expected<TreeArena, ParseError>(std::unexpect, fed.error());
         return p.feed_eof();
       }},
      {"feed_next to the end, feed_eof",
       [](OwnedInteractiveParser& p, const std::string&) {
         // Feeds one token per round. An empty result is the end of the input, and only then is
         // the end token fed.
         for (;;) {
           auto next = p.feed_next();
           if (!next) return std::expected<TreeArena, ParseError>(std::unexpect, next.error());
           if (!*next) return p.feed_eof();
         }
       }},
      {"feed_eof of a fork",
       [](OwnedInteractiveParser& p, const std::string& text) {
         if (auto fed = p.exhaust_lexer(); !fed)
           return std::expected<TreeArena, ParseError>(std::unexpect, fed.error());
         // The fork is taken after all tokens were fed, so it has shifted nothing itself. It can
         // place the end correctly only if clone() carries over the position of the last token.
         auto fork = p.clone(text);
         if (!fork) return std::expected<TreeArena, ParseError>(std::unexpect, fork.error());
         return fork->feed_eof();
       }},
  };
  struct Case {
    const char* what;
    std::string text;
    bool trailing_empty_token;
    Place at;
  } cases[] = {
      {"after a token with text", "1 +", false, {2, 3, 1, 1, 3, 4}},
      {"ignored text after the token does not count", "1 +  \n", false, {2, 3, 1, 1, 3, 4}},
      {"an empty token after the last one with text", "1", true, {0, 1, 1, 1, 1, 2}},
      {"an empty text", "", false, kTextStart},
  };
  for (const Case& c : cases) {
    InstanceOptions o;
    // With this post-lexer the text "1" reaches the parser as "1" and an empty PLUS, so the end is
    // unexpected. The expected place is that of the "1", {0, 1, 1, 1, 1, 2}.
    if (c.trailing_empty_token) o.postlex = std::make_shared<TrailingEmptyPlus>();
    auto instance = shared_instance(ResolvedLexer::Contextual, std::move(o));
    auto whole = instance->parse(c.text, "e", nullptr);
    // Each text is incomplete for the start symbol, so the parse must fail at the end token; that
    // error carries the place under test.
    ASSERT_FALSE(whole) << c.what;
    EXPECT_EQ(show(end_place(whole.error())), show(c.at)) << c.what << ": a whole-text parse";
    AlwaysResume on_error;
    // The hook asks to go on after each error, yet the missing rest of the input cannot be
    // supplied, so the parse still fails. Its error must name the same place as the parse without
    // a hook.
    auto recovered = instance->parse(c.text, "e", &on_error);
    ASSERT_FALSE(recovered) << c.what;
    EXPECT_EQ(show(end_place(recovered.error())), show(c.at)) << c.what << ": a parse with on_error";
    for (const auto& [name, end] : ends) {
      // A new parser for each way of ending, since each one uses up its input.
      auto it = open_over(instance, c.text);
      auto r = end(it->parser(), it->text);
      ASSERT_FALSE(r) << c.what << ": " << name;
      EXPECT_EQ(show(end_place(r.error())), show(c.at)) << c.what << ": " << name;
    }
  }
}

// The place comes from the tokens taken from the text and shifted: not from a
// token only peeked, nor one fed by hand, nor one the parser refused.
TEST(OwnedInteractive, TheEndIsAtTheLastTokenShiftedFromTheText) {
  for (ResolvedLexer lexer : {ResolvedLexer::Basic, ResolvedLexer::Contextual}) {
    const auto instance = shared_instance(lexer);
    const ParseTable& t = *instance->tables;
    const Place at_plus{2, 3, 1, 1, 3, 4};
    const std::string name(resolved_lexer_name(lexer));
    {
      auto it = open_over(instance, "1 + 2");
      OwnedInteractiveParser& p = it->parser();
      ASSERT_TRUE(p.feed_next());
      ASSERT_TRUE(p.feed_next());
      // The lexer has now read past the "2", but the token only waits in the queue. The end must
      // be placed by what was shifted, not by how far the lexer got.
      EXPECT_EQ(text_of(p.peek_next()), "2");
      auto r = p.feed_eof();
      ASSERT_FALSE(r);
      EXPECT_EQ(show(end_place(r.error())), show(at_plus)) << "a peeked token, " << name;
    }
    {
      auto it = open_over(instance, "1 + 2");
      OwnedInteractiveParser& p = it->parser();
      ASSERT_TRUE(p.feed_next());
      ASSERT_TRUE(p.feed_next());
      // The offsets 20 to 22 lie far outside the five characters of the text, so a place wrongly
      // taken from these tokens would stand out.
      ASSERT_TRUE(p.feed_token(driver_test::tok(driver_test::tid(t, "NUM"), "9", 20, 21)));
      ASSERT_TRUE(p.feed_token(driver_test::tok(driver_test::tid(t, "PLUS"), "+", 21, 22)));
      auto r = p.feed_eof();
      ASSERT_FALSE(r);
      EXPECT_EQ(show(end_place(r.error())), show(at_plus)) << "tokens fed by hand, " << name;
    }
    {
      auto it = open_over(instance, "1 + +");
      OwnedInteractiveParser& p = it->parser();
      // The second plus, at offset 4, is read but refused. The failed step does not finish the
      // parse, so feed_eof can still be called, and it reports the first plus, at offset 2.
      auto refused = p.drive_to_end(nullptr);
      ASSERT_FALSE(refused);
      EXPECT_EQ(describe(refused.error()), "unexpected_token: PLUS '+'");
      auto r = p.feed_eof();
      ASSERT_FALSE(r);
      EXPECT_EQ(show(end_place(r.error())), show(at_plus)) << "a refused token, " << name;
    }
  }
}

TEST(OwnedInteractive, ExhaustStopsAtTheFirstErrorWithEarlierTokensFed) {
  auto it = open_over(shared_instance(ResolvedLexer::Basic), "1 + + 2");
  auto r = it->parser().exhaust_lexer();
  ASSERT_FALSE(r);
  const auto* u = r.error().get_if<ParseError::UnexpectedToken>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->token_value, "+");
  EXPECT_EQ(u->expected, (std::vector<std::string>{"LPAR", "NUM"}));
  // The "1" and the first "+". The refused token is not added, and the "2" after it is not fed.
  EXPECT_EQ(it->parser().parser_state().tokens.size(), 2u);

  auto all = open_over(shared_instance(ResolvedLexer::Basic), "1 + 2");
  auto fed = all->parser().exhaust_lexer();
  ASSERT_TRUE(fed);
  // On success the tokens fed are returned in order, without an end token.
  ASSERT_EQ(fed->size(), 3u);
  EXPECT_EQ((*fed)[2].text, "2");
  EXPECT_EQ((*fed)[2].start_pos, 4u);
}

TEST(OwnedInteractive, FeedTokenLeavesAPeekedTokenQueued) {
  auto it = open_over(shared_instance(ResolvedLexer::Contextual), "1 + 2");
  OwnedInteractiveParser& p = it->parser();
  const ParseTable& t = *it->instance->tables;
  EXPECT_EQ(text_of(p.peek_next()), "1");
  // A token fed by hand goes straight to the parser and passes by the queue, where the peeked "1"
  // still waits. The parser therefore sees 9, +, 1, +, 2, which gives the tree expected at the
  // end.
  ASSERT_TRUE(p.feed_token(driver_test::tok(driver_test::tid(t, "NUM"), "9", 0, 1)));
  ASSERT_TRUE(p.feed_token(driver_test::tok(driver_test::tid(t, "PLUS"), "+", 1, 2)));
  EXPECT_EQ(text_of(p.peek_next()), "1");
  std::vector<LexedToken> queued;
  // Copies the queue without taking from it, so the drive_to_end below still finds the "1".
  p.clone_token_queue_into(queued);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].text, "1");
  EXPECT_EQ(describe(p.drive_to_end(nullptr), t), "e(e(e(t(9)) + t(1)) + t(2))");
}

TEST(OwnedInteractive, APostLexerErrorIsLatched) {
  InstanceOptions o;
  auto postlex = std::make_shared<FailingPostLex>();
  postlex->settings->fail_on = "+";
  postlex->settings->extra = 2;
  // The test keeps the shared settings, so it can read the call count after the options have been
  // moved into the instance.
  auto settings = postlex->settings;
  o.postlex = postlex;
  auto it = open_over(shared_instance(ResolvedLexer::Contextual, std::move(o)), "1 + 2");
  OwnedInteractiveParser& p = it->parser();
  EXPECT_EQ(text_of(p.feed_next()), "1");
  EXPECT_EQ(text_of(p.feed_next()), "postlex: post-lexer refused +");
  // Taken after the first failure. The steps below must repeat the stored error without raising
  // it.
  const int calls = settings->calls;
  EXPECT_EQ(text_of(p.peek_next()), "postlex: post-lexer refused +");
  EXPECT_EQ(text_of(p.feed_next()), "postlex: post-lexer refused +");
  EXPECT_EQ(settings->calls, calls);  // not asked again
  std::vector<LexedToken> queued;
  p.clone_token_queue_into(queued);
  EXPECT_TRUE(queued.empty());  // what it appended before failing was taken back
  ASSERT_TRUE(p.latched_error());
}

TEST(OwnedInteractive, AForkIsIndependent) {
  auto it = open_over(shared_instance(ResolvedLexer::Contextual), "1 + 2 + 3");
  OwnedInteractiveParser& p = it->parser();
  ASSERT_TRUE(p.feed_next());
  ASSERT_TRUE(p.feed_next());
  // Peeked before the fork is made, so the clone has a waiting token to carry over as well as the
  // parser state.
  EXPECT_EQ(text_of(p.peek_next()), "2");
  // The fork needs its own lexer position, queue and parser state. If any of them were shared,
  // feeding the fork would take tokens from the original.
  auto fork = p.clone(it->text);
  ASSERT_TRUE(fork);
  EXPECT_EQ(text_of(fork->feed_next()), "2");
  EXPECT_EQ(text_of(fork->feed_next()), "+");
  EXPECT_EQ(fork->accepts(), (std::vector<std::string>{"LPAR", "NUM"}));
  EXPECT_EQ(p.accepts(), (std::vector<std::string>{"LPAR", "NUM"}));
  // The two accepts() calls above give equal lists, since both parsers stand after a plus, though
  // not the same one. This count shows that the original did not move: it still holds just "1" and
  // "+".
  EXPECT_EQ(p.parser_state().tokens.size(), 2u);
  EXPECT_EQ(text_of(p.peek_next()), "2");
  const ParseTable& t = *it->instance->tables;
  EXPECT_EQ(describe(fork->drive_to_end(nullptr), t), "e(e(e(t(1)) + t(2)) + t(3))");
  // The fork has finished by now. The original still runs to the end on its own and builds the
  // same tree.
  EXPECT_EQ(describe(p.drive_to_end(nullptr), t), "e(e(e(t(1)) + t(2)) + t(3))");
}

TEST(OwnedInteractive, AForkNeedsACopyablePostLexer) {
  InstanceOptions o;
  auto postlex = std::make_shared<FailingPostLex>();
  // Opening and parsing do not need a copy of the post-lexer; clone() does, and reports the
  // refusal as a configuration error instead of sharing the post-lexer's state.
  postlex->settings->copyable = false;
  o.postlex = postlex;
  auto it = open_over(shared_instance(ResolvedLexer::Contextual, std::move(o)), "1");
  auto fork = it->parser().clone(it->text);
  ASSERT_FALSE(fork);
  EXPECT_EQ(describe(fork.error()), "configuration: " + std::string(kPostlexNotCopyableMessage));
}

TEST(OwnedInteractive, SkipOneCharacter) {
  // A two-byte character, a newline and a three-byte character: six bytes but three characters.
  auto it = open_over(shared_instance(ResolvedLexer::Basic), "\xc3\xa9\n\xe2\x82\xac");
  OwnedInteractiveParser& p = it->parser();
  struct Step {
    std::uint64_t byte_pos, char_pos, line, column;
  } steps[] = {{2, 1, 1, 2}, {3, 2, 2, 1}, {6, 3, 2, 2}, {6, 3, 2, 2}};  // the last: at the end, nothing moves
  for (const Step& s : steps) {
    // One step moves a whole character, never part of one. Over the text the byte position goes 2,
    // 3, 6 while the character position goes 1, 2, 3; the newline raises the line to 2 and sets
    // the column back to 1.
    p.skip_one_char();
    const LineCounter& c = *p.line_counter();
    EXPECT_EQ(c.byte_pos, s.byte_pos);
    EXPECT_EQ(c.char_pos, s.char_pos);
    EXPECT_EQ(c.line, s.line);
    EXPECT_EQ(c.column, s.column);
  }
}

TEST(OwnedInteractive, FeedingStepsTakeTheTransformerHookPeekingDoesNot) {
  InstanceOptions o;
  o.transformer = std::make_unique<driver_test::RecordingTransformer>();
  auto it = open_over(shared_instance(ResolvedLexer::Contextual, std::move(o)), "1 + 2");
  OwnedInteractiveParser& p = it->parser();
  // Holding the hook stands in for another parse that is using the instance's transformer. Steps
  // that could call the transformer must refuse while it is held.
  auto held = acquire_transformer_hook(*it->instance);
  ASSERT_TRUE(held);
  const std::string refused = "unsupported: " + std::string(kRecursiveParseMessage);
  EXPECT_EQ(text_of(p.peek_next()), "1");
  // The refusal comes before the queue is touched: the peeked "1" is still there to be fed after
  // the release. The refused feed_eof below does not finish the parse either.
  EXPECT_EQ(text_of(p.feed_next()), refused);
  EXPECT_EQ(describe(p.exhaust_lexer().error()), refused);
  EXPECT_EQ(describe(p.feed_eof().error()), refused);
  EXPECT_EQ(describe(p.resume_parse().error()), refused);
  // Must come before the next steps, which would otherwise meet the same refusal.
  held->release();
  EXPECT_EQ(text_of(p.feed_next()), "1");
  auto done = p.resume_parse();
  ASSERT_TRUE(done) << describe(done.error());
  EXPECT_TRUE(done->root.is(TreeValueKind::Handle));  // built through the transformer
}

// A finished parse refuses every later step in the same words, with or
// without a transformer, and so does a fork of it.
TEST(OwnedInteractive, AFinishedParseRefusesEveryLaterStep) {
  const std::string refused = "callback: " + std::string(kFinishedParseMessage);
  // With a transformer a step also has to take the hook. Running both ways shows that the answer
  // for a finished parse stays the same.
  for (bool transformed : {false, true}) {
    InstanceOptions o;
    if (transformed) o.transformer = std::make_unique<driver_test::RecordingTransformer>();
    auto it = open_over(shared_instance(ResolvedLexer::Contextual, std::move(o)), "1 + 2");
    OwnedInteractiveParser& p = it->parser();
    ASSERT_TRUE(p.resume_parse());
    EXPECT_TRUE(p.finished());
    EXPECT_EQ(text_of(p.feed_next()), refused);
    EXPECT_EQ(text_of(p.peek_next()), refused);
    // The default token is never looked at, as the finished state is checked first.
    EXPECT_EQ(describe(p.feed_token(LexedToken()).error()), refused);
    EXPECT_EQ(describe(p.exhaust_lexer().error()), refused);
    EXPECT_EQ(describe(p.feed_eof().error()), refused);
    EXPECT_EQ(describe(p.drive_to_end(nullptr).error()), refused);
    auto fork = p.clone(it->text);
    // Cloning itself is still allowed; the copy is finished too, and only its steps are refused.
    ASSERT_TRUE(fork);
    EXPECT_EQ(describe(fork->feed_eof().error()), refused);
  }
}

// A lexer callback that fails stops the step before its token reaches the
// parser: nothing of it is fed, the lexer stands at the token's start, and
// the next step lexes it again and calls the callback again. Tokens fed
// earlier in the step stay fed.
TEST(OwnedInteractive, AFailingLexerCallbackFeedsNothingOfItsToken) {
  using Step = std::function<std::string(OwnedInteractiveParser&)>;
  const std::pair<const char*, Step> steps[] = {
      {"feed_next", feed_until_failure},
      {"peek_next",
       [](OwnedInteractiveParser& p) {
         // Peeks before each feed, so the callback runs while peeking and its error must come out
         // of peek_next. The feed then just takes the waiting token; the separate message would
         // show a failure in the wrong place.
         for (;;) {
           auto front = p.peek_next();
           if (!front) return describe(front.error());
           if (*front == nullptr) return std::string("<end>");
           if (!p.feed_next()) return std::string("feed_next failed");
         }
       }},
      {"exhaust_lexer", [](OwnedInteractiveParser& p) { return describe(p.exhaust_lexer().error()); }},
      {"resume_parse", [](OwnedInteractiveParser& p) { return describe(p.resume_parse().error()); }},
  };
  for (ResolvedLexer lexer : {ResolvedLexer::Basic, ResolvedLexer::Contextual}) {
    for (const auto& [name, step] : steps) {
      SCOPED_TRACE(std::string(name) + ", " + std::string(resolved_lexer_name(lexer)));
      // The second NUM is the "2", so "1" and "+" are already fed when the callback fails. The
      // test keeps its pointer to read the call count at the end.
      auto callback = std::make_shared<FailingOnceCallback>(2);
      InstanceOptions o;
      o.lexer_callbacks["NUM"] = callback;
      auto it = open_over(shared_instance(lexer, std::move(o)), "1 + 2 + 3");
      OwnedInteractiveParser& p = it->parser();
      EXPECT_EQ(step(p), "callback: callback failed");
      EXPECT_EQ(p.byte_pos(), 4u);  // at the "2"
      EXPECT_EQ(p.parser_state().tokens.size(), 2u);
      // An error returned by the callback is an ordinary failure of the step, not an interruption,
      // so the parse may go on.
      EXPECT_FALSE(p.interrupted());
      EXPECT_EQ(describe(p.resume_parse(), *it->instance->tables), "e(e(e(t(1)) + t(2)) + t(3))");
      EXPECT_EQ(callback->calls, 4);  // 1, 2 (failed), 2 again, 3
    }
  }
}

// A pause that throws at the lexer's pause point stops the step before the
// lexer moved: the parse goes on from there. An exception from anywhere else
// in the step (here a callback that throws) leaves it refusing every step.
TEST(OwnedInteractive, APauseThatStopsTheLexerFeedsNothingAndTheParseGoesOn) {
  // Grown to at least three times kPauseBytes, so that the lexer meets a pause point well before
  // the end of the text.
  std::string text = "1";
  while (text.size() < 3 * kPauseBytes) text += " + 1";
  using Step = std::function<bool(OwnedInteractiveParser&)>;
  const std::pair<const char*, Step> steps[] = {
      {"exhaust_lexer", [](OwnedInteractiveParser& p) { return p.exhaust_lexer().has_value(); }},
      {"resume_parse", [](OwnedInteractiveParser& p) { return p.resume_parse().has_value(); }},
  };
  for (ResolvedLexer lexer : {ResolvedLexer::Basic, ResolvedLexer::Contextual}) {
    const auto instance = shared_instance(lexer);
    const std::string whole = describe(instance->parse(text, "e", nullptr));
    for (const auto& [name, step] : steps) {
      SCOPED_TRACE(std::string(name) + ", " + std::string(resolved_lexer_name(lexer)));
      auto it = open_over(instance, text);
      OwnedInteractiveParser& p = it->parser();
      StopOnce pause;
      {
        // The pause is installed for this block only. The resume_parse below runs without it.
        RunPauseScope scope(&pause);
        EXPECT_THROW(step(p), Stop);
      }
      EXPECT_TRUE(pause.stopped);
      EXPECT_FALSE(p.interrupted());
      // Tokens were already fed before the stop, so the parse really was interrupted partway and
      // not before its first token.
      EXPECT_GT(p.parser_state().tokens.size(), 0u);
      // Equality with the uninterrupted parse shows that no token was lost or fed twice around the
      // stop.
      EXPECT_EQ(describe(p.resume_parse(), *instance->tables), whole);
    }
  }
  InstanceOptions o;
  o.lexer_callbacks["NUM"] = std::make_shared<ThrowingCallback>();
  // The callback is attached to NUM, so the first token of the text already throws.
  auto it = open_over(shared_instance(ResolvedLexer::Basic, std::move(o)), "1 + 2");
  EXPECT_THROW(it->parser().feed_next(), Stop);
  // The exception left the step at a place from which it cannot be taken up again. The parser
  // remembers this and answers the next step with a fixed message instead of continuing.
  EXPECT_TRUE(it->parser().interrupted());
  EXPECT_EQ(text_of(it->parser().feed_next()), "callback: " + std::string(kInterruptedParseMessage));
}

TEST(OwnedInteractive, APauseAnywhereInALongStepFeedsNothingHalfwayAndTheParseGoesOn) {
  // Long enough that the arenas grow past the size that moves with pause
  // points, between the lexer's own.
  std::string text = "1";
  while (text.size() < 160'000) text += " + 1";
  using Step = std::function<bool(OwnedInteractiveParser&)>;
  const std::pair<const char*, Step> steps[] = {
      {"exhaust_lexer", [](OwnedInteractiveParser& p) { return p.exhaust_lexer().has_value(); }},
      {"resume_parse", [](OwnedInteractiveParser& p) { return p.resume_parse().has_value(); }},
  };
  const auto instance = shared_instance(ResolvedLexer::Contextual);
  // The reference for every stopped run. The loop ends with a text of 160001 bytes: one "1" and
  // 40000 times " + 1".
  const std::string whole = describe(instance->parse(text, "e", nullptr));
  for (const auto& [name, step] : steps) {
    int points = 0;
    {
      auto it = open_over(instance, text);
      // With 0 it never throws, so this first run goes through and only counts the pause points to
      // be tried below.
      StopAt count(0);
      RunPauseScope scope(&count);
      ASSERT_TRUE(step(it->parser()));
      points = count.points;
    }
    // More points than the lexer's alone: the arenas' moves pause too.
    EXPECT_GT(points, static_cast<int>(text.size() / kPauseBytes));
    // Stops once at each counted point, each time with a new parser over the same text, so that
    // the points fall in the same places as in the counting run.
    for (int at = 1; at <= points; ++at) {
      SCOPED_TRACE(std::string(name) + ", stopped at pause point " + std::to_string(at));
      auto it = open_over(instance, text);
      OwnedInteractiveParser& p = it->parser();
      {
        StopAt pause(at);
        RunPauseScope scope(&pause);
        // A run with fewer points than counted would not reach number `at`, and the missing
        // exception would fail the test here.
        EXPECT_THROW(step(p), Stop);
      }
      // An ASSERT, since resuming an interrupted parser gives only its refusal. The first bad
      // point ends the test, and the trace names it.
      ASSERT_FALSE(p.interrupted());
      EXPECT_EQ(describe(p.resume_parse(), *instance->tables), whole);
    }
  }
}
