// The whole-text LALR run over a scripted custom token source: results,
// end-token positions, unknown types, failing and poisoned sources, a
// post-lexer (drain order, bind failure, error pass-through), transformer
// runs, the refusal of lexers that are not built in, and the native step
// against the general one over the benchmark's JSON grammar.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/lalr/run.h"
#include "engine/lex/lexer.h"
#include "tests/engine/fixtures/json_grammar.h"
#include "tests/engine/fixtures/lalr_test_grammar.h"
#include "tests/engine/support/lalr_driver_fakes.h"
#include "tests/engine/support/parse_error_text.h"

using namespace driver_test;

namespace {

// The lists of grammar rules here are handed to table_of without filtered terminals, so PLUS stays
// in the tree: "1 + 2" shows as e(e(t(1)) + t(2)). The rule for e is left-recursive, so a NUM is
// reduced to t and then to e before PLUS is shifted.
const std::vector<std::string> kSum = {"e: e PLUS t", "e: t", "t: NUM"};

using P = std::array<std::optional<std::uint32_t>, 6>;

// A token item at offset `at` (one character, line 1).
ScriptItem at(std::string type, std::string text, std::uint32_t at) {
  // The six slots of P are start offset, end offset, line, end line, column and end column.
  // Offsets count from 0 and columns from 1, so offset 4 gives 4, 5, 1, 1, 5, 6. The width is one
  // even when `text` is empty, so an empty token still has positions that a test can tell from
  // those of its neighbours.
  return item(std::move(type), std::move(text), P{at, at + 1, 1, 1, at + 1, at + 2});
}

// Keeps hold of the source at both levels: `script` lets a test read the states that the run
// passed to it, while the config holds only the guarded wrapper. Running the same setup twice uses
// the same guarded source again, which the poisoning test depends on.
struct RunSetup {
  std::shared_ptr<ScriptedSource> script;
  std::shared_ptr<GuardedCustomSource> guarded;
  LalrRunConfig config;
};

// Builds the setup from the inside out: the script takes the items, the guard wraps the script,
// and the config gets the guard as its custom source. The config's text stays empty because the
// tokens come from the script alone.
RunSetup make_run(std::shared_ptr<const ParseTable> t, std::vector<ScriptItem> items, std::string start = "e") {
  RunSetup r;
  r.script = std::make_shared<ScriptedSource>(std::move(items));
  r.guarded = std::make_shared<GuardedCustomSource>(r.script);
  r.config.source.value = TokenSource::Custom{r.guarded};
  r.config.tables = std::move(t);
  r.config.text = "";
  r.config.start = std::move(start);
  return r;
}

// Turns a result into one comparable line. A tree is shown with `names`; errors are tried first as
// a kind with a message (such as "callback: ..."), then as an unexpected token. Names are read
// only for a tree, so tests that expect an error may pass an empty list.
std::string outcome(const std::expected<TreeArena, ParseError>& r, const std::vector<std::string>& names) {
  if (r) return show(*r, names);
  const ParseError& e = r.error();
  if (auto text = test_support::kind_and_message(e)) return *text;
  if (auto* t = e.get_if<ParseError::UnexpectedToken>())
    return "unexpected " + t->token_type + " '" + t->token_value + "'";
  return "other error";
}

// A host object with no content of its own: the tests need only its identity, to see that the same
// object comes back in the error.
class Host : public ForeignHandle {};

}  // namespace

// Each script runs through a fresh setup and is compared by its one-line outcome, so a tree, a
// refused token and a failure of the source itself are all checked the same way.
TEST(LalrRun, CustomSourceOutcomes) {
  auto t = table_of(kSum, {"e"});
  struct Case {
    const char* name;
    std::vector<ScriptItem> items;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"a sum", {at("NUM", "1", 0), at("PLUS", "+", 1), at("NUM", "2", 2)}, "e(e(t(1)) + t(2))"});
  // Empty text must not be taken for the end of input: the NUM is shifted and reduced like any
  // other and shows as t with nothing between its brackets.
  cases.push_back({"an empty text token is still a token", {at("NUM", "", 0)}, "e(t())"});
  // The table has no terminal FOO, so the type cannot be turned into an id; the run still reports
  // it as an unexpected token with its own name and text.
  cases.push_back({"unknown type", {at("NUM", "1", 0), item("FOO", "f")}, "unexpected FOO 'f'"});
  cases.push_back({"unexpected token", {at("NUM", "1", 0), at("NUM", "2", 1)}, "unexpected NUM '2'"});
  cases.push_back(
      {"source lexer message", {error_item(SourceError{LexError::Message{"bad token"}})}, "callback: bad token"});
  cases.push_back(
      {"source foreign error", {error_item(SourceError::foreign("boom", std::make_shared<Host>()))}, "foreign: boom"});
  // After PLUS only a t can follow, so the end of the source is refused. The end token made for
  // the error has the type $END and no text.
  cases.push_back({"premature end", {at("NUM", "1", 0), at("PLUS", "+", 1)}, "unexpected $END ''"});
  for (Case& c : cases) {
    // The items are moved out of the case, which is why `cases` is a vector that can be changed
    // and the loop takes each case by plain reference. A case can be run only once.
    RunSetup r = make_run(t, std::move(c.items));
    EXPECT_EQ(outcome(run_lalr_parse(r.config, nullptr), t->display_names), c.want) << c.name;
  }
}

TEST(LalrRun, SourceIsAskedWithTheTopState) {
  auto t = table_of(kSum, {"e"});
  RunSetup r = make_run(t, {at("NUM", "1", 0), at("PLUS", "+", 1), at("NUM", "2", 2)});
  ASSERT_TRUE(run_lalr_parse(r.config, nullptr));
  // Three calls bring the tokens and a fourth finds that the source has ended, so the state is
  // recorded at the end as well.
  ASSERT_EQ(r.script->states.size(), 4u);
  EXPECT_EQ(r.script->states[0], lalr_test::start_state(*t, "e"));
  // After "NUM" the run has only shifted; the state is NUM's shift target.
  EXPECT_EQ(r.script->states[1], static_cast<std::uint32_t>(lalr_test::action(*t, *r.script->states[0], "NUM")));
  for (const auto& s : r.script->states) EXPECT_TRUE(s.has_value());
}

TEST(LalrRun, UnknownTypeReportsAcceptedTerminalsAndTheRecord) {
  auto t = table_of(kSum, {"e"});
  // The end line is left out while the other five positions are given, so that a run which filled
  // the gap from the start line, or shifted the fields by one, would be noticed.
  RunSetup r = make_run(t, {at("NUM", "1", 0), item("FOO", "foo", P{5, 8, 2, std::nullopt, 3, 6})});
  auto out = run_lalr_parse(r.config, nullptr);
  ASSERT_FALSE(out);
  auto* e = out.error().get_if<ParseError::UnexpectedToken>();
  ASSERT_NE(e, nullptr);
  // Once NUM is shifted, the parser can go on only with what may follow a finished t: PLUS or the
  // end of input. The list holds terminal names, and the comparison fixes their order too.
  EXPECT_EQ(e->expected, (std::vector<std::string>{"$END", "PLUS"})) << "after the reductions NUM caused";
  EXPECT_EQ(e->token_type, "FOO");
  EXPECT_EQ(e->token_value, "foo");
  EXPECT_EQ(e->pos_in_stream, 5u);
  EXPECT_EQ(e->end_pos, 8u);
  EXPECT_EQ(e->line, 2u);
  EXPECT_FALSE(e->end_line);
  EXPECT_EQ(e->column, 3u);
  EXPECT_EQ(e->end_column, 6u);
  ASSERT_TRUE(e->state);
  // The reported state is the one the source was given when it returned FOO, so an unknown type
  // triggers no reductions before the error is made.
  EXPECT_EQ(*e->state, *r.script->states.back());
}

TEST(LalrRun, ForeignErrorKeepsTheHostObject) {
  auto t = table_of(kSum, {"e"});
  auto host = std::make_shared<Host>();
  RunSetup r = make_run(t, {error_item(SourceError::foreign("boom", host))});
  auto out = run_lalr_parse(r.config, nullptr);
  ASSERT_FALSE(out);
  auto* f = out.error().get_if<ParseError::Foreign>();
  ASSERT_NE(f, nullptr);
  // Compares addresses, since an equal message would not show that the host's own object was
  // carried through.
  EXPECT_EQ(f->error.get(), host.get());
}

TEST(LalrRun, PoisonedSource) {
  auto t = table_of(kSum, {"e"});
  RunSetup r = make_run(t, {throw_item()});
  // The exception from the source passes out of the run instead of turning into a ParseError. This
  // call has to come first: it is what leaves the guard poisoned for the second run.
  EXPECT_THROW((void)run_lalr_parse(r.config, nullptr), std::runtime_error);
  // The same config, and so the same guarded source, is used again. The guard now answers with a
  // callback error where the first run threw.
  auto again = run_lalr_parse(r.config, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ParseErrorKind::Callback);
  EXPECT_EQ(outcome(again, {}), "callback: custom token source poisoned by an earlier panic");
}

// The end token takes its place from the last token that has text: empty
// tokens after it (an indenter's closing dedents) leave it there. LP is
// filtered, so with unstored filtered tokens the place may come from a held
// token, one that the reduction to p releases as the next token comes.
TEST(LalrRun, EndTokenPositions) {
  // The four-NUM rule makes the end token unexpected, so its positions show.
  auto t = table_of({"s: p NUM NUM NUM NUM", "p: LP"}, {"s"}, {"LP"});
  struct Case {
    const char* name;
    std::vector<ScriptItem> items;
    std::optional<std::uint32_t> pos, end_pos, line, column, end_column;
  };
  // No case has more than three NUM tokens, so the rule is never completed and $END is refused
  // each time. In "after empty tokens" the last token with text is "a" at offset 2, so the end
  // token gets offsets 2 to 3 and columns 3 to 4, whatever the empty tokens at 4 and 6 say.
  const Case cases[] = {
      {"empty input", {}, 0, std::nullopt, 1, 1, std::nullopt},
      {"after a token with text", {at("LP", "(", 0), at("NUM", "a", 4)}, 4, 5, 1, 5, 6},
      {"after empty tokens", {at("LP", "(", 0), at("NUM", "a", 2), at("NUM", "", 4), at("NUM", "", 6)}, 2, 3, 1, 3, 4},
      {"after empty tokens after a filtered token", {at("LP", "(", 0), at("NUM", "", 2)}, 0, 1, 1, 1, 2},
      {"an empty token between two with text",
       {at("LP", "(", 0), at("NUM", "a", 2), at("NUM", "", 4), at("NUM", "b", 6)},
       6,
       7,
       1,
       7,
       8},
      {"only empty tokens", {at("LP", "", 0), at("NUM", "", 2)}, 0, std::nullopt, 1, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both settings must give the same positions. A new setup is made for each, with the items
    // copied, so neither run starts on a source that the other has used.
    for (bool store : {true, false}) {
      const std::string what = std::string(c.name) + (store ? "" : " (filtered tokens unstored)");
      RunSetup r = make_run(t, c.items, "s");
      r.config.store_filtered_tokens = store;
      auto out = run_lalr_parse(r.config, nullptr);
      ASSERT_FALSE(out) << what;
      auto* e = out.error().get_if<ParseError::UnexpectedToken>();
      ASSERT_NE(e, nullptr) << what;
      EXPECT_EQ(e->token_type, "$END") << what;
      EXPECT_EQ(e->pos_in_stream, c.pos) << what;
      EXPECT_EQ(e->end_pos, c.end_pos) << what;
      EXPECT_EQ(e->line, c.line) << what;
      EXPECT_EQ(e->end_line, c.end_pos ? std::optional<std::uint32_t>(1) : std::nullopt) << what;
      EXPECT_EQ(e->column, c.column) << what;
      EXPECT_EQ(e->end_column, c.end_column) << what;
    }
  }
}

// No token arrives, so the end token alone drives the parse: it reduces the empty rule to items(),
// then that to s, and accepts.
TEST(LalrRun, EmptyInputOfANullableGrammar) {
  auto t = table_of({"s: items", "items: items NUM", "items:"}, {"s"});
  RunSetup r = make_run(t, {}, "s");
  EXPECT_EQ(outcome(run_lalr_parse(r.config, nullptr), t->display_names), "s(items())");
}

// Separates two kinds of refusal: a start symbol that the table lacks comes back as an ordinary
// error value, while a lexer source that was never given a built lexer throws InternalError.
TEST(LalrRun, OpenErrorsAndUnbuiltLexers) {
  auto t = table_of(kSum, {"e"});
  RunSetup r = make_run(t, {}, "nope");
  EXPECT_EQ(outcome(run_lalr_parse(r.config, nullptr), {}), "callback: unknown start symbol `nope`");
  RunSetup contextual = make_run(t, {});
  contextual.config.source.value = TokenSource::Contextual{};
  EXPECT_THROW((void)run_lalr_parse(contextual.config, nullptr), InternalError);
  RunSetup basic = make_run(t, {});
  basic.config.source.value = TokenSource::Basic{};
  EXPECT_THROW((void)run_lalr_parse(basic.config, nullptr), InternalError);
}

namespace {

TerminalDef terminal(const char* name, PatternKind kind, const char* value) {
  TerminalDef d;
  d.name = name;
  d.pattern.kind = kind;
  d.pattern.value = value;
  return d;
}

// e: e PLUS t | t, t: NUM | LPAR e RPAR over a basic lexer; WS is ignored.
// The table's terminal ids are the lexer's (same order), "$END" last.
struct BasicSetup {
  std::shared_ptr<const ParseTable> table;
  std::shared_ptr<const BasicLexer> lexer;
};

// The table and lexer are built at the first call and shared by the tests after it. If building
// throws, the static stays uninitialised and the next call tries again.
const BasicSetup& basic_setup() {
  static const BasicSetup setup = [] {
    // This order has to match `conf.terminals` below, because the lexer's ids are used directly as
    // the table's columns. Swapping two names in only one of the lists would make the parser read
    // one terminal as another. WS keeps its place here although no rule uses it.
    const std::vector<std::string> names = {"NUM", "PLUS", "LPAR", "RPAR", "WS", "$END"};
    auto t = lalr_test::build(lalr_test::grammar({"e: e PLUS t", "e: t", "t: NUM", "t: LPAR e RPAR"}, names), {"e"});
    // Throws because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    if (!t) throw std::runtime_error(t.error());
    LexerConf conf;
    conf.terminals = {terminal("NUM", PatternKind::PatternRE, "[0-9]+"), terminal("PLUS", PatternKind::PatternStr, "+"),
                      terminal("LPAR", PatternKind::PatternStr, "("), terminal("RPAR", PatternKind::PatternStr, ")"),
                      terminal("WS", PatternKind::PatternRE, "[ \n]+")};
    conf.ignore = {"WS"};
    auto lexer = build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Full{false}});
    if (!lexer) throw std::runtime_error(lexer.error().message());
    return BasicSetup{std::make_shared<const ParseTable>(std::move(*t)), *lexer};
  }();
  return setup;
}

std::expected<TreeArena, ParseError> parse_basic(std::string_view text, bool positions = false) {
  LalrRunConfig config;
  config.source.value = TokenSource::Basic{basic_setup().lexer};
  config.tables = basic_setup().table;
  config.text = text;
  config.start = "e";
  config.propagate_positions = positions;
  return run_lalr_parse(config, nullptr);
}

}  // namespace

TEST(LalrRun, BasicLexer) {
  const auto& names = basic_setup().table->display_names;
  struct Case {
    std::string text;
    std::string want;
  };
  // Parentheses are not filtered, so "(1)" shows them as children of the outer t around the inner
  // e. Spaces are skipped before the parser sees them, so "1 1" fails on the second NUM.
  const Case cases[] = {
      {"1 + 22", "e(e(t(1)) + t(22))"}, {"(1)", "e(t(( e(t(1)) )))"},  {"", "unexpected $END ''"},
      {"1 +", "unexpected $END ''"},    {"1 1", "unexpected NUM '1'"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(parse_basic(c.text), names), c.want) << c.text;
}

TEST(LalrRun, BasicLexerFailureReportsTheTopState) {
  auto out = parse_basic("1 +\n ?");
  ASSERT_FALSE(out);
  auto* e = out.error().get_if<ParseError::UnexpectedCharacters>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->char_, static_cast<std::uint32_t>('?'));
  EXPECT_EQ(e->line, 2u);
  EXPECT_EQ(e->column, 2u);
  // The state after shifting PLUS (the reductions of "1" are done by then).
  ParserState st = *ParserState::open(basic_setup().table, "e", 0, false);
  // Builds the expected state by hand instead of naming a number that depends on how the table was
  // built. Ids 0 and 1 are NUM and PLUS by their order in basic_setup; feeding PLUS first reduces
  // "1" to t and e, then shifts.
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(0, "1"), false, ReduceHooks::native()));
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(1, "+"), false, ReduceHooks::native()));
  EXPECT_EQ(e->state, st.top());
}

TEST(LalrRun, BasicLexerPositions) {
  auto out = parse_basic("(1 +\n 2)", true);
  ASSERT_TRUE(out);
  const NodeMeta& m = out->metas.at(out->root.tree().meta);
  EXPECT_EQ(m.node, (Positions{1, 1, 0, 2, 4, 8}));
  ASSERT_EQ(out->tokens.size(), 5u);
  // The tokens are "(", "1", "+", "2" and ")", so index 3 is the "2" after the newline; it shows
  // that the line count moves on inside ignored text.
  EXPECT_EQ(out->tokens[3].line, 2u);
}

namespace {

// Pulls one upstream token per call and queues it twice; records the queue
// length and the upstream state at each call; optionally fails on call n.
class DoublingProcessor : public PostLexProcessor {
 public:
  // Points into the DoublingPostLex that made this processor, so a test can read the record after
  // the run. It must be set before the first call, and that object must outlive this one.
  std::vector<std::size_t>* queue_sizes = nullptr;
  int fail_on = -1;
  std::expected<bool, ParseError> postlex_next(PostLexUpstream& up, std::deque<LexedToken>& queue) override {
    queue_sizes->push_back(queue.size());
    // The record includes the present call, so its size is the call's number counted from 1. With
    // `fail_on` at 2 the second call fails before it pulls a token; the default of -1 matches no
    // call.
    if (static_cast<int>(queue_sizes->size()) == fail_on) return std::unexpected(ParseError::postlex("dedent error"));
    // The result has three outcomes: an error, which is handed on unchanged; no token, which means
    // that upstream has ended and gives false; or a token to queue.
    StreamToken t = next_stream_token(up);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t) return false;
    // The copy has to be queued before the move: the other way round, the second entry would be
    // copied from a token already emptied.
    queue.push_back(**t);
    queue.push_back(std::move(**t));
    return true;
  }
  std::unique_ptr<PostLexProcessor> clone_postlex() const override { return nullptr; }
};

class DoublingPostLex : public PostLex {
 public:
  // Mutable because bind_postlex is const yet gives the processor a pointer through which it
  // writes.
  mutable std::vector<std::size_t> queue_sizes;
  std::string refuse;
  int fail_on = -1;
  std::expected<std::unique_ptr<PostLexProcessor>, std::string> bind_postlex(
      std::span<const std::string> names) const override {
    // A text in `refuse` makes binding fail with that text. An empty list of names is refused too,
    // so a run that forgot to pass the terminal names would fail each test that binds this
    // post-lexer.
    if (!refuse.empty()) return std::unexpected(refuse);
    if (names.empty()) return std::unexpected(std::string("no names"));
    auto p = std::make_unique<DoublingProcessor>();
    p->queue_sizes = &queue_sizes;
    p->fail_on = fail_on;
    return p;
  }
  std::vector<std::string> always_accept() const override { return {}; }
};

}  // namespace

// Four runs cover the post-lexer's part in a parse: its tokens replace the source's, and a failure
// may come from binding, from its own step or from the source beneath it.
TEST(LalrRun, PostLexer) {
  auto t = table_of({"s: items", "items: items NUM", "items:"}, {"s"});
  {
    auto post = std::make_shared<DoublingPostLex>();
    RunSetup r = make_run(t, {at("NUM", "1", 0), at("NUM", "2", 1)}, "s");
    r.config.postlex = post;
    EXPECT_EQ(outcome(run_lalr_parse(r.config, nullptr), t->display_names),
              "s(items(items(items(items(items() 1) 1) 2) 2))");
    // Two calls bring a token each and a third finds the end. Each token is queued twice, so a
    // call made before both copies were parsed would record 1 or 2.
    EXPECT_EQ(post->queue_sizes, (std::vector<std::size_t>{0, 0, 0})) << "the queue is drained before each call";
  }
  {
    auto post = std::make_shared<DoublingPostLex>();
    post->refuse = "Indenter: unknown terminal";
    // The grammar accepts empty input, so without the refusal this run would succeed; the error
    // can come only from binding.
    RunSetup r = make_run(t, {}, "s");
    r.config.postlex = post;
    EXPECT_EQ(outcome(run_lalr_parse(r.config, nullptr), {}), "postlex: Indenter: unknown terminal");
  }
  {
    auto post = std::make_shared<DoublingPostLex>();
    // The first call succeeds and its two tokens are queued, so this failure arrives in the middle
    // of a parse and not at its start.
    post->fail_on = 2;
    RunSetup r = make_run(t, {at("NUM", "1", 0), at("NUM", "2", 1)}, "s");
    r.config.postlex = post;
    EXPECT_EQ(outcome(run_lalr_parse(r.config, nullptr), {}), "postlex: dedent error");
  }
  {
    // Upstream failures come back converted at the parser state.
    auto post = std::make_shared<DoublingPostLex>();
    RunSetup r = make_run(t, {at("NUM", "1", 0), item("FOO", "f")}, "s");
    r.config.postlex = post;
    EXPECT_EQ(outcome(run_lalr_parse(r.config, nullptr), {}), "unexpected FOO 'f'");
  }
}

TEST(LalrRun, TransformerWithoutMasks) {
  auto t = table_of(kSum, {"e"});
  // This transformer has no masks, so it is called for every reduction of the sum. The four calls
  // give handles 0 to 3: t, e, t, and then the e that joins them, which becomes the root and shows
  // as H3.
  RecordingTransformer hook;
  RunSetup r = make_run(t, {at("NUM", "1", 0), at("PLUS", "+", 1), at("NUM", "2", 2)});
  r.config.propagate_positions = true;
  auto out = run_lalr_parse(r.config, &hook);
  ASSERT_TRUE(out) << outcome(out, {});
  EXPECT_FALSE(out->no_transformer);
  EXPECT_EQ(show(*out, t->display_names), "H3");
  // The log names rules by the number of their nonterminal, so the numbers are looked up in the
  // table and not written into the expected text.
  const std::string t_id = std::to_string(lalr_test::column(t->nonterm_names, "t"));
  const std::string e_id = std::to_string(lalr_test::column(t->nonterm_names, "e"));
  // A span over a token is resolved at once, as in the first t. A value made by the transformer is
  // referred to by its slot, so the last e lists slot 1 and then the start of PLUS at column 2 for
  // its start, and slot 2 and then the end of PLUS at column 3 for its end.
  EXPECT_EQ(hook.log, (std::vector<std::string>{
                          "reduce " + t_id +
                              " [Token(TokenArenaIdx(0))] PendingSpan { start: Resolved(Some(Pos { line: 1, column: 1, "
                              "offset: 0 })), end: Resolved(Some(Pos { line: 1, column: 2, offset: 1 })) }",
                          "reduce " + e_id +
                              " [Handle(Handle(0))] PendingSpan { start: Sources([Slot(0)]), end: Sources([Slot(0)]) }",
                          "reduce " + t_id +
                              " [Token(TokenArenaIdx(2))] PendingSpan { start: Resolved(Some(Pos { line: 1, column: 3, "
                              "offset: 2 })), end: Resolved(Some(Pos { line: 1, column: 4, offset: 3 })) }",
                          "reduce " + e_id +
                              " [Handle(Handle(1)), Token(TokenArenaIdx(1)), Handle(Handle(2))] PendingSpan { start: "
                              "Sources([Slot(1), Known(Pos { line: 1, column: 2, offset: 1 })]), end: "
                              "Sources([Slot(2), Known(Pos { line: 1, column: 3, offset: 2 })]) }",
                      }));
  EXPECT_EQ(out->tokens.size(), 3u);

  RecordingTransformer failing;
  failing.fail_after = 1;
  // A single NUM already takes two reductions, to t and to e, so the short script is enough to
  // reach the failure.
  RunSetup r2 = make_run(t, {at("NUM", "1", 0)});
  EXPECT_EQ(outcome(run_lalr_parse(r2.config, &failing), {}),
            "callback: embedded transformer callback raised (latched by the binding)");
}

namespace {

// The JSON grammar of the parse benchmark (expand-single-child values,
// inlined item lists, filtered punctuation) with its basic lexer.
struct JsonSetup {
  std::shared_ptr<const ParseTable> table;
  std::shared_ptr<const BasicLexer> lexer;
};

// Built at the first call and shared, like basic_setup; a failed build throws and is tried again
// at the next call.
const JsonSetup& json_setup() {
  static const JsonSetup s = [] {
    std::vector<TerminalDef> terminals = qvfixture::json_terminals();
    // The rule table must be made before `terminals` is moved into the lexer's settings below.
    // Both are made from the same list in the same order, which keeps the lexer's ids and the
    // table's columns in step.
    qvfixture::RuleTable rules = qvfixture::rule_table(terminals, {}, qvfixture::json_rule_lines());
    LexerConf conf;
    conf.terminals = std::move(terminals);
    conf.ignore = {"WS"};
    auto lexer = build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Full{false}});
    if (!lexer) throw std::runtime_error(lexer.error().message());
    return JsonSetup{std::make_shared<const ParseTable>(std::move(rules.table)), *lexer};
  }();
  return s;
}

// A run of the JSON grammar's basic lexer and table over `text`.
LalrRunConfig json_run(const JsonSetup& s, const std::string& text, bool positions = false) {
  LalrRunConfig config;
  config.source.value = TokenSource::Basic{s.lexer};
  config.tables = s.table;
  config.text = text;
  config.start = "value";
  config.propagate_positions = positions;
  return config;
}

// Writes each meta in arena order as its kind and twelve numbers, six for the node and six for the
// container. Two equal strings therefore mean the same metas in the same slots, not just the same
// set of them.
std::string metas_of(const TreeArena& a) {
  std::string out;
  for (const NodeMeta& m : a.metas) {
    out += std::to_string(static_cast<int>(m.kind));
    for (const Positions& p : {m.node, m.container})
      for (std::uint32_t v : {p.line, p.column, p.start_pos, p.end_line, p.end_column, p.end_pos})
        out += " " + std::to_string(v);
    out += ";";
  }
  return out;
}

}  // namespace

// The native step builds values in place on the value stack; the general
// path (an embedded transformer whose masks route nothing to it) builds them
// through reduce_by_shape and the pending spans. Both must give the same
// arena: the same tree, the same node slots and, with positions, the same
// metas.
TEST(LalrRun, NativeStepAgreesWithTheGeneralPath) {
  const JsonSetup& s = json_setup();
  const std::vector<std::string> texts = {"[]",
                                          "{}",
                                          "1",
                                          "\"a\"",
                                          "[1]",
                                          "[1, 2, 3]",
                                          "[[[[1]]]]",
                                          "[[], {}, [[]], {\"a\": {}}]",
                                          "{\"a\": [true, null], \"b\": {\"c\": -1.5e3, \"d\": [\"x\", [false]]}}",
                                          "[\n  1,\n  {\"k\": [2,\n 3]}\n]",
                                          qvfixture::json_text(3000)};
  // The masks have one zero for each display name and each terminal, so every id finds an entry
  // and none sends its value to the transformer. With no masks at all the transformer would take
  // every reduction, and there would be no tree to compare.
  auto masks = std::make_shared<RouteMasks>();
  masks->by_display_id.assign(s.table->display_names.size(), 0);
  masks->by_terminal.assign(s.table->terminal_count(), 0);
  for (bool positions : {false, true}) {
    for (const std::string& text : texts) {
      LalrRunConfig config = json_run(s, text, positions);
      auto native = run_lalr_parse(config, nullptr);
      RecordingTransformer hook;
      hook.masks = masks;
      auto general = run_lalr_parse(config, &hook);
      ASSERT_TRUE(native && general) << text;
      // Proves that the general path built the tree itself: a logged call would mean that some
      // value had gone to the transformer.
      EXPECT_TRUE(hook.log.empty()) << text;
      const auto& names = s.table->display_names;
      EXPECT_EQ(show(*native, names), show(*general, names)) << text;
      ASSERT_EQ(native->nodes.size(), general->nodes.size()) << text;
      // Equal trees could still be laid out differently, so each slot of the arena is compared as
      // well. The size check above must stop the test on a difference, or this loop could read
      // past the end of the general arena.
      for (std::size_t i = 0; i < native->nodes.size(); ++i)
        ASSERT_EQ(show(native->nodes[i], native->nodes, &native->tokens, names),
                  show(general->nodes[i], general->nodes, &general->tokens, names))
            << text << " node " << i;
      EXPECT_EQ(native->tokens.size(), general->tokens.size()) << text;
      EXPECT_EQ(metas_of(*native), metas_of(*general)) << text;
      // Only arrays and objects are sure to make a node. A lone "1" or "a" comes back as a bare
      // token, so the rule that metas exist exactly when positions are asked for is not tested on
      // it.
      if (text[0] == '[' || text[0] == '{') {
        EXPECT_EQ(native->metas.empty(), !positions) << text;
      }
    }
  }
}

// A text whose arenas pass the size from which the run faults their pages in
// ahead of the appends (8 MB): the tree is the same as the general path's.
TEST(LalrRun, BigTextParsesTheSameWithItsArenaPagesFaultedAhead) {
  const JsonSetup& s = json_setup();
  const std::string text = qvfixture::json_text(std::size_t{1} << 21);
  LalrRunConfig config = json_run(s, text);
  auto native = run_lalr_parse(config, nullptr);
  RecordingTransformer hook;
  // All-zero masks again, so the second run takes the general path and leaves the transformer
  // unused.
  hook.masks = std::make_shared<RouteMasks>(RouteMasks{std::vector<std::uint8_t>(s.table->display_names.size(), 0),
                                                       std::vector<std::uint8_t>(s.table->terminal_count(), 0)});
  auto general = run_lalr_parse(config, &hook);
  ASSERT_TRUE(native && general);
  // Guards the test itself: 8 << 20 is 8,388,608 bytes, and if the text or the token record shrank
  // below that, the trees would still agree but the big-arena path would no longer be covered.
  ASSERT_GT(native->tokens.size() * sizeof(LexedToken), std::size_t{8} << 20);
  EXPECT_EQ(native->tokens.size(), general->tokens.size());
  EXPECT_EQ(native->tokens.back().text.str(), "]");
  EXPECT_EQ(native->nodes.size(), general->nodes.size());
  const auto& names = s.table->display_names;
  EXPECT_EQ(show(*native, names), show(*general, names));
}

namespace {

// A missing position becomes "-", so it cannot be mistaken for a real 0.
std::string pos_text(std::optional<std::uint32_t> p) { return p ? std::to_string(*p) : "-"; }

// What a result shows through its tree (every token with its text and six
// positions) and its metas, or what its error carries: the outcome of a run as
// callers can see it, whatever its token arena holds beyond the tree.
std::string seen(const std::expected<TreeArena, ParseError>& r, const std::vector<std::string>& names) {
  if (!r) {
    const ParseError& e = r.error();
    if (const auto* t = e.get_if<ParseError::UnexpectedToken>()) {
      std::string out = "unexpected " + t->token_type + " '" + t->token_value + "' state " + pos_text(t->state);
      for (auto p : {t->line, t->column, t->pos_in_stream, t->end_line, t->end_column, t->end_pos})
        out += " " + pos_text(p);
      for (const std::string& n : t->expected) out += " " + n;
      return out;
    }
    if (const auto* c = e.get_if<ParseError::UnexpectedCharacters>()) {
      std::string out = "characters " + std::to_string(c->char_) + " at " + std::to_string(c->char_pos) + " " +
                        std::to_string(c->line) + ":" + std::to_string(c->column) + " state " + pos_text(c->state);
      for (const std::string& n : c->allowed) out += " " + n;
      return out;
    }
    // Errors without positions, such as a callback's, are covered by their kind and message.
    return outcome(r, names);
  }
  const TreeArena& a = *r;
  std::string out;
  // Walks with a stack of its own and not by recursion, so deeply nested input cannot exhaust the
  // call stack. The pointers stay valid because the arena is not changed during the walk.
  std::vector<const TreeValue*> stack{&a.root};
  while (!stack.empty()) {
    const TreeValue* v = stack.back();
    stack.pop_back();
    if (v->is(TreeValueKind::Token)) {
      const LexedToken& t = a.tokens.at(v->token_index());
      out += t.text.str() + "@";
      for (Pos p : t.positions()) out += std::to_string(p) + ",";
      out += " ";
    } else if (v->is(TreeValueKind::Tree)) {
      const TreeNode& n = v->tree();
      out += names.at(n.data_id) + " ";
      // Children are pushed from last to first so that they are popped from first to last: for
      // three children the order pushed is 2, 1, 0. Testing before the decrement keeps the
      // unsigned index from wrapping when a node has no children.
      for (std::uint32_t i = n.children_len; i-- > 0;) stack.push_back(&a.nodes.at(n.children_start + i));
    } else {
      out += show(*v, a.nodes, &a.tokens, names) + " ";
    }
  }
  return out + "| " + metas_of(a);
}

// Every token of the arena is a leaf of the tree.
bool every_token_is_a_leaf(const TreeArena& a) {
  std::vector<bool> reached(a.tokens.size(), false);
  auto visit = [&](const TreeValue& v) {
    if (v.is(TreeValueKind::Token) && v.token_index() < reached.size()) reached[v.token_index()] = true;
  };
  // The root is visited on its own because it is not one of `nodes`; for a text like "1" it is the
  // only place that refers to the token.
  visit(a.root);
  for (const TreeValue& v : a.nodes) visit(v);
  // An arena without tokens passes, as it must for "[]" when its brackets are left unstored.
  return std::find(reached.begin(), reached.end(), false) == reached.end();
}

}  // namespace

// Without filtered tokens stored, a JSON parse stores only the tokens that its
// tree holds (strings and numbers; punctuation and the three constants are
// filtered), and everything a caller sees is the same: the tree with every
// token's positions, the node positions (whose ends come from the brackets),
// and the errors, including the end token's positions after a filtered token.
TEST(LalrRun, FilteredTokensLeftUnstoredChangeNothingSeen) {
  const JsonSetup& s = json_setup();
  const std::string texts[] = {"[]",
                               "{}",
                               "1",
                               "true",
                               "[1, 2, 3]",
                               "[[], {}, [[]], {\"a\": {}}]",
                               "{\"a\": [true, null], \"b\": {\"c\": -1.5e3, \"d\": [\"x\", [false]]}}",
                               "[\n  1,\n  {\"k\": [2,\n 3]}\n]",
                               "[1,",
                               "[1, 2",
                               "{\"a\":",
                               "[1 2]",
                               "[1, @]",
                               "",
                               qvfixture::json_text(3000)};
  for (bool positions : {false, true}) {
    for (const std::string& text : texts) {
      LalrRunConfig config = json_run(s, text, positions);
      auto stored = run_lalr_parse(config, nullptr);
      // Only this flag changes between the two runs, so a difference in what is seen can come from
      // nothing else.
      config.store_filtered_tokens = false;
      auto unstored = run_lalr_parse(config, nullptr);
      const auto& names = s.table->display_names;
      EXPECT_EQ(seen(unstored, names), seen(stored, names)) << text << " positions " << positions;
      // A failed parse has no arena to count; its error has already been compared above.
      if (!stored || !unstored) continue;
      EXPECT_EQ(stored->filtered_token_count, 0u);
      // Each token is either stored or counted. "[1, 2, 3]" has seven: unstored, the three numbers
      // stay in the arena and the two brackets and two commas make a count of 4.
      EXPECT_EQ(unstored->tokens.size() + unstored->filtered_token_count, stored->tokens.size()) << text;
      EXPECT_TRUE(every_token_is_a_leaf(*unstored)) << text;
    }
  }
}

// The same over a token source whose tokens may lack positions or text: a
// filtered token without positions gives none to its node, and the end token
// takes the positions of the last shifted token only when that one has text.
TEST(LalrRun, HeldTokensGiveTheirPositionsToNodesAndTheEndToken) {
  auto t = table_of({"s: LP items RP", "items: items NUM", "items: NUM"}, {"s"}, {"LP", "RP"});
  const P none{};
  struct Case {
    const char* what;
    std::vector<ScriptItem> items;
  };
  // The cases without a closing RP end in an error, so they show the end token's positions; the
  // last one is refused at its second RP, after s is complete. In the case with an empty LP no
  // token has text, so the end token has nothing to take its place from.
  const Case cases[] = {
      {"a whole text", {at("LP", "(", 0), at("NUM", "1", 1), at("NUM", "2", 2), at("RP", ")", 3)}},
      {"brackets without positions", {item("LP", "(", none), at("NUM", "1", 1), item("RP", ")", none)}},
      {"the end after a filtered token", {at("LP", "(", 0)}},
      {"the end after a filtered token without text", {at("LP", "", 0)}},
      {"the end after a kept token", {at("LP", "(", 0), at("NUM", "1", 1)}},
      {"an unexpected filtered token", {at("LP", "(", 0), at("NUM", "1", 1), at("RP", ")", 2), at("RP", ")", 3)}},
  };
  for (const Case& c : cases) {
    std::string results[2];
    for (bool store : {true, false}) {
      RunSetup r = make_run(t, c.items, "s");
      r.config.propagate_positions = true;
      r.config.store_filtered_tokens = store;
      auto out = run_lalr_parse(r.config, nullptr);
      // The flag is the index: 0 holds the unstored result and 1 the stored one.
      results[store] = seen(out, t->display_names);
      // With filtered tokens stored, LP and RP are in the arena but not in the tree, so the leaf
      // check applies only to the unstored run.
      if (out && !store) {
        EXPECT_TRUE(every_token_is_a_leaf(*out)) << c.what;
      }
    }
    EXPECT_EQ(results[false], results[true]) << c.what;
  }
}

// A transformer may take any token, so with one every token is stored.
TEST(LalrRun, AllTokensAreStoredUnderATransformer) {
  auto t = table_of({"s: LP NUM RP"}, {"s"}, {"LP", "RP"});
  RunSetup r = make_run(t, {at("LP", "(", 0), at("NUM", "1", 1), at("RP", ")", 2)}, "s");
  // Asks for filtered tokens to be left out, which the run must override: the brackets are
  // filtered from the tree, yet all three tokens are stored and none is counted as left out.
  r.config.store_filtered_tokens = false;
  RecordingTransformer hook;
  auto out = run_lalr_parse(r.config, &hook);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->tokens.size(), 3u);
  EXPECT_EQ(out->filtered_token_count, 0u);
}
