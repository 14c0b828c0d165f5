// The LALR(1) table builder: grammar checks, LR(0) states, lookaheads (with
// the deliberate extra includes walk pinned), priorities and collision
// reports, canonical numbering and the emitted rows.
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "engine/lalr/build_internal.h"
#include "tests/engine/fixtures/lalr_test_grammar.h"
#include "tests/engine/support/qv_dev_child.h"

using namespace lalr_test;

namespace {

std::string error_of(const std::vector<std::string>& lines, const std::vector<std::string>& starts,
                     std::vector<std::string> terminals = {}) {
  auto t = build(grammar(lines, std::move(terminals)), starts);
  return t ? std::string("(built)") : t.error();
}

const char kCollision[] = "Reduce/Reduce collision in Terminal('$END') between the following rules: ";

}  // namespace

TEST(LalrBuild, ErrorMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::vector<std::string> starts;
    std::vector<std::string> terminals;
    std::string message;
  };
  const Case cases[] = {
      {"three identical rules list two repeats",
       {"a: B c", "a: B c", "c: D", "a: B c"},
       {"a"},
       {},
       "Rules defined twice: <a : B c>, <a : B c>"},
      {"an empty rule twice", {"a:", "a:"}, {"a"}, {}, "Rules defined twice: <a : >"},
      {"a duplicate is reported before an undefined rule", {"a: b", "a: b"}, {"a"}, {}, "Rules defined twice: <a : b>"},
      {"undefined non-terminal, first in rule order", {"a: B c d", "e: f"}, {"a"}, {}, "Using an undefined rule: c"},
      {"start name without rules", {"a: B"}, {"x"}, {}, "Using an undefined rule: x"},
      {"start name that is only a terminal", {"a: X"}, {"X"}, {}, "Using an undefined rule: X"},
      {"id_to_token without $END", {"a: B"}, {"a"}, {"B"}, "internal: terminal `$END` absent from id_to_token"},
      {"missing terminal", {"a: B", "a: C"}, {"a"}, {"C", "$END"}, "internal: terminal `B` absent from id_to_token"},
      {"reduce/reduce on end of input",
       {"start: a", "start: b", "a: X", "b: X"},
       {"start"},
       {},
       std::string(kCollision) + "\n\t- <a : X>\n\t- <b : X>"},
      {"ties list every candidate, the lower ones too",
       {"s: a", "s: b", "s: c", "a.1: X", "b.1: X", "c: X"},
       {"s"},
       {},
       std::string(kCollision) + "\n\t- <a : X>\n\t- <b : X>\n\t- <c : X>"},
      // A priority that settles a collision between rules that derive
      // each other, where input reaches the run they make ("X" reduces to
      // a, then b: a and a: b take turns for ever).
      {"reductions that go round for ever",
       {"start: a", "a: b", "a: X", "b.2: a"},
       {"start"},
       {},
       "Reductions in Terminal('$END') go round for ever without a shift, by the rules: \n\t- <b : a>\n\t- <a : b>"
       "\nRule priorities chose them where rules collided: \n\t- <b : a> (priority 2) over <start : a>"},
      {"empty rules that go round for ever",
       {"start: X e", "e.2: e", "e:"},
       {"start"},
       {},
       "Reductions in Terminal('$END') go round for ever without a shift, by the rules: \n\t- <e : e>"
       "\nRule priorities chose them where rules collided: \n\t- <e : e> (priority 2) over <start : X e>"},
      // No rule derives itself here; the stack grows instead: x reduces
      // from nothing before every "D", and each x makes room for another.
      {"empty reductions that pile up for ever",
       {"start: x start C", "start: y D", "x.2:", "y:"},
       {"start"},
       {},
       "Reductions in Terminal('D') go round for ever without a shift, by the rules: \n\t- <x : >"
       "\nRule priorities chose them where rules collided: \n\t- <x : > (priority 2) over <y : >"},
      {"a tie on a terminal that also shifts is still reported",
       {"s: a Y", "s: b Y", "s: X Y Z", "a: X", "b: X"},
       {"s"},
       {},
       "Reduce/Reduce collision in Terminal('Y') between the following rules: \n\t- <a : X>\n\t- <b : X>"},
      {"several collisions, sorted and joined",
       {"s: d", "s: c", "s: P a", "s: P b", "a: Q", "b: Q", "c: X", "d: X"},
       {"s"},
       {},
       std::string(kCollision) + "\n\t- <a : Q>\n\t- <b : Q>\n\n" + kCollision + "\n\t- <c : X>\n\t- <d : X>"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.rules, c.starts, c.terminals), c.message) << c.name;
}

// The lookahead rule as this builder has it: the includes walk also starts
// from kernel items past position 0. Here that makes (state after A, b)
// include (state after A, a), whose follow holds $END through c: A a, so b: G
// and d: G (one shared state) both reduce on $END. A textbook LALR(1) builder
// reduces b on Z and d on $END and reports nothing; saved tables rely on the
// sets computed here.
TEST(LalrBuild, ExtraIncludesWalkReportsThisCollision) {
  EXPECT_EQ(error_of({"s: c", "s: a Z", "c: A a", "c: A d", "a: A b", "b: G", "d: G"}, {"s"}, {"Z", "A", "G", "$END"}),
            std::string(kCollision) + "\n\t- <b : G>\n\t- <d : G>");
}

TEST(LalrBuild, NoStartNamesGiveATableWithoutStates) {
  Grammar g = grammar({"a: B"});
  auto t = build(g, {});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->state_count, 0u);
  EXPECT_TRUE(t->action_cells.empty() && t->goto_cells.empty());
  EXPECT_TRUE(t->start_states.empty() && t->end_states.empty());
  EXPECT_EQ(t->rules.size(), 1u);
  EXPECT_EQ(t->id_to_token, g.terminals);
  EXPECT_EQ(t->nonterm_names, g.nonterms);
  EXPECT_EQ(t->display_names, g.nonterms);
}

TEST(LalrBuild, StartStatesComeFirstInNameOrder) {
  auto t = build(grammar({"a: X", "b: X"}), {"b", "a", "b"});
  ASSERT_TRUE(t) << t.error();
  using Entries = std::vector<std::pair<std::string, std::uint32_t>>;
  EXPECT_EQ(t->start_states, (Entries{{"a", 0}, {"b", 1}}));
  ASSERT_EQ(t->end_states.size(), 2u);
  EXPECT_EQ(t->end_states[0].first, "a");
  EXPECT_EQ(t->end_states[1].first, "b");
  EXPECT_EQ(go(*t, 0, "a"), static_cast<std::int32_t>(end_state(*t, "a")));
  EXPECT_EQ(go(*t, 1, "b"), static_cast<std::int32_t>(end_state(*t, "b")));
}

TEST(LalrBuild, ShiftBeatsReduceAndCellsEncodeRules) {
  auto t = build(grammar({"e: e PLUS e", "e: NUM"}), {"e"});
  ASSERT_TRUE(t) << t.error();
  // State 0 -NUM-> 1 -(reduce)-; 0 -e-> 2 -PLUS-> 3 -e-> 4; 3 -NUM-> 1.
  EXPECT_EQ(t->state_count, 5u);
  EXPECT_EQ(action(*t, 0, "NUM"), 1);
  EXPECT_EQ(go(*t, 0, "e"), 2);
  EXPECT_EQ(action(*t, 2, "PLUS"), 3);
  EXPECT_EQ(go(*t, 3, "e"), 4);
  EXPECT_EQ(action(*t, 4, "PLUS"), 3);                                         // shift, not reduce
  EXPECT_EQ(action(*t, 4, "$END"), std::numeric_limits<std::int32_t>::min());  // reduce rule 0
  EXPECT_EQ(action(*t, 1, "$END"), -2147483647);                               // reduce rule 1
  EXPECT_EQ(reduce_cell(5), -2147483643);
  EXPECT_EQ(end_state(*t, "e"), 2u);
}

TEST(LalrBuild, PrioritiesChooseAmongReductions) {
  struct Case {
    std::vector<std::string> rules;
    std::uint32_t reduced;
  };
  const Case cases[] = {
      {{"s: a", "s: b", "a.2: X", "b: X"}, 2},
      {{"s: a", "s: b", "a.-1: X", "b: X"}, 3},
      {{"s: a", "s: b", "a: X", "b.-5: X"}, 2},
  };
  for (const Case& c : cases) {
    auto t = build(grammar(c.rules), {"s"});
    ASSERT_TRUE(t) << t.error();
    std::int32_t cell = action(*t, action(*t, 0, "X"), "$END");
    ASSERT_TRUE(is_reduce_cell(cell));
    EXPECT_EQ(reduced_rule(cell), c.reduced);
  }
}

TEST(LalrBuild, Lookaheads) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::vector<std::string> input;
    std::vector<std::uint32_t> reductions;
  };
  const Case cases[] = {
      {"empty start rule reduced on $END", {"start:"}, {}, {0}},
      {"empty rule before a terminal", {"start: a B", "a: C", "a:"}, {"B"}, {2, 0}},
      {"left recursion", {"start: list", "list: list X", "list: X"}, {"X", "X", "X"}, {2, 1, 1, 0}},
      {"unit rules calling each other", {"a: b", "b: a", "b: Z"}, {"Z"}, {2, 0}},
      {"nullable symbol in the middle", {"a: b n C", "b: D", "n:"}, {"D", "C"}, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    Grammar g = grammar(c.rules);
    auto t = build(g, {g.nonterms[0]});
    ASSERT_TRUE(t) << c.name << ": " << t.error();
    auto r = recognize(*t, g.nonterms[0], c.input);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.reductions) << c.name;
  }
  // The empty a-rule is reduced on B only, and nothing happens on $END.
  auto t = build(grammar({"start: a B", "a: C", "a:"}), {"start"});
  ASSERT_TRUE(t);
  EXPECT_EQ(action(*t, 0, "B"), reduce_cell(2));
  EXPECT_TRUE(action(*t, 0, "C") >= 0);
  EXPECT_EQ(action(*t, 0, "$END"), kNoAction);
  // Left recursion: both completed list items reduce on X and $END; the state
  // after `list` from the start state has only $END besides its shift on X.
  auto l = build(grammar({"start: list", "list: list X", "list: X"}), {"start"});
  ASSERT_TRUE(l);
  std::uint32_t after_x = action(*l, 0, "X");
  EXPECT_EQ(action(*l, after_x, "X"), reduce_cell(2));
  EXPECT_EQ(action(*l, after_x, "$END"), reduce_cell(2));
  std::uint32_t after_list = go(*l, 0, "list");
  std::uint32_t after_list_x = action(*l, after_list, "X");
  EXPECT_EQ(action(*l, after_list_x, "X"), reduce_cell(1));
  EXPECT_EQ(action(*l, after_list_x, "$END"), reduce_cell(1));
  EXPECT_EQ(action(*l, after_list, "$END"), reduce_cell(0));
  // Nullable middle: b: D is reduced on C (read through n), and so is n's
  // empty rule in the state after b.
  auto n = build(grammar({"a: b n C", "b: D", "n:"}), {"a"});
  ASSERT_TRUE(n);
  EXPECT_EQ(action(*n, action(*n, 0, "D"), "C"), reduce_cell(1));
  EXPECT_EQ(action(*n, go(*n, 0, "b"), "C"), reduce_cell(2));
}

TEST(LalrBuild, RecognizesAnExpressionGrammar) {
  Grammar g = grammar({"expr: expr PLUS term", "expr: term", "term: term STAR factor", "term: factor",
                       "factor: LP expr RP", "factor: NUM"});
  auto t = build(g, {"expr"});
  ASSERT_TRUE(t) << t.error();
  struct Case {
    std::vector<std::string> input;
    bool ok;
  };
  const Case cases[] = {
      {{"NUM"}, true},
      {{"NUM", "PLUS", "NUM", "STAR", "NUM"}, true},
      {{"LP", "NUM", "PLUS", "NUM", "RP", "STAR", "NUM"}, true},
      {{"NUM", "PLUS"}, false},
      {{"LP", "NUM"}, false},
      {{"NUM", "NUM"}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(recognize(*t, "expr", c.input).has_value(), c.ok) << c.input.size();
  // Precedence: NUM PLUS NUM STAR NUM reduces the product before the sum.
  auto r = recognize(*t, "expr", {"NUM", "PLUS", "NUM", "STAR", "NUM"});
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{5, 3, 1, 5, 3, 5, 2, 0}));
}

TEST(LalrBuild, CanonicalNumberingFollowsSymbolNames) {
  // From state 0: moves on A, C (terminals), b and s (non-terminals), numbered
  // in bytewise name order.
  auto t = build(grammar({"s: A", "s: b", "b: C"}), {"s"});
  ASSERT_TRUE(t);
  EXPECT_EQ(action(*t, 0, "A"), 1);
  EXPECT_EQ(action(*t, 0, "C"), 2);
  EXPECT_EQ(go(*t, 0, "b"), 3);
  EXPECT_EQ(go(*t, 0, "s"), 4);
  // A terminal and a non-terminal named alike: the terminal's target first.
  std::vector<RuleRecord> rules;
  auto add = [&](std::string origin, std::vector<Symbol> exp, std::uint32_t id) {
    RuleDef d;
    d.origin = std::move(origin);
    d.expansion = std::move(exp);
    rules.push_back(*build_rule_record(std::move(d), id, id, false));
  };
  add("s", {Symbol::nonterminal("x")}, 0);
  add("s", {Symbol::terminal("x"), Symbol::terminal("Q")}, 0);
  add("x", {Symbol::terminal("Z")}, 1);
  auto same = build_lalr_table(rules, {"x", "Q", "Z", "$END"}, {"s", "x"}, {"s", "x"}, {"s"});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->action(0, 2), 1);      // Z
  EXPECT_EQ(same->goto_state(0, 0), 2);  // s
  EXPECT_EQ(same->action(0, 0), 3);      // terminal x
  EXPECT_EQ(same->goto_state(0, 1), 4);  // non-terminal x
}

TEST(LalrBuild, RepeatedNamesWriteTheLaterColumn) {
  Grammar g = grammar({"a: B"}, {"B", "$END", "B"});
  g.nonterms = {"a", "a"};
  auto t = build(g, {"a"});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->action(0, 0), kNoAction);
  EXPECT_GE(t->action(0, 2), 0);
  EXPECT_EQ(t->goto_state(0, 0), kNoAction);
  EXPECT_GE(t->goto_state(0, 1), 0);
  Grammar missing = grammar({"s: a", "a: B"});
  missing.nonterms = {"s"};
  EXPECT_EQ(build(missing, {"s"}).error(), "internal: nonterminal `a` absent from nonterm_names");
}

// The rules' order, the terminals' order and the interning order change
// internal state numbers; the emitted table must not change beyond renaming
// rule indices and permuting columns.
TEST(LalrBuild, OutputIsCanonical) {
  const std::vector<std::string> lines = {"file: stmts",
                                          "stmts: stmts stmt",
                                          "stmts: stmt",
                                          "stmt: NAME EQ expr SEMI",
                                          "stmt: IF expr block",
                                          "stmt: IF expr block ELSE block",
                                          "block: LB stmts RB",
                                          "block: LB RB",
                                          "expr: expr PLUS term",
                                          "expr: term",
                                          "term: term STAR atom",
                                          "term: atom",
                                          "atom: NAME",
                                          "atom: NUM",
                                          "atom: LP expr RP",
                                          "atom: NAME LP args RP",
                                          "args: args COMMA expr",
                                          "args: expr",
                                          "args:"};
  Grammar a = grammar(lines);
  // Reverse the rules (keeping file's first rule first for the same origin
  // order is not needed: origins keep their names).
  std::vector<std::string> rev(lines.rbegin(), lines.rend());
  std::vector<std::string> terms_rev(a.terminals.rbegin(), a.terminals.rend());
  Grammar b = grammar(rev, terms_rev);
  b.nonterms = a.nonterms;
  for (auto& r : b.rules)
    r.origin_id =
        static_cast<std::uint32_t>(std::find(a.nonterms.begin(), a.nonterms.end(), r.origin) - a.nonterms.begin());
  auto ta = build(a, {"file"});
  auto tb = build(b, {"file"});
  ASSERT_TRUE(ta) << ta.error();
  ASSERT_TRUE(tb) << tb.error();
  ASSERT_EQ(ta->state_count, tb->state_count);
  const std::size_t nr = lines.size(), nt = a.terminals.size();
  for (std::uint32_t s = 0; s < ta->state_count; ++s) {
    for (std::size_t c = 0; c < nt; ++c) {
      std::int32_t x = ta->action(s, c), y = tb->action(s, nt - 1 - c);
      if (is_reduce_cell(x)) {
        ASSERT_TRUE(is_reduce_cell(y));
        EXPECT_EQ(reduced_rule(x), nr - 1 - reduced_rule(y));
      } else {
        EXPECT_EQ(x, y) << "state " << s << " column " << c;
      }
    }
    for (std::size_t c = 0; c < a.nonterms.size(); ++c) EXPECT_EQ(ta->goto_state(s, c), tb->goto_state(s, c));
  }
  auto again = build(a, {"file"});
  EXPECT_EQ(again->action_cells, ta->action_cells);
  EXPECT_EQ(again->goto_cells, ta->goto_cells);
}

TEST(LalrBuild, QvDevOutputIsIdenticalAcrossProcesses) {
  if (qv_dev_child::tool() == nullptr) GTEST_SKIP() << "qv-dev not available";
  const std::string request =
      R"({"op":"table","rules":[{"origin":"e","expansion":["e","PLUS","t"]},{"origin":"e","expansion":["t"]},)"
      R"({"origin":"t","expansion":["t","STAR","f"]},{"origin":"t","expansion":["f"]},)"
      R"({"origin":"f","expansion":["LP","e","RP"]},{"origin":"f","expansion":["NUM"],"priority":3}],)"
      R"("terminals":["PLUS","STAR","LP","RP","NUM"],"start":["e","t"]})";
  std::string first = qv_dev_child::run_text(request + "\n");
  EXPECT_NE(first.find("\"start_states\":{\"e\":0,\"t\":1}"), std::string::npos) << first;
  EXPECT_EQ(qv_dev_child::run_text(request + "\n"), first);
}

// Phase-level checks through the builder's internals.
TEST(LalrBuildPhases, NullableSet) {
  Grammar g = grammar({"a: b", "b:", "c: a D", "l: l"});
  auto bg = prepare_build_grammar(g.rules, {"a"});
  ASSERT_TRUE(bg) << bg.error();
  auto id = [&](const char* n) { return bg->symbols.nonterminal_ids.at(n); };
  EXPECT_TRUE(bg->nullable[id("a")]);
  EXPECT_TRUE(bg->nullable[id("b")]);
  EXPECT_FALSE(bg->nullable[id("c")]);
  EXPECT_FALSE(bg->nullable[id("l")]);
  EXPECT_EQ(bg->symbols.names[0], "$END");
  EXPECT_TRUE(bg->symbols.is_terminal[0]);
  // a: a alone passes both checks and builds.
  EXPECT_TRUE(build(grammar({"a: a"}), {"a"}));
}

TEST(LalrBuildPhases, SameNameTerminalAndNonTerminalAreTwoSymbols) {
  std::vector<RuleRecord> rules;
  RuleDef d;
  d.origin = "a";
  d.expansion = {Symbol::terminal("a"), Symbol::nonterminal("b")};
  rules.push_back(*build_rule_record(d, 0, 0, false));
  d.origin = "b";
  d.expansion = {};
  rules.push_back(*build_rule_record(d, 1, 1, false));
  auto bg = prepare_build_grammar(rules, {"a"});
  ASSERT_TRUE(bg) << bg.error();
  EXPECT_NE(bg->symbols.terminal_ids.at("a"), bg->symbols.nonterminal_ids.at("a"));
}

TEST(LalrBuildPhases, Lr0States) {
  Grammar g = grammar({"start: a", "a: b C", "b: D"});
  auto bg = prepare_build_grammar(g.rules, {"start"});
  ASSERT_TRUE(bg);
  Lr0Automaton lr0 = build_lr0_automaton(*bg);
  EXPECT_EQ(lr0.states.size(), 6u);
  const Lr0State& s0 = lr0.states[lr0.start_state[0]];
  // ($root_start -> .start), (start -> .a), (a -> .b C), (b -> .D)
  EXPECT_EQ(s0.items, (std::vector<LrItem>{{3, 0}, {0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(s0.kernel_size, 1u);
  // Left recursion adds its item once.
  Grammar l = grammar({"s: a", "a: a X", "a: X"});
  auto lg = prepare_build_grammar(l.rules, {"s"});
  Lr0Automaton ll = build_lr0_automaton(*lg);
  EXPECT_EQ(ll.states[ll.start_state[0]].items, (std::vector<LrItem>{{3, 0}, {0, 0}, {1, 0}, {2, 0}}));
  // Two starts with identical rules still get two start states.
  Grammar two = grammar({"x: Z", "y: Z"});
  auto tg = prepare_build_grammar(two.rules, {"x", "y"});
  Lr0Automaton tl = build_lr0_automaton(*tg);
  EXPECT_NE(tl.start_state[0], tl.start_state[1]);
  // Moves from two different states to the same kernel share one target.
  auto shared = build(grammar({"s: A c", "s: B c", "c: D"}), {"s"});
  ASSERT_TRUE(shared);
  EXPECT_EQ(action(*shared, action(*shared, 0, "A"), "D"), action(*shared, action(*shared, 0, "B"), "D"));
}

TEST(LalrBuildPhases, EndOfInputIsReadAfterEachStart) {
  Grammar g = grammar({"x: Z", "y: Z"});
  auto t = build(g, {"x", "y"});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(recognize(*t, "x", {"Z"}), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(recognize(*t, "y", {"Z"}), (std::vector<std::uint32_t>{1}));
}

// Random small grammars: whenever the builder accepts one, every sentence
// derived from the grammar must be recognized by its table.
TEST(LalrBuildProperty, TablesRecognizeDerivedSentences) {
  std::mt19937 rng(20261214);
  const std::vector<std::string> terms{"A", "B", "C", "D"};
  int built = 0;
  for (int round = 0; round < 400; ++round) {
    const int nn = 2 + static_cast<int>(rng() % 4);
    std::vector<std::string> lines;
    std::vector<std::vector<std::vector<std::string>>> alts(nn);
    for (int a = 0; a < nn; ++a) {
      const int count = 1 + static_cast<int>(rng() % 3);
      for (int r = 0; r < count; ++r) {
        std::vector<std::string> syms;
        const int len = static_cast<int>(rng() % 4);
        for (int k = 0; k < len; ++k)
          syms.push_back(rng() % 2 ? terms[rng() % terms.size()] : "n" + std::to_string(rng() % nn));
        std::string line = "n" + std::to_string(a) + ":";
        for (const auto& s : syms) line += " " + s;
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) continue;
        lines.push_back(line);
        alts[a].push_back(syms);
      }
    }
    // Minimal derivation height of each non-terminal (-1: derives nothing).
    std::vector<int> height(nn, -1);
    for (bool changed = true; changed;) {
      changed = false;
      for (int a = 0; a < nn; ++a)
        for (const auto& syms : alts[a]) {
          int h = 0;
          for (const auto& s : syms) {
            if (s[0] != 'n') continue;
            int sub = height[std::stoi(s.substr(1))];
            h = sub < 0 ? -1 : std::max(h, sub + 1);
            if (h < 0) break;
          }
          if (h >= 0 && (height[a] < 0 || h < height[a])) {
            height[a] = h;
            changed = true;
          }
        }
    }
    if (height[0] < 0) continue;
    Grammar g = grammar(lines, {"A", "B", "C", "D", "$END"});
    auto t = build(g, {"n0"});
    if (!t) {
      EXPECT_EQ(t.error().rfind("Reduce/Reduce collision", 0), 0u) << t.error();
      continue;
    }
    // A shift silently beats a reduction: with such a conflict the table
    // accepts less than the grammar, so only conflict-free grammars count.
    auto bg = prepare_build_grammar(g.rules, {"n0"});
    Lr0Automaton lr0 = build_lr0_automaton(*bg);
    TerminalNumbering tn = number_terminals(*bg);
    compute_lookaheads(*bg, tn, lr0);
    bool shift_reduce = false;
    for (const Lr0State& st : lr0.states)
      for (const auto& [rule, bits] : st.lookaheads)
        for (std::uint32_t d = 0; d < tn.symbol_of_dense.size(); ++d)
          if ((bits[d / 64] >> (d % 64) & 1) && st.target(tn.symbol_of_dense[d]) != kNoState) shift_reduce = true;
    if (shift_reduce) continue;
    ++built;
    for (int s = 0; s < 10; ++s) {
      // Expand the leftmost non-terminal; past depth 6 take a rule of least height.
      std::vector<std::pair<std::string, int>> work{{"n0", 0}};
      std::vector<std::string> sentence;
      while (!work.empty() && sentence.size() < 64) {
        auto [sym, depth] = work.back();
        work.pop_back();
        if (sym[0] != 'n') {
          sentence.push_back(sym);
          continue;
        }
        const auto& options = alts[std::stoi(sym.substr(1))];
        std::vector<const std::vector<std::string>*> ok;
        int best = INT32_MAX;
        for (const auto& o : options) {
          int h = 0;
          for (const auto& x : o)
            if (x[0] == 'n')
              h = height[std::stoi(x.substr(1))] < 0 ? INT32_MAX : std::max(h, height[std::stoi(x.substr(1))] + 1);
          if (h == INT32_MAX) continue;
          if (depth > 6 && h > best) continue;
          if (depth > 6 && h < best) ok.clear(), best = h;
          ok.push_back(&o);
        }
        const auto& pick = *ok[rng() % ok.size()];
        for (auto it = pick.rbegin(); it != pick.rend(); ++it) work.emplace_back(*it, depth + 1);
      }
      if (!work.empty()) continue;
      EXPECT_TRUE(recognize(*t, "n0", sentence).has_value()) << "grammar round " << round;
    }
  }
  EXPECT_GT(built, 50);
}
