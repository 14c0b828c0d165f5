// The LALR step over built and hand-made tables: opening a parse, shifting and
// reducing into the arena, the unexpected-token error and its fields, the
// accepted-terminal simulation (deep into the stack too), where the end is
// accepted, the internal messages of inconsistent tables, the reduction-cycle
// guard, routed tokens, positions, filtered tokens held instead of stored,
// and finishing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "engine/lalr/queries.h"
#include "tests/engine/fixtures/lalr_test_grammar.h"
#include "tests/engine/support/lalr_driver_fakes.h"

using namespace driver_test;

namespace {

ParserState open_state(std::shared_ptr<const ParseTable> t, const std::string& start, bool positions = false) {
  auto s = ParserState::open(std::move(t), start, 10, positions);
  if (!s) throw std::runtime_error("open failed");
  return std::move(*s);
}

std::string message_of(const ParseError& e) {
  if (auto* c = e.get_if<ParseError::Callback>()) return c->message;
  return "(not a callback error)";
}

// Feeds "NAME:text" items (positions from their order), then $END; returns
// the rendered tree or the error message.
std::string parse(std::shared_ptr<const ParseTable> t, const std::string& start, const std::vector<std::string>& input,
                  const ReduceHooks& hooks = ReduceHooks::native()) {
  ParserState st = open_state(t, start);
  std::uint32_t pos = 0;
  for (const std::string& item : input) {
    const auto colon = item.find(':');
    const std::string text = colon == std::string::npos ? item : item.substr(colon + 1);
    FeedResult r = lalr_feed_token(st, tok(tid(*t, item.substr(0, colon)), text, pos, pos + 1), false, hooks);
    pos += 2;
    if (!r) return "error: " + message_of(r.error());
  }
  FeedResult r = lalr_feed_token(st, bare_tok(st.end_terminal, ""), true, hooks);
  if (!r) return "error: " + message_of(r.error());
  if (!*r) return "no root";
  TreeArena a = finish_parse(st, std::move(**r), hooks.is_native());
  return show(a, t->display_names);
}

const std::vector<std::string> kSum = {"e: e PLUS t", "e: t", "t: NUM"};

}  // namespace

TEST(ParserStateOpen, Errors) {
  auto t = table_of(kSum, {"e"});
  EXPECT_EQ(message_of(ParserState::open(t, "x", 0, false).error()), "unknown start symbol `x`");
  auto no_end = std::make_shared<ParseTable>(*t);
  no_end->end_states.clear();
  EXPECT_EQ(message_of(ParserState::open(no_end, "e", 0, false).error()), "start `e` has no accepting state");
  auto no_end_token = std::make_shared<ParseTable>(*t);
  for (auto& n : no_end_token->id_to_token)
    if (n == "$END") n = "END";
  EXPECT_EQ(message_of(ParserState::open(no_end_token, "e", 0, false).error()), "parse table has no `$END` token id");
}

TEST(ParserStateOpen, EndTerminalAndStartDisplayId) {
  auto t = table_of(kSum, {"e"});
  struct Case {
    std::vector<std::string> names;
    std::uint32_t end;
  };
  const Case cases[] = {
      {{"$END", "A", "$END"}, 2},            // last entry wins
      {{"A", "$END", "B", "$END", "C"}, 1},  // else the first occurrence
  };
  for (const Case& c : cases) {
    auto copy = std::make_shared<ParseTable>(*t);
    copy->id_to_token = c.names;
    auto st = ParserState::open(copy, "e", 0, false);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->end_terminal, c.end);
  }
  ParserState st = open_state(t, "e");
  EXPECT_EQ(st.start_display_id, t->rules[0].display_id);
  EXPECT_EQ(st.state_stack.size(), 1u);
  EXPECT_GE(st.state_stack.capacity(), 8u);
}

TEST(LalrStep, ParsesIntoTheArena) {
  auto t = table_of(kSum, {"e"});
  struct Case {
    std::vector<std::string> input;
    std::string want;
  };
  const Case cases[] = {
      {{"NUM:1"}, "e(t(1))"},
      {{"NUM:1", "PLUS:+", "NUM:2", "PLUS:+", "NUM:3"}, "e(e(e(t(1)) + t(2)) + t(3))"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(t, "e", c.input), c.want);
}

TEST(LalrStep, EmptyInputOfANullableStart) {
  auto t = table_of({"s: a b", "a:", "b: B", "b:"}, {"s"});
  EXPECT_EQ(parse(t, "s", {}), "s(a() b())");
  EXPECT_EQ(parse(t, "s", {"B:x"}), "s(a() b(x))");
}

TEST(LalrStep, UnexpectedTokenFields) {
  auto t = table_of(kSum, {"e"});
  ParserState st = open_state(t, "e");
  ASSERT_TRUE(lalr_feed_token(st, tok(tid(*t, "NUM"), "1", 0, 1), false, ReduceHooks::native()));
  FeedResult r = lalr_feed_token(st, tok(tid(*t, "NUM"), "22", 2, 4), false, ReduceHooks::native());
  ASSERT_FALSE(r);
  auto* e = r.error().get_if<ParseError::UnexpectedToken>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->expected, (std::vector<std::string>{"$END", "PLUS"}));
  EXPECT_EQ(e->token_type, "NUM");
  EXPECT_EQ(e->token_value, "22");
  EXPECT_EQ(e->line, 1u);
  EXPECT_EQ(e->column, 3u);
  EXPECT_EQ(e->pos_in_stream, 2u);
  EXPECT_EQ(e->end_line, 1u);
  EXPECT_EQ(e->end_column, 5u);
  EXPECT_EQ(e->end_pos, 4u);
  EXPECT_EQ(e->state, st.top()) << "the state after the reductions that the token caused";

  // Absent positions stay absent.
  ParserState fresh = open_state(t, "e");
  FeedResult r2 = lalr_feed_token(fresh, bare_tok(tid(*t, "PLUS"), "+"), false, ReduceHooks::native());
  auto* e2 = r2.error().get_if<ParseError::UnexpectedToken>();
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e2->expected, std::vector<std::string>{"NUM"});
  EXPECT_FALSE(e2->line || e2->column || e2->pos_in_stream || e2->end_line || e2->end_column || e2->end_pos);
  EXPECT_EQ(e2->state, fresh.top());
}

TEST(LalrStep, AcceptedTerminalsSimulateTheReductions) {
  // After "A Z" the state reducing c: Z has lookaheads X and Y (shared with
  // the "B Z" context), but only X is accepted after A.
  auto t = table_of({"s: A c X", "s: B c Y", "c: Z"}, {"s"});
  ParserState st = open_state(t, "s");
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "A"), "a"), false, ReduceHooks::native()));
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "Z"), "z"), false, ReduceHooks::native()));
  EXPECT_EQ(accepting_terminals(st, st.top()), std::vector<std::string>{"X"});
  std::vector<std::uint32_t> copy = st.state_stack;
  EXPECT_FALSE(simulate_accepts(*t, st.accepting_state, copy, tid(*t, "Y"), false));
  FeedResult r = lalr_feed_token(st, bare_tok(tid(*t, "Y"), "y"), false, ReduceHooks::native());
  auto* e = r.error().get_if<ParseError::UnexpectedToken>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->expected, std::vector<std::string>{"X"});
}

// The simulation reads the parser's stack in place under what it pushes: a
// run of reductions that pops far below the top (the end after X...X Y pops
// every X) answers as one on a copy of the whole stack does.
TEST(LalrStep, AcceptedTerminalsReduceDeepIntoTheStack) {
  auto t = table_of({"s: X s", "s: Y"}, {"s"});
  const std::tuple<int, bool, std::vector<std::string>> cases[] = {
      {0, false, {"X", "Y"}}, {3, false, {"X", "Y"}}, {0, true, {"$END"}}, {3, true, {"$END"}}, {1000, true, {"$END"}},
  };
  for (const auto& [xs, closed, accepted] : cases) {
    SCOPED_TRACE(std::to_string(xs) + (closed ? " X, then Y" : " X"));
    ParserState st = open_state(t, "s");
    for (int i = 0; i < xs; ++i)
      ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "X"), "x"), false, ReduceHooks::native()));
    if (closed) {
      ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "Y"), "y"), false, ReduceHooks::native()));
    }
    EXPECT_EQ(accepting_terminals(st, st.top()), accepted);
    std::vector<std::string> on_copies;
    for (std::uint32_t terminal = 0; terminal < t->terminal_count(); ++terminal) {
      std::vector<std::uint32_t> copy = st.state_stack;
      if (simulate_accepts(*t, st.accepting_state, copy, terminal, terminal == st.end_terminal))
        on_copies.push_back(t->id_to_token[terminal]);
    }
    std::sort(on_copies.begin(), on_copies.end());
    EXPECT_EQ(on_copies, accepted);
  }
}

TEST(LalrStep, EndIsAcceptedOnlyThroughTheAcceptingGoto) {
  auto t = table_of(kSum, {"e"});
  ParserState st = open_state(t, "e");
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "NUM"), "1"), false, ReduceHooks::native()));
  EXPECT_EQ(accepting_terminals(st, st.top()), (std::vector<std::string>{"$END", "PLUS"}));
  // The end terminal fed as an ordinary token reaches the accepting state but
  // is not accepted there.
  FeedResult r = lalr_feed_token(st, bare_tok(st.end_terminal, ""), false, ReduceHooks::native());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get_if<ParseError::UnexpectedToken>(), nullptr);
}

// A token refused after a complete text may have reduced the stack down to
// the accepting state first; once it is skipped, the end is accepted there,
// as it is after the same text without the stray token, and both lists of
// what the state takes name it. A parse accepted already does not accept
// again.
TEST(LalrStep, EndIsAcceptedWhereTheStackHoldsJustTheStart) {
  auto t = table_of({"s: LPAR s RPAR", "s: X"}, {"s"});
  // The complete text as (terminal, text) pairs, and its tree.
  using Text = std::vector<std::pair<std::string, std::string>>;
  const std::pair<Text, std::string> cases[] = {
      {{{"X", "x"}}, "s(x)"},
      {{{"LPAR", "("}, {"X", "x"}, {"RPAR", ")"}}, "s(( s(x) ))"},
  };
  for (const auto& [complete, tree] : cases) {
    SCOPED_TRACE(tree);
    ParserState st = open_state(t, "s");
    for (const auto& [name, text] : complete)
      ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, name), text), false, ReduceHooks::native()));
    FeedResult refused = lalr_feed_token_with_expected(st, bare_tok(tid(*t, "RPAR"), ")"), ReduceHooks::native());
    ASSERT_FALSE(refused);
    auto* e = refused.error().get_if<ParseError::UnexpectedToken>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->expected, std::vector<std::string>{"$END"});
    EXPECT_EQ(st.state_stack.size(), 2u);
    EXPECT_EQ(st.top(), st.accepting_state);
    EXPECT_EQ(accepting_terminals(st, st.top()), std::vector<std::string>{"$END"});
    FeedResult end = lalr_feed_token(st, bare_tok(st.end_terminal, ""), true, ReduceHooks::native());
    ASSERT_TRUE(end);
    ASSERT_TRUE(*end);
    TreeValue root = std::move(**end);
    EXPECT_TRUE(accepting_terminals(st, st.top()).empty());
    EXPECT_FALSE(lalr_feed_token(st, bare_tok(st.end_terminal, ""), true, ReduceHooks::native()));
    TreeArena a = finish_parse(st, std::move(root), true);
    EXPECT_EQ(show(a, t->display_names), tree);
  }
}

namespace {

// A hand-made table for e: NUM over terminals [NUM, $END], one non-terminal.
// State 0 start, 1 after NUM, 2 after e (accepting).
std::shared_ptr<ParseTable> hand_table() {
  auto t = std::make_shared<ParseTable>();
  t->id_to_token = {"NUM", "$END"};
  t->nonterm_names = {"e"};
  t->display_names = {"e"};
  t->state_count = 3;
  t->action_cells = {1, -1, -1, reduce_cell(0), -1, -1};
  t->goto_cells = {2, -1, -1};
  RuleRecord r;
  r.origin = "e";
  r.expansion = {Symbol::terminal("NUM")};
  r.shape.entries = {{0, 0, false}};
  t->rules.push_back(r);
  t->start_states = {{"e", 0}};
  t->end_states = {{"e", 2}};
  return t;
}

}  // namespace

TEST(LalrStep, InconsistentTables) {
  struct Case {
    const char* name;
    void (*edit)(ParseTable&);
    bool end_first;
    std::string message;
  };
  const Case cases[] = {
      {"shift under $END", [](ParseTable& t) { t.action_cells[1] = 1; }, true, "internal: shift action under `$END`"},
      {"value stack underflow", [](ParseTable& t) { t.rules[0].expansion.push_back(Symbol::terminal("NUM")); }, false,
       "internal: reduce underflows the value stack (inconsistent table)"},
      {"no goto", [](ParseTable& t) { t.goto_cells[0] = -1; }, false, "internal: no goto for non-terminal id 0"},
  };
  for (const Case& c : cases) {
    auto t = hand_table();
    c.edit(*t);
    ParserState st = open_state(t, "e");
    FeedResult r = c.end_first ? FeedResult() : lalr_feed_token(st, bare_tok(0, "1"), false, ReduceHooks::native());
    ASSERT_TRUE(r) << c.name;
    r = lalr_feed_token(st, bare_tok(1, ""), true, ReduceHooks::native());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(message_of(r.error()), c.message) << c.name;
  }
  // A state stack that is shorter than the value stack (as an external owner
  // could leave it) underflows on states.
  auto t = hand_table();
  ParserState st = open_state(t, "e");
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(0, "1"), false, ReduceHooks::native()));
  st.state_stack.erase(st.state_stack.begin());
  st.value_stack.push_back(TreeValue::none());
  t->action_cells[1 * 2 + 1] = reduce_cell(0);
  t->rules[0].expansion.push_back(Symbol::terminal("NUM"));
  FeedResult r = lalr_feed_token(st, bare_tok(1, ""), true, ReduceHooks::native());
  EXPECT_EQ(message_of(r.error()), "internal: reduce underflows the state stack (inconsistent table)");
  // Indices outside the table are broken invariants.
  ParserState st2 = open_state(hand_table(), "e");
  EXPECT_THROW((void)lalr_feed_token(st2, bare_tok(7, "?"), false, ReduceHooks::native()), InternalError);
  st2.state_stack.clear();
  EXPECT_THROW((void)lalr_feed_token(st2, bare_tok(0, "1"), false, ReduceHooks::native()), InternalError);
}

// A table whose run of reductions on T never ends, which the builder
// refuses to make: the table of `lines`, whose state entered on `a` from
// the start reduces c: a on T, with that cell reducing a new rule
// `origin`: a (of priority 2) instead.
std::shared_ptr<const ParseTable> looping_table(const std::vector<std::string>& lines, const std::string& origin) {
  ParseTable t = *table_of(lines, {"s"});
  const auto on_a =
      static_cast<std::uint32_t>(t.goto_state(t.start_states.front().second, lalr_test::column(t.nonterm_names, "a")));
  RuleRecord rule = *std::find_if(t.rules.begin(), t.rules.end(), [](const RuleRecord& r) { return r.origin == "c"; });
  rule.origin = origin;
  rule.origin_id = lalr_test::column(t.nonterm_names, origin);
  rule.priority = 2;
  t.rules.push_back(std::move(rule));
  t.action_cells[std::size_t{on_a} * t.terminal_count() + tid(t, "T")] =
      reduce_cell(static_cast<std::uint32_t>(t.rules.size() - 1));
  return std::make_shared<const ParseTable>(std::move(t));
}

// The guard proves the loop and the parse fails in the grammar's words:
// the rules of one round, in the order the run takes them, with their
// priorities.
TEST(LalrStep, ReductionCycleIsReportedByItsRules) {
  // a: a on T, and b: a with a: b.
  for (const auto& [lines, origin, rules] :
       {std::tuple{std::vector<std::string>{"s: c T", "c: a", "a: X"}, std::string("a"),
                   std::string("\n\t- <a : a> (priority 2)")},
        std::tuple{std::vector<std::string>{"s: c T", "c: a", "a: b", "a: Y", "b: Z"}, std::string("b"),
                   std::string("\n\t- <a : b>\n\t- <b : a> (priority 2)")}}) {
    auto t = looping_table(lines, origin);
    ParserState st = open_state(t, "s");
    const std::string first = lines.size() == 3 ? "X" : "Y";
    ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, first), "x"), false, ReduceHooks::native()));
    EXPECT_EQ(accepting_terminals(st, st.top()), std::vector<std::string>{}) << "the simulation answers false";
    FeedResult r = lalr_feed_token(st, bare_tok(tid(*t, "T"), "t"), false, ReduceHooks::native());
    ASSERT_FALSE(r);
    auto* e = r.error().get_if<ParseError::Grammar>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, "Reductions in Terminal('T') go round for ever without a shift, by the rules: " + rules);
    EXPECT_LT(st.nodes.size(), 100u);
  }
}

TEST(LalrStep, LongReductionChainsWithoutACycleAreNotCut) {
  // x0: x1 x1, x1: x2 x2, ... with an empty last rule: the empty input
  // reduces 2^13 - 1 times on the end token with a handful of states.
  std::vector<std::string> lines;
  const int depth = 12;
  for (int i = 0; i < depth; ++i)
    lines.push_back("x" + std::to_string(i) + ": x" + std::to_string(i + 1) + " x" + std::to_string(i + 1));
  lines.push_back("x" + std::to_string(depth) + ":");
  lines.push_back("x" + std::to_string(depth) + ": Q");
  auto t = table_of(lines, {"x0"});
  ParserState st = open_state(t, "x0");
  FeedResult r = lalr_feed_token(st, bare_tok(st.end_terminal, ""), true, ReduceHooks::native());
  ASSERT_TRUE(r) << message_of(r.error());
  ASSERT_TRUE(*r);
  EXPECT_EQ(st.nodes.size(), (1u << (depth + 1)) - 2);
}

TEST(LalrStep, RoutedTokensKeepTheirArenaIndex) {
  auto t = table_of(kSum, {"e"});
  RecordingTransformer hook;
  auto masks = std::make_shared<RouteMasks>();
  masks->by_terminal = std::vector<std::uint8_t>(t->id_to_token.size(), 0);
  masks->by_terminal[tid(*t, "PLUS")] = 1;
  masks->by_display_id = std::vector<std::uint8_t>(t->display_names.size(), 0);
  ReduceHooks hooks = ReduceHooks::embedded(hook, masks);
  EXPECT_EQ(parse(t, "e", {"NUM:1", "PLUS:+", "NUM:2"}, hooks), "e(e(t(1)) H0 t(2))");
  EXPECT_EQ(hook.log, std::vector<std::string>{"token " + std::to_string(tid(*t, "PLUS")) + " '+'"});

  ParserState st = open_state(t, "e");
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "NUM"), "1"), false, hooks));
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "PLUS"), "+"), false, hooks));
  ASSERT_EQ(st.tokens.size(), 2u);
  EXPECT_EQ(st.tokens[1].text, "+");
  EXPECT_EQ(debug_string(st.value_stack.back()), "Handle(Handle(1))");
  // A token the bridge declines is built natively at its index.
  hook.take_tokens = false;
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "NUM"), "2"), false, hooks));
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "PLUS"), "+"), false, hooks));
  EXPECT_EQ(debug_string(st.value_stack.back()), "Token(TokenArenaIdx(3))");
  // A failed token callback.
  hook.take_tokens = true;
  hook.fail_after = 0;
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "NUM"), "3"), false, hooks));
  FeedResult r = lalr_feed_token(st, bare_tok(tid(*t, "PLUS"), "+"), false, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "embedded transformer token callback raised (latched by the binding)");
  EXPECT_EQ(st.tokens.size(), 6u) << "the token is stored even when the bridge fails";
}

// A filtered token is held, not stored, exactly while its value is on the
// value stack; the tokens the tree keeps are stored in shift order.
TEST(LalrStep, FilteredTokensAreHeldWhileOnTheStack) {
  auto t = table_of({"s: x x", "x: LP NUM RP", "x: LP RP"}, {"s"}, {"LP", "RP"});
  ParserState st = open_state(t, "s");
  st.leave_filtered_tokens_unstored();
  std::uint32_t pos = 0;
  for (const char* name : {"LP", "NUM", "RP", "LP", "RP"}) {
    ASSERT_TRUE(lalr_feed_token(st, tok(tid(*t, name), name, pos, pos + 1), false, ReduceHooks::native())) << name;
    ++pos;
    std::vector<std::uint32_t> held_values, held_slots;
    for (std::size_t i = 0; i < st.value_stack.size(); ++i) {
      const TreeValue& v = st.value_stack[i];
      if (v.is(TreeValueKind::Token) && (v.token_index() & kHeldTokenBit) != 0) {
        EXPECT_EQ(v.token_index() & ~kHeldTokenBit, held_values.size());
        held_values.push_back(static_cast<std::uint32_t>(i));
      }
    }
    for (const HeldToken& h : st.held_tokens) held_slots.push_back(h.slot);
    EXPECT_EQ(held_slots, held_values) << "after " << name << " at " << pos - 1;
    ASSERT_TRUE(st.last_shift_held == (name != std::string("NUM")));
    EXPECT_EQ(st.last_shifted_positions(), (TokenPositions{pos - 1, pos, 1, 1, pos, pos + 1}));
  }
  FeedResult r = lalr_feed_token(st, bare_tok(st.end_terminal, ""), true, ReduceHooks::native());
  ASSERT_TRUE(r && *r);
  TreeArena a = finish_parse(st, std::move(**r), true);
  EXPECT_EQ(show(a, t->display_names), "s(x(NUM) x())");
  EXPECT_EQ(a.tokens.size(), 1u);
  EXPECT_EQ(a.filtered_token_count, 4u);
  EXPECT_TRUE(st.held_tokens.empty());
}

TEST(LalrStep, PositionsOnNativeNodes) {
  auto t = table_of({"s: INDENTED e", "e: NUM", "e: NUM NUM"}, {"s"});
  ParserState st = open_state(t, "s", true);
  auto feed = [&](LexedToken tk) { ASSERT_TRUE(lalr_feed_token(st, std::move(tk), false, ReduceHooks::native())); };
  feed(bare_tok(tid(*t, "INDENTED"), "  "));  // no positions: does not start the span
  feed(tok(tid(*t, "NUM"), "1", 3, 4));
  feed(tok(tid(*t, "NUM"), "2", 5, 6));
  FeedResult r = lalr_feed_token(st, bare_tok(st.end_terminal, ""), true, ReduceHooks::native());
  ASSERT_TRUE(r && *r);
  TreeArena a = finish_parse(st, std::move(**r), true);
  ASSERT_TRUE(a.root.is(TreeValueKind::Tree));
  const NodeMeta& m = a.metas.at(a.root.tree().meta);
  EXPECT_EQ(m.kind, MetaKind::Known);
  EXPECT_EQ(m.node, (Positions{1, 4, 3, 1, 7, 6}));
  EXPECT_EQ(m.container, m.node);
}

TEST(FinishParse, SpliceRootBecomesATreeOfTheStartRule) {
  auto t = table_of({"_s: A B"}, {"_s"});
  for (bool positions : {false, true}) {
    ParserState st = open_state(t, "_s", positions);
    ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "A"), "a"), false, ReduceHooks::native()));
    ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "B"), "b"), false, ReduceHooks::native()));
    FeedResult r = lalr_feed_token(st, bare_tok(st.end_terminal, ""), true, ReduceHooks::native());
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((*r)->is(TreeValueKind::Splice));
    TreeArena a = finish_parse(st, std::move(**r), true);
    EXPECT_EQ(show(a, t->display_names), "_s(a b)");
    EXPECT_TRUE(a.no_transformer);
    EXPECT_TRUE(st.nodes.empty() && st.tokens.empty());
    if (positions) {
      ASSERT_NE(a.root.tree().meta, kAbsentIdx) << "a splice without span gives an Empty meta, not an absent one";
      EXPECT_EQ(a.metas.at(a.root.tree().meta).kind, MetaKind::Empty);
    } else {
      EXPECT_EQ(a.root.tree().meta, kAbsentIdx);
    }
  }
}

TEST(LalrStep, LongInlinedListsStayLinear) {
  // Each reduction of _items splices the list so far into the new one; the
  // list's vector is taken over, not copied, so 200000 items parse at once.
  auto t = table_of({"s: _items", "_items: _items X", "_items: X"}, {"s"});
  ParserState st = open_state(t, "s");
  const std::uint32_t x = tid(*t, "X");
  const std::uint32_t n = 200000;
  for (std::uint32_t i = 0; i < n; ++i)
    ASSERT_TRUE(lalr_feed_token(st, bare_tok(x, "x"), false, ReduceHooks::native()));
  FeedResult r = lalr_feed_token(st, bare_tok(st.end_terminal, ""), true, ReduceHooks::native());
  ASSERT_TRUE(r && *r);
  TreeArena a = finish_parse(st, std::move(**r), true);
  ASSERT_TRUE(a.root.is(TreeValueKind::Tree));
  EXPECT_EQ(a.root.tree().children_len, n);
  EXPECT_EQ(a.tokens.size(), n);
}

namespace {

// Removes the goto on `nonterm` from the start state of "s".
void drop_goto(ParseTable& t, const char* nonterm) {
  t.goto_cells[std::size_t{lalr_test::start_state(t, "s")} * t.nonterm_names.size() +
               lalr_test::column(t.nonterm_names, nonterm)] = -1;
}

}  // namespace

// What a failed reduction leaves on the stacks, under both kinds of hooks and
// for every way the value is built (an ordinary node, a pass-up, an empty
// rule, the inlined list that grows in its slot): a failing transformer
// leaves both stacks as they were, the children taken out; a missing goto
// leaves them popped by the rule's length, the new value released.
TEST(LalrStep, StacksAfterAFailedReduction) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::function<void(ParseTable&)> edit;  // applied after `before` was fed
    std::vector<std::string> before;
    std::string failing;
    bool embedded;
    std::string message;
    std::size_t popped;  // states and values popped by the failed step
    std::string top;     // the top two values left, when the stack was not popped
    std::size_t nodes_added;
  };
  const std::string no_goto = "internal: no goto for non-terminal id 1";
  const Case cases[] = {
      {"ordinary rule",
       {"s: p B", "p: A C"},
       [](ParseTable& t) { drop_goto(t, "p"); },
       {"A", "C"},
       "B",
       false,
       no_goto,
       2,
       "",
       2},
      {"pass-up of a later child",
       {"s: p B", "p: A C"},
       [](ParseTable& t) {
         drop_goto(t, "p");
         t.rules[1].shape.entries = {{1, 0, false}};
         t.rules[1].shape.expand1 = true;
       },
       {"A", "C"},
       "B",
       false,
       no_goto,
       2,
       "",
       0},
      {"empty rule", {"s: o A", "o:"}, [](ParseTable& t) { drop_goto(t, "o"); }, {}, "A", false, no_goto, 0, "", 0},
      {"inlined list grown in its slot",
       {"s: _l B", "_l: _l C A", "_l: A"},
       [](ParseTable& t) { drop_goto(t, "_l"); },
       {"A", "C", "A"},
       "B",
       false,
       no_goto,
       3,
       "",
       0},
      {"transformer reduction",
       {"s: p B", "p: A C"},
       [](ParseTable& t) { drop_goto(t, "p"); },
       {"A", "C"},
       "B",
       true,
       no_goto,
       2,
       "",
       0},
      {"failing transformer",
       {"s: p B", "p: A C"},
       [](ParseTable&) {},
       {"A", "C"},
       "B",
       true,
       "embedded transformer callback raised (latched by the binding)",
       0,
       "None None",
       0},
  };
  for (const Case& c : cases) {
    for (bool positions : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (positions ? " with positions" : ""));
      auto built = lalr_test::build(lalr_test::grammar(c.lines), {"s"});
      ASSERT_TRUE(built);
      auto t = std::make_shared<ParseTable>(std::move(*built));
      RecordingTransformer hook;
      const ReduceHooks hooks = c.embedded ? ReduceHooks::embedded(hook, nullptr) : ReduceHooks::native();
      ParserState st = open_state(t, "s", positions);
      std::uint32_t at = 0;
      for (const std::string& name : c.before) {
        ASSERT_TRUE(lalr_feed_token(st, tok(tid(*t, name), name, at, at + 1), false, hooks));
        at += 2;
      }
      c.edit(*t);
      if (c.embedded && c.popped == 0) hook.fail_after = 0;
      const std::vector<std::uint32_t> states = st.state_stack;
      const std::size_t values = st.value_stack.size(), nodes = st.nodes.size();
      FeedResult r = lalr_feed_token(st, tok(tid(*t, c.failing), c.failing, at, at + 1), false, hooks);
      ASSERT_FALSE(r);
      EXPECT_EQ(message_of(r.error()), c.message);
      EXPECT_EQ(st.state_stack, std::vector<std::uint32_t>(states.begin(), states.end() - c.popped));
      ASSERT_EQ(st.value_stack.size(), values - c.popped);
      if (!c.top.empty()) {
        EXPECT_EQ(debug_string(st.value_stack[values - 2]) + " " + debug_string(st.value_stack[values - 1]), c.top);
      }
      EXPECT_EQ(st.nodes.size() - nodes, c.nodes_added);
    }
  }
}
