// Derivation extraction through whole Earley parses: the derivation that
// resolve mode chooses (rule order, priorities, non-empty first, cycles
// skipped), every derivation in explicit mode (`_ambig` alternatives in the
// same order, an ambiguous prefix lifted to the rule), a node shared by two
// parents, dynamic_complete's shorter matches, inputs too deep or too long
// for anything but an iterative, linear walk, and the pause points of
// explicit ambiguity's products.
#include <gtest/gtest.h>

#include "engine/earley/tree_builder.h"
#include "tests/engine/fixtures/earley_test_grammar.h"
#include "tests/engine/fixtures/terminal_defs.h"
#include "tests/engine/support/pauses.h"

namespace {

using namespace earley_test;
using terminal_test::lit;
using terminal_test::re;

const std::vector<TerminalDef> kXyz = {lit("X", "x"), lit("Y", "y"), lit("Z", "z"), lit("P", "+"), re("N", "[0-9]")};

struct Case {
  std::vector<std::string> rules;
  std::string text;
  std::string resolve;
  std::string explicit_;
};

TEST(EarleyExtract, ResolveTakesTheFirstDerivationExplicitListsThemAll) {
  const std::vector<Case> cases = {
      // Lower rule order first; a priority (the pass then runs) overrides it.
      {{"start: a", "start: b", "a: X", "b: X"}, "x", "start(a(x))", "_ambig(start(a(x)) start(b(x)))"},
      {{"start: a", "start: b", "a: X", "b.2: X"}, "x", "start(b(x))", "_ambig(start(b(x)) start(a(x)))"},
      {{"start: a", "start: b", "a.-1: X", "b: X"}, "x", "start(b(x))", "_ambig(start(b(x)) start(a(x)))"},
      // Priorities add up along a derivation.
      {{"start: a", "start: b", "a.1: c", "b.2: X", "c.2: X"},
       "x",
       "start(a(c(x)))",
       "_ambig(start(a(c(x))) start(b(x)))"},
      // Same rule twice: the order the recognizer made them.
      {{"start: e", "e: e P e", "e: N"},
       "1+2+3",
       "start(e(e(e(1) + e(2)) + e(3)))",
       "start(_ambig(e(e(e(1) + e(2)) + e(3)) e(e(1) + e(e(2) + e(3)))))"},
      // A non-empty derivation before an empty one, whatever the rule order.
      {{"start: a", "a:", "a: b", "b:"}, "", "start(a(b()))", "start(_ambig(a(b()) a()))"},
      // The derivation through a cycle is skipped.
      {{"start: a", "a: a", "a: X"}, "x", "start(a(x))", "start(a(x))"},
      // An ambiguous prefix (a b over "xxx") lifted to two copies of s.
      {{"start: s", "s: a b Z", "a: X", "a: X X", "b: X X", "b: X"},
       "xxxz",
       "start(s(a(x x) b(x) z))",
       "start(_ambig(s(a(x x) b(x) z) s(a(x) b(x x) z)))"},
      // An ambiguous inlined child multiplies its parent.
      {{"start: s", "s: _p Z", "_p: X X", "_p: a", "a: X X"},
       "xxz",
       "start(s(x x z))",
       "start(_ambig(s(x x z) s(a(x x) z)))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules[1] + " / " + c.text);
    auto table = shaped_table(c.rules, names_of(kXyz));
    EXPECT_EQ(outcome(parse_text(table, kXyz, c.text), *table), c.resolve);
    RunOptions all;
    all.explicit_ambiguity = true;
    EXPECT_EQ(outcome(parse_text(table, kXyz, c.text, all), *table), c.explicit_);
  }
}

TEST(EarleyExtract, TerminalPrioritiesAndShorterMatchesOfDynamicLexing) {
  // Dynamic lexing lets both terminals match; the priority pass runs for the
  // non-zero terminal priority and prefers B's derivation.
  const std::vector<TerminalDef> terminals = {re("A", "a+"), lit("B", "aa", "", 2)};
  auto table = shaped_table({"start: A", "start: B"}, names_of(terminals));
  RunOptions dynamic;
  dynamic.lexing = Lexing::Dynamic;
  EXPECT_EQ(outcome(parse_text(table, terminals, "aa", dynamic), *table), "start(aa)");
  dynamic.explicit_ambiguity = true;
  auto both = parse_text(table, terminals, "aa", dynamic);
  ASSERT_TRUE(both);
  const std::vector<TreeValue>& nodes = both->nodes;
  const TreeNode& root = both->root.tree();
  ASSERT_EQ(root.children_len, 2u);
  const auto type_of_child = [&](std::uint32_t k) {
    const TreeNode& alt = nodes.at(root.children_start + k).tree();
    return both->tokens.at(nodes.at(alt.children_start).token_index()).type_id;
  };
  EXPECT_EQ(type_of_child(0), 1u);  // B first
  EXPECT_EQ(type_of_child(1), 0u);

  // Only dynamic_complete offers the shorter matches that let W W split "aaa".
  const std::vector<TerminalDef> words = {re("W", "a+")};
  auto pair = shaped_table({"start: W W"}, names_of(words));
  RunOptions longest;
  longest.lexing = Lexing::Dynamic;
  EXPECT_EQ(outcome(parse_text(pair, words, "aaa", longest), *pair), "unexpected_eof");
  RunOptions complete;
  complete.lexing = Lexing::DynamicComplete;
  EXPECT_EQ(outcome(parse_text(pair, words, "aaa", complete), *pair), "start(a aa)");
  complete.explicit_ambiguity = true;
  EXPECT_EQ(outcome(parse_text(pair, words, "aaa", complete), *pair), "_ambig(start(a aa) start(aa a))");
}

// The node arena index where the children of the `index`-th child of `v`
// begin.
std::uint32_t children_start_of(const TreeArena& a, const TreeValue& v, std::uint32_t index) {
  const TreeNode& t = v.tree();
  return a.nodes.at(t.children_start + index).tree().children_start;
}

TEST(EarleyExtract, ANodeReachedTwiceIsBuiltTwiceOnlyInResolveMode) {
  // e spans 1..1 below both a and b: one forest node, two parents.
  auto table = shaped_table({"start: a b", "a: X e", "b: e Y", "e: f", "f:"}, names_of(kXyz));
  for (bool all : {false, true}) {
    RunOptions run;
    run.explicit_ambiguity = all;
    auto r = parse_text(table, kXyz, "xy", run);
    ASSERT_TRUE(r);
    EXPECT_EQ(driver_test::show(*r, table->display_names), "start(a(x e(f())) b(e(f()) y))");
    const TreeNode& root = r->root.tree();
    const TreeValue& a = r->nodes.at(root.children_start);
    const TreeValue& b = r->nodes.at(root.children_start + 1);
    const std::uint32_t under_a = children_start_of(*r, a, 1);
    const std::uint32_t under_b = children_start_of(*r, b, 0);
    if (all) {
      EXPECT_EQ(under_a, under_b);  // one e, shared
    } else {
      EXPECT_NE(under_a, under_b);  // built once per parent
    }
  }
}

TEST(EarleyExtract, DeepTreesAndLongInlinedListsStayIterativeAndLinear) {
  constexpr std::size_t kLength = 200000;
  const std::string text(kLength, 'x');
  // Left recursion: a tree as deep as the input is long.
  auto deep = shaped_table({"start: start X", "start: X"}, names_of(kXyz));
  auto r = parse_text(deep, kXyz, text);
  ASSERT_TRUE(r);
  std::size_t depth = 0;
  for (const TreeValue* v = &r->root; v->is(TreeValueKind::Tree) && v->tree().children_len == 2; ++depth)
    v = &r->nodes.at(v->tree().children_start);
  EXPECT_EQ(depth, kLength - 1);

  // A left-recursive inlined list grows in place: one arena entry per item.
  auto list = shaped_table({"start: _l", "_l: _l X", "_l: X"}, names_of(kXyz));
  for (Lexing lexing : {Lexing::Basic, Lexing::Dynamic}) {
    RunOptions run;
    run.lexing = lexing;
    auto flat = parse_text(list, kXyz, text, run);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->root.tree().children_len, kLength);
    EXPECT_EQ(flat->nodes.size(), kLength);
  }
}

TEST(EarleyExtract, ExplicitProductsPauseByTheValuesTheyMakeAndAPauseThatThrowsEndsThem) {
  // `start: x*` with `x: "a" | "a" "a"` as the compiler writes it: each
  // level of the inlined list copies every alternative of the level below.
  auto table = shaped_table({"start: _l", "_l: _l x", "_l: x", "x: X", "x: X X"}, names_of(kXyz));
  const std::string text(20, 'x');
  RunOptions all;
  all.explicit_ambiguity = true;
  quenvik::testing::CountingPause counted;
  std::expected<TreeArena, ParseError> whole;
  {
    RunPauseScope scope(&counted);
    whole = parse_text(table, kXyz, text, all);
  }
  ASSERT_TRUE(whole);
  const std::string shown = driver_test::show(*whole, table->display_names);
  EXPECT_EQ(whole->root.tree().children_len, 10946u);  // the ways to split 20 into 1s and 2s
  // The recognizer and the extraction's steps alone come to a few pauses;
  // the values made (some 300,000) to one every stretch of them.
  EXPECT_GE(counted.count, static_cast<int>(whole->nodes.size() / quenvik::kTreeValuesPerPause));
  for (int after : {1, counted.count / 2, counted.count}) {
    SCOPED_TRACE(after);
    quenvik::testing::StoppingPause stopping(after);
    RunPauseScope scope(&stopping);
    EXPECT_THROW(parse_text(table, kXyz, text, all), quenvik::testing::Stop);
  }
  auto again = parse_text(table, kXyz, text, all);
  ASSERT_TRUE(again);
  EXPECT_EQ(driver_test::show(*again, table->display_names), shown);
}

}  // namespace
