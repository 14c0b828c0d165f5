// The post-lexer upstream variants and the Indenter, driven over scripted
// upstreams: nested blocks, brackets, blank lines, tabs, end-of-input dedents,
// the bind and dedent messages, cloning, and custom-source type ids; Python's
// rules (a last line without a line end, an unterminated triple-quoted
// string) over upstreams that lex a real text.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "engine/lex/postlex.h"
#include "tests/engine/support/parse_error_text.h"

namespace quenvik {
namespace {

// A terminal's id is its index here, so the order matters: some tests below spell ids as numbers.
// `_NL` is 1, `_INDENT` 4 and `_DEDENT` 5, and 7 is the first id past the names.
const std::vector<std::string> kNames = {"NAME", "_NL", "LPAR", "RPAR", "_INDENT", "_DEDENT", "$END"};

// Throws on an unknown name, so a misspelled script stops the test instead of feeding in a wrong
// id.
std::uint32_t id_of(const std::string& name) {
  for (std::uint32_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return i;
  throw std::runtime_error("no terminal " + name);
}

// One scripted upstream item: a token (type, text), or an error when `type`
// is empty (then `text` is the callback message).
struct Item {
  std::string type;
  std::string text;
};

// Token i of a script gets distinct positions derived from i.
TokenPositions positions_for(std::uint32_t i) { return {10 * i, 10 * i + 1, i + 1, i + 1, 2, 3}; }

// Replays a script as the upstream of a parse. It does not override the source text or the
// counter, so an Indenter over it has only the token positions to go by; `TextStep` below supplies
// both.
class ScriptedStep : public StateTokenStep {
 public:
  explicit ScriptedStep(std::vector<Item> items) : items_(std::move(items)) {}
  std::expected<LexedToken, ParseError> next_token_for_state(std::uint32_t state) override {
    // Recorded before the end check, so the size of `states` counts every pull, including those
    // answered with end of input.
    states.push_back(state);
    if (next_ >= items_.size()) return LexedToken::end_of_input();
    // The index is taken before `next_` moves on. Error items use up an index too, so the
    // positions of a token always follow its place in the script.
    const std::uint32_t i = static_cast<std::uint32_t>(next_++);
    const Item& item = items_[i];
    if (item.type.empty()) return std::unexpected(ParseError::callback(item.text));
    return LexedToken(TokenText(item.text), id_of(item.type), positions_for(i));
  }
  std::vector<std::uint32_t> states;

 private:
  std::vector<Item> items_;
  std::size_t next_ = 0;
};

// Leaves `end_last_line` and `unterminated_long_string_type` at their defaults, which makes this
// the plain Indenter that the Python rules are compared with further down.
IndentConfig python_like_config(std::uint64_t tab_len = 8) {
  IndentConfig c;
  c.nl_type = "_NL";
  c.open_paren_types = {"LPAR", "LSQB"};  // LSQB is not a terminal: ignored
  c.close_paren_types = {"RPAR"};
  c.indent_type = "_INDENT";
  c.dedent_type = "_DEDENT";
  c.tab_len = tab_len;
  return c;
}

// Renders a token as TYPE'text'.
std::string show(const LexedToken& t) { return kNames.at(t.type_id) + "'" + t.text.str() + "'"; }

struct Outcome {
  std::vector<std::string> tokens;
  std::string error;  // empty when the stream ended normally
  std::vector<LexedToken> raw;
};

// The calling order of a parse: drain the queue, pull when it is empty, stop
// after `more` = false once drained, or at the first error.
Outcome drive(PostLexProcessor& proc, PostLexUpstream& up) {
  Outcome out;
  std::deque<LexedToken> queue;
  // Bounds the pulls, so a post-lexer that keeps answering `true` fails the test instead of
  // hanging it.
  for (int guard = 0; guard < 1000; ++guard) {
    std::expected<bool, ParseError> more = proc.postlex_next(up, queue);
    // The queue is read before `more` is looked at, because one call can both queue tokens and
    // fail: a bad dedent delivers its `_NL` and `_DEDENT` together with the error.
    for (LexedToken& t : queue) {
      // Rendered before the move below, which may leave the token without its text.
      out.tokens.push_back(show(t));
      out.raw.push_back(std::move(t));
    }
    queue.clear();
    if (!more) {
      const ParseError& e = more.error();
      if (auto text = test_support::kind_and_message(e)) out.error = std::move(*text);
      return out;
    }
    if (!*more) return out;
  }
  ADD_FAILURE() << "post-lexer did not end";
  return out;
}

// For configurations that are expected to bind; a bind error is thrown with its message, so the
// test stops there.
std::unique_ptr<PostLexProcessor> bind_ok(const IndentConfig& config) {
  auto bound = config.bind_postlex(kNames);
  if (!bound) throw std::runtime_error(bound.error());
  return std::move(*bound);
}

// Each case runs a script through a freshly bound Indenter and compares the rendered tokens and
// the error text. The width of a line is taken from what follows the last line end in the `_NL`
// text: a blank counts 1, a tab counts `tab_len`, other characters count 0.
TEST(Indenter, TokenStreams) {
  struct Case {
    const char* name;
    std::uint64_t tab_len;
    std::vector<Item> script;
    std::vector<std::string> expect;
    std::string error;
  };
  // With this tab width two tabs make 2^64, which would wrap to 0 and open no block, and three
  // would wrap to 2^63. Saturated, both widths are the same maximum, so the second line stays on
  // the level of the first.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  // A wider line pushes its width and adds one `_INDENT`; a narrower one pops a level for each
  // `_DEDENT` until the top is no longer greater. In the bad dedent case the stack is [0, 4] and
  // the new width 2: 4 is popped with one `_DEDENT`, the top is now 0 and not 2, and the error
  // names both numbers. A tab adds its full width rather than filling up to a tab stop, so two
  // blanks and a tab make 2 + 8 = 10.
  const std::vector<Case> cases = {
      {"one block",
       8,
       {{"NAME", "a"}, {"_NL", "\n  "}, {"NAME", "b"}, {"_NL", "\n"}, {"NAME", "c"}},
       {"NAME'a'", "_NL'\n  '", "_INDENT'  '", "NAME'b'", "_NL'\n'", "_DEDENT''", "NAME'c'"},
       ""},
      {"nested blocks close together, then at end of input",
       8,
       {{"NAME", "a"},
        {"_NL", "\n  "},
        {"NAME", "b"},
        {"_NL", "\n    "},
        {"NAME", "c"},
        {"_NL", "\n"},
        {"NAME", "d"},
        {"_NL", "\n  "},
        {"NAME", "e"}},
       {"NAME'a'", "_NL'\n  '", "_INDENT'  '", "NAME'b'", "_NL'\n    '", "_INDENT'    '", "NAME'c'", "_NL'\n'",
        "_DEDENT''", "_DEDENT''", "NAME'd'", "_NL'\n  '", "_INDENT'  '", "NAME'e'", "_DEDENT''"},
       ""},
      {"a partial dedent carries the blanks as its text",
       8,
       {{"NAME", "a"},
        {"_NL", "\n  "},
        {"NAME", "b"},
        {"_NL", "\n    "},
        {"NAME", "c"},
        {"_NL", "\n  "},
        {"NAME", "d"}},
       {"NAME'a'", "_NL'\n  '", "_INDENT'  '", "NAME'b'", "_NL'\n    '", "_INDENT'    '", "NAME'c'", "_NL'\n  '",
        "_DEDENT'  '", "NAME'd'", "_DEDENT''"},
       ""},
      {"two spaces and a tab count 10; ten spaces are the same level",
       8,
       {{"_NL", "\n  \t"}, {"NAME", "x"}, {"_NL", "\n          "}, {"NAME", "y"}},
       {"_NL'\n  \t'", "_INDENT'  \t'", "NAME'x'", "_NL'\n          '", "NAME'y'", "_DEDENT''"},
       ""},
      {"blank lines: only the blanks after the last line feed count",
       8,
       {{"NAME", "a"}, {"_NL", "\n    \n\n  "}, {"NAME", "b"}},
       {"NAME'a'", "_NL'\n    \n\n  '", "_INDENT'  '", "NAME'b'", "_DEDENT''"},
       ""},
      {"other characters after the line feed count nothing",
       8,
       {{"_NL", "\n\f \v"}, {"NAME", "a"}},
       {"_NL'\n\f \v'", "_INDENT'\f \v'", "NAME'a'", "_DEDENT''"},
       ""},
      {"a carriage return ends a line, alone or before a line feed",
       8,
       {{"NAME", "a"},
        {"_NL", "\r  "},
        {"NAME", "b"},
        {"_NL", "\r\n  "},
        {"NAME", "c"},
        {"_NL", "\n      \r    "},
        {"NAME", "d"},
        {"_NL", "\n    \r"},
        {"NAME", "e"}},
       {"NAME'a'", "_NL'\r  '", "_INDENT'  '", "NAME'b'", "_NL'\r\n  '", "NAME'c'", "_NL'\n      \r    '",
        "_INDENT'    '", "NAME'd'", "_NL'\n    \r'", "_DEDENT''", "_DEDENT''", "NAME'e'"},
       ""},
      {"line feeds inside brackets vanish; after the close they count",
       8,
       {{"NAME", "f"},
        {"LPAR", "("},
        {"_NL", "\n    "},
        {"NAME", "x"},
        {"LPAR", "("},
        {"_NL", "\n"},
        {"RPAR", ")"},
        {"RPAR", ")"},
        {"_NL", "\n  "},
        {"NAME", "y"}},
       {"NAME'f'", "LPAR'('", "NAME'x'", "LPAR'('", "RPAR')'", "RPAR')'", "_NL'\n  '", "_INDENT'  '", "NAME'y'",
        "_DEDENT''"},
       ""},
      {"a closing bracket without an opening one does not suppress line feeds",
       8,
       {{"RPAR", ")"}, {"_NL", "\n  "}, {"NAME", "a"}, {"LPAR", "("}, {"_NL", "\n"}, {"NAME", "b"}},
       {"RPAR')'", "_NL'\n  '", "_INDENT'  '", "NAME'a'", "LPAR'('", "_NL'\n'", "_DEDENT''", "NAME'b'"},
       ""},
      {"dedent to a level never opened: the error comes after the tokens",
       8,
       {{"NAME", "a"}, {"_NL", "\n    "}, {"NAME", "b"}, {"_NL", "\n  "}, {"NAME", "c"}},
       {"NAME'a'", "_NL'\n    '", "_INDENT'    '", "NAME'b'", "_NL'\n  '", "_DEDENT'  '"},
       "postlex: Unexpected dedent to column 2. Expected dedent to 0"},
      {"huge tab widths saturate instead of wrapping",
       huge,
       {{"_NL", "\n\t\t"}, {"NAME", "a"}, {"_NL", "\n\t\t\t"}, {"NAME", "b"}, {"_NL", "\n"}, {"NAME", "c"}},
       {"_NL'\n\t\t'", "_INDENT'\t\t'", "NAME'a'", "_NL'\n\t\t\t'", "NAME'b'", "_NL'\n'", "_DEDENT''", "NAME'c'"},
       ""},
      {"an upstream error passes through unchanged, after the queued tokens",
       8,
       {{"NAME", "a"}, {"_NL", "\n  "}, {"", "lexer callback failed"}},
       {"NAME'a'", "_NL'\n  '", "_INDENT'  '"},
       "callback: lexer callback failed"},
  };
  for (const Case& c : cases) {
    auto proc = bind_ok(python_like_config(c.tab_len));
    ScriptedStep step(c.script);
    // The 5 is an arbitrary parser state; the last check of the loop makes sure that each pull
    // hands it on unchanged.
    PostLexUpstream up{PostLexUpstream::StateSource{5, &step}};
    Outcome out = drive(*proc, up);
    EXPECT_EQ(out.tokens, c.expect) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_TRUE(std::all_of(step.states.begin(), step.states.end(), [](auto s) { return s == 5u; })) << c.name;
  }
}

// After a bad dedent the Indenter keeps the error and repeats it on every call. A caller that goes
// on pulling gets no tokens from behind the bad line.
TEST(Indenter, LatchedDedentErrorRepeatsWithoutTouchingTheUpstream) {
  auto proc = bind_ok(python_like_config());
  ScriptedStep step({{"_NL", "\n    "}, {"NAME", "b"}, {"_NL", "\n  "}, {"NAME", "c"}});
  PostLexUpstream up{PostLexUpstream::StateSource{0, &step}};
  Outcome first = drive(*proc, up);
  ASSERT_EQ(first.error, "postlex: Unexpected dedent to column 2. Expected dedent to 0");
  // Taken after the failing run, so that any later pull from the upstream would show as a larger
  // count.
  const std::size_t pulls = step.states.size();
  std::deque<LexedToken> queue;
  for (int i = 0; i < 3; ++i) {
    auto again = proc->postlex_next(up, queue);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ParseErrorKind::Postlex);
    const auto* e = again.error().get_if<ParseError::Postlex>();
    EXPECT_EQ(e->message, "Unexpected dedent to column 2. Expected dedent to 0");
    // The end of the line feed (script item 2), not its start.
    EXPECT_EQ(std::make_pair(e->line, e->column), std::make_pair(std::optional(3u), std::optional(3u)));
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(step.states.size(), pulls);
}

TEST(Indenter, EndOfInputDedentPositions) {
  // Stack [0, 4, 8] at the end: two dedents with empty text and the positions
  // of the last token pulled, or all 0 when that token's text was empty.
  for (bool last_empty : {false, true}) {
    auto proc = bind_ok(python_like_config());
    // The widths 4 and 8 build the stack named above. The flag only empties the text of the last
    // token; its scripted positions stay the same, so the zeros expected below come from the
    // Indenter.
    ScriptedStep step({{"_NL", "\n    "}, {"NAME", "a"}, {"_NL", "\n        "}, {"NAME", last_empty ? "" : "b"}});
    PostLexUpstream up{PostLexUpstream::StateSource{0, &step}};
    Outcome out = drive(*proc, up);
    ASSERT_EQ(out.error, "");
    // The eight tokens are `_NL`, `_INDENT`, `NAME`, `_NL`, `_INDENT`, `NAME` and the two dedents,
    // which therefore stand at 6 and 7.
    ASSERT_EQ(out.raw.size(), 8u);
    for (std::size_t i = 6; i < 8; ++i) {
      EXPECT_EQ(show(out.raw[i]), "_DEDENT''");
      const TokenPositions expected = last_empty ? TokenPositions{0, 0, 0, 0, 0, 0} : positions_for(3);
      EXPECT_EQ(out.raw[i].positions(), expected);
    }
    // Indent tokens carry the line feed's positions.
    EXPECT_EQ(out.raw[1].positions(), positions_for(0));
  }
}

TEST(Indenter, BindMessagesAndAlwaysAccept) {
  struct Case {
    const char* name;
    IndentConfig config;
    std::string error;
  };
  IndentConfig zero_tab = python_like_config(0);
  // Both block terminals are missing in this configuration, and the expected error names the
  // indent one.
  IndentConfig no_indent = python_like_config();
  no_indent.indent_type = "INDENT";
  no_indent.dedent_type = "DEDENT";
  // Built on `no_indent`, so all three required terminals are missing. The message names the line
  // feed, which shows that it is looked up before the others.
  IndentConfig no_nl = no_indent;
  no_nl.nl_type = "NEWLINE";
  IndentConfig no_dedent = python_like_config();
  no_dedent.dedent_type = "DEDENT";
  const std::vector<Case> cases = {
      {"tab_len 0", zero_tab, "Indenter: tab_len must be > 0"},
      {"line feed looked up first", no_nl, "Indenter: terminal NEWLINE is not in the grammar"},
      {"indent before dedent", no_indent, "Indenter: terminal INDENT is not in the grammar"},
      {"dedent", no_dedent, "Indenter: terminal DEDENT is not in the grammar"},
  };
  for (const Case& c : cases) {
    auto bound = c.config.bind_postlex(kNames);
    ASSERT_FALSE(bound) << c.name;
    EXPECT_EQ(bound.error(), c.error) << c.name;
  }
  // Only the line feed type is listed; the bracket, indent and dedent types are not.
  EXPECT_EQ(python_like_config().always_accept(), std::vector<std::string>{"_NL"});
}

TEST(Indenter, FirstIdOfADuplicateNameAndIdsPastTheNames) {
  // With "_NL" twice, the first id is the line feed; a token whose id is past
  // the names (a custom type) passes through without a bracket flag.
  const std::vector<std::string> names = {"_NL", "_INDENT", "_DEDENT", "_NL", "LPAR"};
  // This configuration also names `RPAR` and `LSQB`, which the grammar of this test lacks. Binding
  // succeeds all the same: missing bracket types are skipped, while a missing line feed, indent or
  // dedent type is an error.
  IndentConfig config = python_like_config();
  auto bound = config.bind_postlex(names);
  ASSERT_TRUE(bound);
  std::deque<LexedToken> queue;
  // Hands out ready-made tokens with free type ids, which `ScriptedStep` cannot do because it
  // looks up each id by name.
  struct Fixed : StateTokenStep {
    std::vector<LexedToken> tokens;
    std::size_t next = 0;
    std::expected<LexedToken, ParseError> next_token_for_state(std::uint32_t) override {
      return next < tokens.size() ? tokens[next++] : LexedToken::end_of_input();
    }
  } step;
  // The first token has the text of an indenting line feed but id 3, the second `_NL`, so it
  // passes as an ordinary token. Only the last one, with id 0, opens a block: it is followed by
  // `_INDENT` (1) and, at the end of input, `_DEDENT` (2).
  step.tokens = {LexedToken(TokenText("\n  "), 3, {}), LexedToken(TokenText("x"), 99, {}),
                 LexedToken(TokenText("\n  "), 0, {})};
  PostLexUpstream up{PostLexUpstream::StateSource{0, &step}};
  std::vector<std::uint32_t> ids;
  for (;;) {
    auto more = (*bound)->postlex_next(up, queue);
    ASSERT_TRUE(more);
    for (const LexedToken& t : queue) ids.push_back(t.type_id);
    queue.clear();
    if (!*more) break;
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 99, 0, 1, 2}));
}

// The indent stack and the latched error belong to the processor and not to the upstream. That is
// why both the original and its copy can go on over a new upstream in the middle of a block.
TEST(Indenter, CloneContinuesIndependently) {
  auto proc = bind_ok(python_like_config());
  ScriptedStep first_half({{"NAME", "a"}, {"_NL", "\n  "}, {"NAME", "b"}});
  PostLexUpstream up{PostLexUpstream::StateSource{0, &first_half}};
  std::deque<LexedToken> queue;
  // Each call pulls one upstream token here, so `b` is still unread and the stack has just reached
  // [0, 2] when the copy is made.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(proc->postlex_next(up, queue));  // a; NL INDENT
  std::unique_ptr<PostLexProcessor> copy = proc->clone_postlex();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(static_cast<Indenter&>(*copy).indent_stack(), (std::vector<std::uint64_t>{0, 2}));

  // The original dedents to a bad level; the copy ends cleanly.
  ScriptedStep bad(std::vector<Item>{{"_NL", "\n "}});
  PostLexUpstream up_bad{PostLexUpstream::StateSource{0, &bad}};
  // The width 1 pops the 2 and then meets 0, which latches the error in the original only; the
  // copy keeps its own stack.
  Outcome original = drive(*proc, up_bad);
  EXPECT_EQ(original.error, "postlex: Unexpected dedent to column 1. Expected dedent to 0");
  ScriptedStep good(std::vector<Item>{{"_NL", "\n"}});
  PostLexUpstream up_good{PostLexUpstream::StateSource{0, &good}};
  Outcome cloned = drive(*copy, up_good);
  // The line feed of width 0 has already closed the block, so the end of input adds no second
  // dedent.
  EXPECT_EQ(cloned.tokens, (std::vector<std::string>{"_NL'\n'", "_DEDENT''"}));
  EXPECT_EQ(cloned.error, "");
  // A clone of a latched Indenter stays latched.
  std::unique_ptr<PostLexProcessor> latched = proc->clone_postlex();
  EXPECT_TRUE(static_cast<Indenter&>(*latched).latched_error());
}

// Stands in for a basic lexer run. It records the flag of each call first, so the size of `flags`
// tells how often it was asked.
class ScriptedRun : public BasicRunStep {
 public:
  explicit ScriptedRun(std::vector<LexResult> results) : results_(std::move(results)) {}
  LexResult next_token(bool dont_ignore) override {
    flags.push_back(dont_ignore);
    if (next_ < results_.size()) return results_[next_++];
    return LexedToken::end_of_input();
  }
  std::vector<bool> flags;

 private:
  std::vector<LexResult> results_;
  std::size_t next_ = 0;
};

// Once a basic run has ended or failed, the upstream remembers it and answers each later pull with
// an empty token, without calling the run again.
TEST(NextStreamToken, BasicRunStaysExhaustedAfterEndOrError) {
  LexError::UnexpectedCharacters uc{{"NAME"}, 3, 1, 4, '%'};
  ScriptedRun with_error({LexedToken(TokenText("a"), 0, {}), LexResult(std::unexpected(LexError{uc}))});
  // The last field is what reaches the run as `dont_ignore`; the recorded flags at the end of this
  // half check it.
  PostLexUpstream up{PostLexUpstream::BasicRun{&with_error, false, true}};
  auto t = next_stream_token(up);
  // The result has two layers: the outer one is false on an error, the inner one is empty at the
  // end of the stream. Both must hold before the token is read.
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->text.view(), "a");
  auto e = next_stream_token(up);
  ASSERT_FALSE(e);
  const auto* pe = e.error().get_if<ParseError::UnexpectedCharacters>();
  ASSERT_NE(pe, nullptr);
  EXPECT_FALSE(pe->state);  // no parser state on this path
  EXPECT_EQ(pe->char_, static_cast<std::uint32_t>('%'));
  // The error is delivered once. After it the stream reads as ended, not as failing again.
  auto after = next_stream_token(up);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_EQ(with_error.flags, (std::vector<bool>{true, true}));  // not asked again

  ScriptedRun ends({});
  PostLexUpstream up2{PostLexUpstream::BasicRun{&ends, false, false}};
  // Asks twice past the end; the single recorded flag below shows that only the first pull reached
  // the run.
  for (int i = 0; i < 2; ++i) {
    auto r = next_stream_token(up2);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(ends.flags.size(), 1u);
}

// A custom source replaying records, recording what it was asked.
class ScriptedSource : public CustomTokenSource {
 public:
  std::vector<CustomNext> script;
  std::size_t next = 0;
  // Makes the next call throw before anything is recorded, so `states` stays empty for such a
  // call.
  bool throw_next = false;
  std::vector<std::optional<std::uint32_t>> states;
  std::vector<std::vector<std::uint32_t>> accepted_seen;

  CustomNext next_custom_token(std::optional<std::uint32_t> state,
                               std::optional<std::span<const std::uint32_t>> accepted) override {
    if (throw_next) throw InternalError("source stopped");
    states.push_back(state);
    // Copied, because the span does not own the ids it points to. An absent list is recorded as an
    // empty one, so the two cannot be told apart afterwards.
    accepted_seen.emplace_back(accepted ? std::vector<std::uint32_t>(accepted->begin(), accepted->end())
                                        : std::vector<std::uint32_t>{});
    return next < script.size() ? script[next++] : CustomNext{CustomEnd{}};
  }
};

// Sets at most the start offset; the other positions stay absent, as a host that supplies no
// positions would leave them.
CustomTokenRecord record(std::string type, std::string text, std::optional<std::uint32_t> start = std::nullopt) {
  CustomTokenRecord r;
  r.type_name = std::move(type);
  r.text = std::move(text);
  r.positions[0] = start;
  return r;
}

// Carries no data: the test compares the address of the handle, to see that the very same object
// comes out again.
struct FakeHostError : ForeignHandle {};

// A type name of the grammar gets its first index there. A name the grammar lacks gets a new id
// counted from the number of names, and the upstream keeps that name in `extra_types` so that the
// id can be resolved later.
TEST(NextStreamToken, CustomSourceTypeIdsAndErrors) {
  const std::vector<std::string> names = {"A", "B", "A"};
  auto source = std::make_shared<ScriptedSource>();
  auto host = std::make_shared<FakeHostError>();
  source->script = {record("A", "a", 7u), record("FOO", "f"), record("B", ""), record("FOO", "g"),
                    SourceError::foreign("ValueError: no", host)};
  PostLexUpstream up{PostLexUpstream::Custom{std::make_shared<GuardedCustomSource>(source), names,
                                             std::vector<std::uint32_t>{0, 1}, nullptr}};
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto t = next_stream_token(up);
    ASSERT_TRUE(t && *t) << i;
    ids.push_back((*t)->type_id);
    if (i == 0) {
      EXPECT_EQ((*t)->start_pos, 7u);
      EXPECT_EQ((*t)->end_pos, kAbsentPos);
    }
    if (i == 2) {
      EXPECT_FALSE((*t)->is_end_of_input());  // an empty text is a token, not the end
    }
  }
  // `A` is found at 0 although it also stands at 2. Each `FOO` gets an id of its own, 3 + 0 and 3
  // + 1, since unknown names are not merged; this is why `types` lists `FOO` twice.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 3, 1, 4}));
  const auto& extra = std::get<PostLexUpstream::Custom>(up.value).extra_types;
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->base, 3u);
  EXPECT_EQ(extra->types, (std::vector<std::string>{"FOO", "FOO"}));

  // The source error turns into a foreign parse error with its message and handle unchanged.
  auto failed = next_stream_token(up);
  ASSERT_FALSE(failed);
  const auto* foreign = failed.error().get_if<ParseError::Foreign>();
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(foreign->message, "ValueError: no");
  EXPECT_EQ(foreign->error.get(), host.get());

  auto end = next_stream_token(up);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // This path has no parser state to offer, so the source must see none, while the accepted ids
  // given to the upstream reach it on each call.
  for (const auto& s : source->states) EXPECT_FALSE(s);
  for (const auto& a : source->accepted_seen) EXPECT_EQ(a, (std::vector<std::uint32_t>{0, 1}));
}

// An exception thrown inside a source poisons its guard. The first call lets the exception
// through; later calls return an error instead of touching a source that may have stopped halfway
// through its work.
TEST(NextStreamToken, PoisonedCustomSourceFailsOnEveryLaterCall) {
  const std::vector<std::string> names = {"A"};
  auto source = std::make_shared<ScriptedSource>();
  source->throw_next = true;
  PostLexUpstream up{
      PostLexUpstream::Custom{std::make_shared<GuardedCustomSource>(source), names, std::nullopt, nullptr}};
  EXPECT_THROW(next_stream_token(up), InternalError);
  // The source would answer again from here on, so the errors below come from the guard alone.
  source->throw_next = false;
  for (int i = 0; i < 2; ++i) {
    auto r = next_stream_token(up);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), ParseErrorKind::Callback);
    EXPECT_EQ(r.error().get_if<ParseError::Callback>()->message, "custom token source poisoned by an earlier panic");
  }
  EXPECT_TRUE(source->states.empty());  // never asked again
}

TEST(NextStreamToken, CustomSourceCalledFromInsideItsOwnCallFailsInsteadOfBlocking) {
  // A source whose token-making code pulls from the same shared source on the
  // same thread (user code reaching back into the stream): the inner pull is
  // refused with an error, the outer one goes on.
  struct Reentrant : CustomTokenSource {
    PostLexUpstream* up = nullptr;
    // Holds the result of the nested pull and also marks that it was made, so that the second call
    // of the source ends the stream.
    std::optional<StreamToken> inner;
    CustomNext next_custom_token(std::optional<std::uint32_t>, std::optional<std::span<const std::uint32_t>>) override {
      if (!inner) {
        // `inner` is still empty while this call runs. If the guard let the nested pull through,
        // the source would enter this branch again and recurse without end.
        inner = next_stream_token(*up);
        return record("A", "a");
      }
      return CustomEnd{};
    }
  };
  const std::vector<std::string> names = {"A"};
  auto source = std::make_shared<Reentrant>();
  PostLexUpstream up{
      PostLexUpstream::Custom{std::make_shared<GuardedCustomSource>(source), names, std::nullopt, nullptr}};
  // Set only now because the two refer to each other: the upstream is built around the source, and
  // the source then needs the upstream's address.
  source->up = &up;
  auto outer = next_stream_token(up);
  ASSERT_TRUE(outer && *outer);
  EXPECT_EQ((*outer)->text.view(), "a");
  ASSERT_TRUE(source->inner);
  ASSERT_FALSE(*source->inner);
  ASSERT_EQ(source->inner->error().kind(), ParseErrorKind::Callback);
  EXPECT_EQ(source->inner->error().get_if<ParseError::Callback>()->message,
            "custom token source called again from inside its own call");
  // The source is not poisoned by the refused call.
  auto end = next_stream_token(up);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(NextStreamToken, IndenterOverACustomSource) {
  // The Indenter sees custom tokens like any others; types the grammar lacks
  // pass through with their fresh ids.
  auto source = std::make_shared<ScriptedSource>();
  source->script = {record("NAME", "a"), record("_NL", "\n  "), record("WHAT", "?")};
  PostLexUpstream up{
      PostLexUpstream::Custom{std::make_shared<GuardedCustomSource>(source), kNames, std::nullopt, nullptr}};
  auto proc = bind_ok(python_like_config());
  std::deque<LexedToken> queue;
  std::vector<std::uint32_t> ids;
  for (;;) {
    auto more = proc->postlex_next(up, queue);
    ASSERT_TRUE(more);
    for (const LexedToken& t : queue) ids.push_back(t.type_id);
    queue.clear();
    if (!*more) break;
  }
  // `WHAT` gets 7, the number of names in `kNames`. The trailing 5 is the dedent at the end of
  // input, closing the block that id 4 opened.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 4, 7, 5}));
}

// Python's rules need a run over a text: the upstream tells where it stands.
// Terminals of these tests, OPEN3 being the opening quotes of a triple-quoted
// string that never closes.
const std::vector<std::string> kTextNames = {"NAME", "_NL", "LPAR", "RPAR", "_INDENT", "_DEDENT", "OPEN3", "$END"};

// A text cut into pieces, each a token (type, text) or, with an empty type,
// ignored text; the counter moves over every piece as a lexer run's would.
class TextStep : public StateTokenStep {
 public:
  // Joins the pieces into the text that `source_text` reports, so the offsets of the counter and
  // the text agree. The loop reads `pieces_` because the parameter has already been moved from.
  explicit TextStep(std::vector<Item> pieces) : pieces_(std::move(pieces)) {
    for (const Item& p : pieces_) text_ += p.text;
  }
  std::expected<LexedToken, ParseError> next_token_for_state(std::uint32_t) override {
    // The loop has no start value because `next_` carries over between calls; ignored pieces are
    // skipped until a token or the end is reached.
    for (; next_ < pieces_.size(); ++next_) {
      const Item& p = pieces_[next_];
      // The copy keeps the start of the piece, and the counter moved past it gives the end; the
      // token's positions are made from these two.
      const LineCounter before = counter_;
      // Also done for ignored pieces. Without it, trailing blanks would not count, and the counter
      // would not stand at the end of the text when the input ends.
      advance_line_counter(counter_, p.text, true);
      if (p.type.empty()) continue;
      // The return below skips the increment of the loop; without this step the same token would
      // come again on each call.
      ++next_;
      const auto id =
          static_cast<std::uint32_t>(std::find(kTextNames.begin(), kTextNames.end(), p.type) - kTextNames.begin());
      const auto pos = [](std::uint64_t v) { return static_cast<Pos>(v); };
      return LexedToken(TokenText(p.text), id,
                        {pos(before.char_pos), pos(counter_.char_pos), pos(before.line), pos(counter_.line),
                         pos(before.column), pos(counter_.column)});
    }
    return LexedToken::end_of_input();
  }
  std::string_view source_text() const override { return text_; }
  // The Indenter reads how far the run has come through this pointer, so it must show the live
  // counter and not a copy.
  const LineCounter* counter() const override { return &counter_; }

 private:
  std::vector<Item> pieces_;
  std::string text_;
  std::size_t next_ = 0;
  LineCounter counter_{};
};

std::string show_text_token(const LexedToken& t) { return kTextNames.at(t.type_id) + "'" + t.text.str() + "'"; }

// The two Python rules on top of the plain configuration: a last line without a line end is
// completed, and the `OPEN3` token is refused.
IndentConfig python_rules_config() {
  IndentConfig c = python_like_config();
  c.end_last_line = true;
  c.unterminated_long_string_type = "OPEN3";
  return c;
}

// Keeps the whole error rather than its text, since the tests below also check the line and column
// in it.
struct TextOutcome {
  std::vector<std::string> tokens;
  std::vector<LexedToken> raw;
  std::optional<ParseError> error;
};

// Binds a new Indenter and builds a new step on each call, so the same pieces can be read under
// several configurations without any state carried over.
TextOutcome drive_text(const IndentConfig& config, const std::vector<Item>& pieces) {
  auto bound = config.bind_postlex(kTextNames);
  if (!bound) throw std::runtime_error(bound.error());
  TextStep step(pieces);
  PostLexUpstream up{PostLexUpstream::StateSource{0, &step}};
  TextOutcome out;
  std::deque<LexedToken> queue;
  for (int guard = 0; guard < 1000; ++guard) {
    std::expected<bool, ParseError> more = (*bound)->postlex_next(up, queue);
    for (LexedToken& t : queue) {
      out.tokens.push_back(show_text_token(t));
      out.raw.push_back(std::move(t));
    }
    queue.clear();
    if (!more) {
      out.error = more.error();
      return out;
    }
    if (!*more) return out;
  }
  ADD_FAILURE() << "post-lexer did not end";
  return out;
}

TEST(Indenter, PythonEndsALastLineThatHasNoLineEnd) {
  // Each text read with Python's rules and with the plain Indenter, which
  // keeps its own reading (and its errors).
  struct Case {
    const char* name;
    std::vector<Item> pieces;
    std::vector<std::string> python;
    std::vector<std::string> plain;
    std::string plain_error;
  };
  // With the Python rules, an `_NL` that reaches the end of the text counts as width 0. In the
  // comment case the plain Indenter finds one blank in `# c`, so width 1 against the stack [0, 2]
  // is a bad dedent; the Python rules close the block with an empty `_DEDENT`. The empty `_NL` is
  // added only if the text has tokens, does not end in a line end and has no open bracket.
  const std::vector<Case> cases = {
      {"a last statement gets an empty line feed before the dedents",
       {{"NAME", "a"}, {"_NL", "\n  "}, {"NAME", "b"}},
       {"NAME'a'", "_NL'\n  '", "_INDENT'  '", "NAME'b'", "_NL''", "_DEDENT''"},
       {"NAME'a'", "_NL'\n  '", "_INDENT'  '", "NAME'b'", "_DEDENT''"},
       ""},
      {"trailing ignored blanks: the line feed comes at the end of the text",
       {{"NAME", "a"}, {"", "   "}},
       {"NAME'a'", "_NL''"},
       {"NAME'a'"},
       ""},
      {"a line feed that runs to the end of the text indents nothing",
       {{"NAME", "a"}, {"_NL", "\n  "}},
       {"NAME'a'", "_NL'\n  '"},
       {"NAME'a'", "_NL'\n  '", "_INDENT'  '", "_DEDENT''"},
       ""},
      {"a comment line last closes the block; the plain Indenter counts its blank",
       {{"NAME", "a"}, {"_NL", "\n  "}, {"NAME", "b"}, {"_NL", "\n# c"}},
       {"NAME'a'", "_NL'\n  '", "_INDENT'  '", "NAME'b'", "_NL'\n# c'", "_DEDENT''"},
       {"NAME'a'", "_NL'\n  '", "_INDENT'  '", "NAME'b'", "_NL'\n# c'", "_DEDENT'# c'"},
       "Unexpected dedent to column 1. Expected dedent to 0"},
      {"nested blocks close after the line feed",
       {{"NAME", "a"}, {"_NL", "\n  "}, {"NAME", "b"}, {"_NL", "\r    "}, {"NAME", "c"}},
       {"NAME'a'", "_NL'\n  '", "_INDENT'  '", "NAME'b'", "_NL'\r    '", "_INDENT'    '", "NAME'c'", "_NL''",
        "_DEDENT''", "_DEDENT''"},
       {"NAME'a'", "_NL'\n  '", "_INDENT'  '", "NAME'b'", "_NL'\r    '", "_INDENT'    '", "NAME'c'", "_DEDENT''",
        "_DEDENT''"},
       ""},
      {"a text that ends with a line end needs none", {{"NAME", "a"}, {"", "\\\n"}}, {"NAME'a'"}, {"NAME'a'"}, ""},
      {"a lone carriage return is a line end",
       {{"NAME", "a"}, {"_NL", "\r"}},
       {"NAME'a'", "_NL'\r'"},
       {"NAME'a'", "_NL'\r'"},
       ""},
      {"inside brackets the line end would vanish",
       {{"LPAR", "("}, {"NAME", "a"}},
       {"LPAR'('", "NAME'a'"},
       {"LPAR'('", "NAME'a'"},
       ""},
      {"a line feed inside brackets at the end", {{"LPAR", "("}, {"_NL", "\n "}}, {"LPAR'('"}, {"LPAR'('"}, ""},
      {"after the closing bracket the line is open again",
       {{"LPAR", "("}, {"_NL", "\n "}, {"RPAR", ")"}},
       {"LPAR'('", "RPAR')'", "_NL''"},
       {"LPAR'('", "RPAR')'"},
       ""},
      {"an empty text", {}, {}, {}, ""},
      {"only blanks", {{"", "  "}}, {}, {}, ""},
  };
  const IndentConfig plain = python_like_config();
  for (const Case& c : cases) {
    TextOutcome python = drive_text(python_rules_config(), c.pieces);
    EXPECT_EQ(python.tokens, c.python) << c.name;
    // None of these texts is an error under the Python rules, not even the one that the plain
    // Indenter refuses.
    EXPECT_FALSE(python.error) << c.name;
    TextOutcome plain_out = drive_text(plain, c.pieces);
    EXPECT_EQ(plain_out.tokens, c.plain) << c.name;
    const auto message = plain_out.error ? test_support::kind_and_message(*plain_out.error) : std::nullopt;
    // The prefix is the error kind that `kind_and_message` puts in front. An empty expectation
    // stays empty and so means that no error came.
    EXPECT_EQ(message.value_or(""), c.plain_error.empty() ? "" : "postlex: " + c.plain_error) << c.name;
  }
}

TEST(Indenter, TheMissingLineFeedStandsAtTheEndOfTheText) {
  // "a\n  b  ": 8 characters on two lines; the empty line feed and the
  // dedent after it are at the end, every real token where it was.
  TextOutcome out = drive_text(python_rules_config(), {{"NAME", "a"}, {"_NL", "\n  "}, {"NAME", "b"}, {"", "  "}});
  ASSERT_EQ(out.tokens.size(), 6u);
  const TokenPositions end{7, 7, 2, 2, 6, 6};
  EXPECT_EQ(out.raw[4].positions(), end);
  EXPECT_EQ(out.raw[5].positions(), end);
  EXPECT_EQ(out.raw[3].positions(), (TokenPositions{4, 5, 2, 2, 3, 4}));
  // Over a custom source, which has no text, it follows the last token.
  auto source = std::make_shared<ScriptedSource>();
  CustomTokenRecord a = record("NAME", "a");
  // The order is start and end offset, start and end line, start and end column. The expected line
  // feed repeats the three end values 4, 2 and 6 as both its start and its end.
  a.positions = {3u, 4u, 2u, 2u, 5u, 6u};
  source->script = {a};
  PostLexUpstream up{
      PostLexUpstream::Custom{std::make_shared<GuardedCustomSource>(source), kTextNames, std::nullopt, nullptr}};
  auto bound = python_rules_config().bind_postlex(kTextNames);
  ASSERT_TRUE(bound);
  std::deque<LexedToken> queue;
  // The queue is not cleared between the two calls: the first one adds `a`, the second finds the
  // end, adds the empty line feed and reports that nothing follows.
  ASSERT_TRUE((*bound)->postlex_next(up, queue));
  auto last = (*bound)->postlex_next(up, queue);
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(show_text_token(queue[1]), "_NL''");
  EXPECT_EQ(queue[1].positions(), (TokenPositions{4, 4, 2, 2, 6, 6}));
}

TEST(Indenter, ABadDedentIsPlacedWhereTheBadlyIndentedLineBegins) {
  // The line and column of the first token of the line whose indentation is
  // wrong, as that token would have them: lines count line feeds only, and
  // columns count characters, not indentation widths.
  struct Case {
    const char* name;
    std::vector<Item> pieces;
    std::string message;
    std::uint32_t line;
    std::uint32_t column;
  };
  const std::vector<Case> cases = {
      {"one level",
       {{"NAME", "a"}, {"_NL", "\n    "}, {"NAME", "b"}, {"_NL", "\n  "}, {"NAME", "c"}},
       "Unexpected dedent to column 2. Expected dedent to 0",
       3,
       3},
      {"blank lines in the line feed",
       {{"NAME", "a"}, {"_NL", "\n    "}, {"NAME", "b"}, {"_NL", "\n\n  \n   "}, {"NAME", "c"}},
       "Unexpected dedent to column 3. Expected dedent to 0",
       5,
       4},
      {"a partial dedent between two levels",
       {{"NAME", "a"},
        {"_NL", "\n  "},
        {"NAME", "b"},
        {"_NL", "\n      "},
        {"NAME", "c"},
        {"_NL", "\n    "},
        {"NAME", "d"}},
       "Unexpected dedent to column 4. Expected dedent to 2",
       4,
       5},
      {"a tab is one character wide",
       {{"NAME", "a"}, {"_NL", "\n\t\t"}, {"NAME", "b"}, {"_NL", "\n\t "}, {"NAME", "c"}},
       "Unexpected dedent to column 9. Expected dedent to 0",
       3,
       3},
      {"a carriage return ends the line but not the counted line",
       {{"NAME", "a"}, {"_NL", "\r    "}, {"NAME", "b"}, {"_NL", "\r  "}, {"NAME", "c"}},
       "Unexpected dedent to column 2. Expected dedent to 0",
       1,
       11},
  };
  // Both configurations must agree, since in each case a token follows the bad line feed and the
  // rules for the end of the text do not apply.
  for (const IndentConfig& config : {python_like_config(), python_rules_config()}) {
    for (const Case& c : cases) {
      TextOutcome out = drive_text(config, c.pieces);
      ASSERT_TRUE(out.error) << c.name;
      const auto* e = out.error->get_if<ParseError::Postlex>();
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->message, c.message) << c.name;
      EXPECT_EQ(std::make_pair(e->line, e->column), std::make_pair(std::optional(c.line), std::optional(c.column)))
          << c.name;
    }
  }
}

TEST(Indenter, ABadDedentOverTokensWithoutPositionsHasNoPlace) {
  auto source = std::make_shared<ScriptedSource>();
  source->script = {record("_NL", "\n    "), record("NAME", "a"), record("_NL", "\n  "), record("NAME", "b")};
  PostLexUpstream up{
      PostLexUpstream::Custom{std::make_shared<GuardedCustomSource>(source), kNames, std::nullopt, nullptr}};
  auto proc = bind_ok(python_like_config());
  std::deque<LexedToken> queue;
  std::expected<bool, ParseError> more;
  // The result is stored inside the condition, so it is still there after the loop. The loop stops
  // on the error or the end, and after ten calls at the latest.
  for (int i = 0; i < 10 && (more = proc->postlex_next(up, queue)) && *more; ++i) queue.clear();
  ASSERT_FALSE(more);
  const auto* e = more.error().get_if<ParseError::Postlex>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "Unexpected dedent to column 2. Expected dedent to 0");
  // Without positions on the line feed token there is nothing to take a place from, so both values
  // stay empty instead of showing a made-up number.
  EXPECT_FALSE(e->line);
  EXPECT_FALSE(e->column);
}

TEST(Indenter, AnUnterminatedTripleQuotedStringIsRefusedAtItsQuotes) {
  // The text is `x rb"""a`. The refused token starts at offset 2, column 3, and its first
  // character is the prefix `r`, which is what the error must report.
  const std::vector<Item> pieces = {{"NAME", "x"}, {"", " "}, {"OPEN3", "rb\"\"\""}, {"NAME", "a"}};
  auto bound = python_rules_config().bind_postlex(kTextNames);
  ASSERT_TRUE(bound);
  TextStep step(pieces);
  PostLexUpstream up{PostLexUpstream::StateSource{0, &step}};
  std::deque<LexedToken> queue;
  // The token before the quotes is delivered normally; the refusal comes only with the call that
  // reaches `OPEN3`.
  ASSERT_TRUE((*bound)->postlex_next(up, queue));
  ASSERT_EQ(queue.size(), 1u);
  queue.clear();
  for (int i = 0; i < 3; ++i) {
    // Refused on every later call, like a latched dedent, without lexing on.
    auto refused = (*bound)->postlex_next(up, queue);
    ASSERT_FALSE(refused);
    const auto* e = refused.error().get_if<ParseError::UnexpectedCharacters>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, "Unterminated triple-quoted string");
    EXPECT_EQ(e->char_, static_cast<std::uint32_t>('r'));
    EXPECT_EQ(std::make_tuple(e->char_pos, e->line, e->column), std::make_tuple(2u, 1u, 3u));
    EXPECT_TRUE(e->allowed.empty());
    EXPECT_TRUE(queue.empty());
  }
  std::unique_ptr<PostLexProcessor> copy = (*bound)->clone_postlex();
  std::deque<LexedToken> copy_queue;
  // The copy was made after the refusal and refuses too, on its first call.
  EXPECT_FALSE(copy->postlex_next(up, copy_queue));
  // Without the name (the plain Indenter), or when the grammar lacks it, the
  // token passes.
  IndentConfig plain = python_like_config();
  IndentConfig elsewhere = python_rules_config();
  // The configuration still binds although the grammar has no such terminal, unlike a missing line
  // feed, indent or dedent type. The rule then simply has nothing to match.
  elsewhere.unterminated_long_string_type = "LONG_STRING_START";
  for (const IndentConfig& config : {plain, elsewhere}) {
    TextOutcome out = drive_text(config, pieces);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.tokens[1], "OPEN3'rb\"\"\"'");
  }
}

// `hide_never_expected` edits the list of expected terminals inside an error and takes the names
// to drop from the post-lexer configuration. It needs no bound Indenter, and a null post-lexer
// leaves the error as it is.
TEST(Indenter, NeverExpectsTheUnterminatedStringItRefuses) {
  // The opening quotes of a string that never closes are refused wherever
  // they come, so no error lists their terminal among the expected ones;
  // other terminals, and the errors that list none, stay as they are.
  const IndentConfig python = python_rules_config();
  const IndentConfig plain = python_like_config();
  IndentConfig elsewhere = python_rules_config();
  elsewhere.unterminated_long_string_type = "LONG_STRING_START";
  ParseError::UnexpectedToken token;
  token.token_type = "RPAR";
  token.expected = {"NAME", "OPEN3", "_NL"};
  ParseError::UnexpectedCharacters chars;
  chars.allowed = {"LPAR", "OPEN3"};
  struct Case {
    const char* name;
    const PostLex* postlex;
    ParseError error;
    std::vector<std::string> shown;
  };
  // The name is matched against the one configured. `elsewhere` names `LONG_STRING_START`, so
  // `OPEN3` stays in its list. In the end of input row the only entry is dropped, and the list
  // becomes empty.
  const std::vector<Case> cases = {
      {"unexpected token", &python, {token}, {"NAME", "_NL"}},
      {"unexpected characters", &python, {chars}, {"LPAR"}},
      {"end of input", &python, {ParseError::UnexpectedEof{{"OPEN3"}}}, {}},
      {"another name", &elsewhere, {token}, {"NAME", "OPEN3", "_NL"}},
      {"the plain Indenter", &plain, {token}, {"NAME", "OPEN3", "_NL"}},
      {"no post-lexer", nullptr, {token}, {"NAME", "OPEN3", "_NL"}},
  };
  for (const Case& c : cases) {
    // Copied because the rows are constant and the call changes the error in place.
    ParseError e = c.error;
    hide_never_expected(e, c.postlex);
    std::vector<std::string> shown;
    // The error holds only one kind, so only the matching one of these three checks fills `shown`.
    if (const auto* u = e.get_if<ParseError::UnexpectedToken>()) shown = u->expected;
    if (const auto* ch = e.get_if<ParseError::UnexpectedCharacters>()) shown = ch->allowed;
    if (const auto* eof = e.get_if<ParseError::UnexpectedEof>()) shown = eof->expected;
    EXPECT_EQ(shown, c.shown) << c.name;
  }
  // The message text happens to equal the hidden name; it must survive, because only lists of
  // terminals are filtered.
  ParseError message = ParseError::postlex("OPEN3");
  hide_never_expected(message, &python);
  EXPECT_EQ(test_support::kind_and_message(message), "postlex: OPEN3");
}

}  // namespace
}  // namespace quenvik
