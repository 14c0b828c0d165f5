// The owned interactive parser: feeding, peeking and finishing, the end
// token's positions, a post-lexer error latched across steps, forks, the
// character skip, and which steps take the transformer hook.
#include <gtest/gtest.h>

#include "engine/instance/owned_interactive.h"
#include "tests/engine/fixtures/instance_fixtures.h"

using namespace instance_test;

namespace {

struct Interactive {
  std::shared_ptr<const TolmInstance> instance;
  std::string text;
  std::optional<OwnedInteractiveParser> open;
  OwnedInteractiveParser& parser() { return *open; }
};

// The text is kept beside the parser, which borrows it.
std::unique_ptr<Interactive> open_over(std::shared_ptr<const TolmInstance> instance, std::string text) {
  auto out = std::make_unique<Interactive>();
  out->instance = instance;
  out->text = std::move(text);
  auto parser = OwnedInteractiveParser::open(instance->run_config(instance->lalr_token_source(), out->text, "e"));
  if (!parser) throw std::runtime_error(describe(parser.error()));
  out->open.emplace(std::move(*parser));
  out->parser().attach_instance(instance);
  return out;
}

std::string text_of(const std::expected<std::optional<LexedToken>, ParseError>& r) {
  if (!r) return describe(r.error());
  return *r ? (*r)->text.str() : "<end>";
}
std::string text_of(const std::expected<const LexedToken*, ParseError>& r) {
  if (!r) return describe(r.error());
  return *r ? (*r)->text.str() : "<end>";
}

}  // namespace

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
    EXPECT_EQ(text_of(p.peek_next()), "1");
    EXPECT_TRUE(p.parser_state().tokens.empty());  // peeking feeds nothing
    EXPECT_EQ(text_of(p.feed_next()), "1");
    EXPECT_EQ(p.parser_state().tokens.size(), 1u);
    EXPECT_EQ(p.accepts(), (std::vector<std::string>{"$END", "PLUS"}));
    EXPECT_EQ(text_of(p.feed_next()), "+");
    EXPECT_EQ(text_of(p.feed_next()), "2");
    EXPECT_EQ(text_of(p.feed_next()), "<end>");  // nothing fed at the end
    EXPECT_EQ(text_of(p.peek_next()), "<end>");
    auto tree = p.feed_eof();
    EXPECT_EQ(describe(tree, *it->instance->tables), "e(e(t(1)) + t(2))") << resolved_lexer_name(lexer);
  }
}

TEST(OwnedInteractive, FeedEofBeforeTheInputIsCompleteIsAnUnexpectedEnd) {
  auto it = open_over(shared_instance(ResolvedLexer::Contextual), "1 +");
  ASSERT_TRUE(it->parser().exhaust_lexer());
  auto r = it->parser().feed_eof();
  ASSERT_FALSE(r);
  const auto* u = r.error().get_if<ParseError::UnexpectedToken>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->token_type, "$END");
  EXPECT_EQ(u->expected, (std::vector<std::string>{"LPAR", "NUM"}));
  EXPECT_EQ(u->pos_in_stream, 0u);  // feed_eof's end token sits at the start
}

TEST(OwnedInteractive, DriveToEndPutsTheEndTokenAfterTheLastToken) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pos, end_pos, line, column, end_column;
  } cases[] = {
      {"1 +", 2, 3, 1, 3, 4},
      {"1 +  \n", 2, 3, 1, 3, 4},  // ignored text after the token does not count
      {"", 0, std::nullopt, 1, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto it = open_over(shared_instance(ResolvedLexer::Contextual), c.text);
    auto r = it->parser().drive_to_end(nullptr);
    ASSERT_FALSE(r);
    const auto* u = r.error().get_if<ParseError::UnexpectedToken>();
    ASSERT_NE(u, nullptr) << describe(r.error());
    EXPECT_EQ(u->token_type, "$END");
    EXPECT_EQ(u->pos_in_stream, c.pos) << c.text;
    EXPECT_EQ(u->end_pos, c.end_pos) << c.text;
    EXPECT_EQ(u->line, c.line) << c.text;
    EXPECT_EQ(u->column, c.column) << c.text;
    EXPECT_EQ(u->end_column, c.end_column) << c.text;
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
  EXPECT_EQ(it->parser().parser_state().tokens.size(), 2u);

  auto all = open_over(shared_instance(ResolvedLexer::Basic), "1 + 2");
  auto fed = all->parser().exhaust_lexer();
  ASSERT_TRUE(fed);
  ASSERT_EQ(fed->size(), 3u);
  EXPECT_EQ((*fed)[2].text, "2");
  EXPECT_EQ((*fed)[2].start_pos, 4u);
}

TEST(OwnedInteractive, FeedTokenLeavesAPeekedTokenQueued) {
  auto it = open_over(shared_instance(ResolvedLexer::Contextual), "1 + 2");
  OwnedInteractiveParser& p = it->parser();
  const ParseTable& t = *it->instance->tables;
  EXPECT_EQ(text_of(p.peek_next()), "1");
  ASSERT_TRUE(p.feed_token(driver_test::tok(driver_test::tid(t, "NUM"), "9", 0, 1)));
  ASSERT_TRUE(p.feed_token(driver_test::tok(driver_test::tid(t, "PLUS"), "+", 1, 2)));
  EXPECT_EQ(text_of(p.peek_next()), "1");
  std::vector<LexedToken> queued;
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
  auto settings = postlex->settings;
  o.postlex = postlex;
  auto it = open_over(shared_instance(ResolvedLexer::Contextual, std::move(o)), "1 + 2");
  OwnedInteractiveParser& p = it->parser();
  EXPECT_EQ(text_of(p.feed_next()), "1");
  EXPECT_EQ(text_of(p.feed_next()), "postlex: post-lexer refused +");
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
  EXPECT_EQ(text_of(p.peek_next()), "2");
  auto fork = p.clone(it->text);
  ASSERT_TRUE(fork);
  EXPECT_EQ(text_of(fork->feed_next()), "2");
  EXPECT_EQ(text_of(fork->feed_next()), "+");
  EXPECT_EQ(fork->accepts(), (std::vector<std::string>{"LPAR", "NUM"}));
  EXPECT_EQ(p.accepts(), (std::vector<std::string>{"LPAR", "NUM"}));
  EXPECT_EQ(p.parser_state().tokens.size(), 2u);
  EXPECT_EQ(text_of(p.peek_next()), "2");
  const ParseTable& t = *it->instance->tables;
  EXPECT_EQ(describe(fork->drive_to_end(nullptr), t), "e(e(e(t(1)) + t(2)) + t(3))");
  EXPECT_EQ(describe(p.drive_to_end(nullptr), t), "e(e(e(t(1)) + t(2)) + t(3))");
}

TEST(OwnedInteractive, AForkNeedsACopyablePostLexer) {
  InstanceOptions o;
  auto postlex = std::make_shared<FailingPostLex>();
  postlex->settings->copyable = false;
  o.postlex = postlex;
  auto it = open_over(shared_instance(ResolvedLexer::Contextual, std::move(o)), "1");
  auto fork = it->parser().clone(it->text);
  ASSERT_FALSE(fork);
  EXPECT_EQ(describe(fork.error()), "configuration: " + std::string(kPostlexNotCopyableMessage));
}

TEST(OwnedInteractive, SkipOneCharacter) {
  auto it = open_over(shared_instance(ResolvedLexer::Basic), "\xc3\xa9\n\xe2\x82\xac");
  OwnedInteractiveParser& p = it->parser();
  struct Step {
    std::uint64_t byte_pos, char_pos, line, column;
  } steps[] = {{2, 1, 1, 2}, {3, 2, 2, 1}, {6, 3, 2, 2}, {6, 3, 2, 2}};  // the last: at the end, nothing moves
  for (const Step& s : steps) {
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
  auto held = acquire_transformer_hook(*it->instance);
  ASSERT_TRUE(held);
  const std::string refused = "unsupported: " + std::string(kRecursiveParseMessage);
  EXPECT_EQ(text_of(p.peek_next()), "1");
  EXPECT_EQ(text_of(p.feed_next()), refused);
  EXPECT_EQ(describe(p.exhaust_lexer().error()), refused);
  EXPECT_EQ(describe(p.feed_eof().error()), refused);
  EXPECT_EQ(describe(p.resume_parse().error()), refused);
  held->release();
  EXPECT_EQ(text_of(p.feed_next()), "1");
  auto done = p.resume_parse();
  ASSERT_TRUE(done) << describe(done.error());
  EXPECT_TRUE(done->root.is(TreeValueKind::Handle));  // built through the transformer
}
