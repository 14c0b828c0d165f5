// EBNF expansion and simplification: optional groups and their placeholders,
// shared repetition rules and their names, bounded repeats (written out, and
// built from generated rules whose language is checked count by count),
// refusals, the nesting limit, the growth budget, simplification, and walks
// and copies of trees deeper than a small stack holds.
#include <bitset>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "engine/base/common.h"
#include "engine/compiler/ebnf_expand.h"
#include "tests/engine/fixtures/ebnf_test_trees.h"
#include "tests/engine/support/small_stack.h"

using namespace quenvik;
using namespace quenvik::test;

namespace {

// Expands and simplifies one rule; gives its alternatives as text or the error.
std::string expand(EbnfContext& ctx, const std::string& name, EbnfNode tree, bool keep_all_tokens = false) {
  // The caller owns the context, and only the prefix and the flag are set here. Generated rules
  // and their counter carry over from call to call, so a test that passes one context twice sees
  // sharing between rules.
  ctx.prefix = name;
  ctx.keep_all_tokens = keep_all_tokens;
  auto done = expand_ebnf_node(ctx, std::move(tree), 0);
  if (!done) return "error: " + done.error();
  if (auto s = simplify_rule_tree(*done, ctx.budget, name); !s) return "error: " + s.error();
  return alternatives_text(*done);
}

std::string generated_text(EbnfContext& ctx) {
  std::string out;
  for (GeneratedRule& g : ctx.generated) {
    // Simplification edits its argument in place. Working on a copy leaves the stored trees as
    // expansion made them, so the same context can go on to expand further rules.
    EbnfNode tree = g.tree;
    EXPECT_TRUE(simplify_rule_tree(tree, ctx.budget, g.name));
    out += g.name + ": " + alternatives_text(tree) + "\n";
  }
  return out;
}

EbnfNode nested(std::size_t levels) {
  EbnfNode n = nt("x");
  // Each turn wraps what is there so far, so nested(2) is [[x]] and nested(0) is the bare symbol.
  for (std::size_t i = 0; i < levels; ++i) n = EbnfNode::maybe(std::move(n));
  return n;
}

}  // namespace

TEST(EbnfExpand, OptionalsAndPlaceholders) {
  struct Case {
    const char* what;
    EbnfNode tree;
    bool keep_all_tokens;
    std::string alternatives;
  };
  // An empty alternative prints as nothing, which is why "b | " ends in a bar. A placeholder row
  // holds as many "_" as the widest alternative keeps symbols: in [b | c d] that is two, so the
  // row is "_ _". With no kept symbol the row is just empty.
  Case cases[] = {
      {"b?", rule({opt(nt("b"))}), false, "b | "},
      {"[b]", rule({maybe({nt("b")})}), false, "b | _"},
      {"[_b]: an inlined rule keeps no child", rule({maybe({nt("_b")})}), false, "_b | "},
      {"[_X Y] keeps one symbol", rule({maybe({t("_X"), t("Y")})}), false, "_X Y | _"},
      {"[_X Y] keeps two with keep_all_tokens", rule({maybe({t("_X"), t("Y")})}), true, "_X Y | _ _"},
      {"[b | c d]: the widest alternative counts", rule({EbnfNode::maybe(group({{nt("b")}, {nt("c"), nt("d")}}))}),
       false, "b | c d | _ _"},
      {"a [b] c", rule({nt("a"), maybe({nt("b")}), nt("c")}), false, "a b c | a _ c"},
  };
  for (Case& c : cases) {
    // A fresh context for each case keeps one case's flag and generated rules out of the next.
    EbnfContext ctx;
    EXPECT_EQ(expand(ctx, "r", std::move(c.tree), c.keep_all_tokens), c.alternatives) << c.what;
  }
}

TEST(EbnfExpand, RepetitionRulesAreSharedAcrossRules) {
  EbnfContext ctx;
  // The name is made of the prefix of the rule being expanded, the operator and a running number.
  EXPECT_EQ(expand(ctx, "a", rule({plus(nt("x"))})), "__a_plus_0");
  // The repeated x is already known from rule a, so its rule is reused, name and all. The star
  // differs only in the empty alternative, which stands in the using rule and not in the shared
  // one.
  EXPECT_EQ(expand(ctx, "b", rule({star(nt("x"))})), "__a_plus_0 | ");
  // Although it is named after a star, the generated rule itself needs at least one Y. That is
  // what lets a later plus use it as well.
  EXPECT_EQ(expand(ctx, "c", rule({star(t("Y"))})), "__c_star_1 | ");
  EXPECT_EQ(expand(ctx, "d", rule({plus(group({{nt("p"), nt("q")}}))})), "__d_plus_2");
  EXPECT_EQ(generated_text(ctx),
            "__a_plus_0: x | __a_plus_0 x\n"
            "__c_star_1: Y | __c_star_1 Y\n"
            "__d_plus_2: p q | __d_plus_2 p q\n");
  // A filtered and an unfiltered use of one terminal are the same expression.
  EXPECT_EQ(expand(ctx, "e", rule({plus(EbnfNode::terminal("Y", true))})), "__c_star_1");
  // Still three rules after the fourth kind of use: the lookup found Y in spite of the differing
  // filter flag.
  ASSERT_EQ(ctx.generated.size(), 3u);
  EXPECT_FALSE(ctx.generated[0].keep_all_tokens);
}

TEST(EbnfExpand, GeneratedRulesTakeTheFlagOfTheFirstUser) {
  EbnfContext ctx;
  expand(ctx, "a", rule({plus(t("X"))}), true);
  // The lookup goes by the repeated expression alone, so the second call finds the first rule and
  // its false flag changes nothing there. The order of these two calls decides the result.
  expand(ctx, "b", rule({plus(t("X"))}), false);
  ASSERT_EQ(ctx.generated.size(), 1u);
  EXPECT_TRUE(ctx.generated[0].keep_all_tokens);
}

TEST(EbnfExpand, SmallBoundedRepeatsAreWrittenOut) {
  struct Case {
    EbnfNode tree;
    std::string alternatives;
  };
  // A single count n stands for n..n. Alternatives come out from the lowest count to the highest,
  // so 0..1 gives the empty one first, whereas b? puts it last.
  Case cases[] = {
      {rule({repeat(nt("x"), 3)}), "x x x"},    {rule({repeat(nt("x"), 2, 4)}), "x x | x x x | x x x x"},
      {rule({repeat(nt("x"), 0, 1)}), " | x"},  {rule({repeat(nt("x"), 0)}), ""},
      {rule({repeat(nt("x"), 3, 3)}), "x x x"},
  };
  for (Case& c : cases) {
    EbnfContext ctx;
    EXPECT_EQ(expand(ctx, "r", std::move(c.tree)), c.alternatives);
    EXPECT_TRUE(ctx.generated.empty());
  }
  EbnfContext ctx;
  ctx.prefix = "r";
  // An upper bound of 49 is the largest that is still written out: counts 0 to 49 make 50
  // alternatives and no generated rule. The next test takes 0..50, which goes over to generated
  // rules.
  auto done = expand_ebnf_node(ctx, rule({repeat(nt("x"), 0, 49)}), 0);
  ASSERT_TRUE(done);
  ASSERT_TRUE(simplify_rule_tree(*done, ctx.budget, "r"));
  EXPECT_EQ(done->children.size(), 50u);
  EXPECT_TRUE(ctx.generated.empty());
}

TEST(EbnfExpand, LargeRepeatNames) {
  EbnfContext ctx;
  // 0 = split (0,0); 51 = ((1*4+0)*4+1)*3+0: split (4,0) (4,1) (3,0).
  EXPECT_EQ(expand(ctx, "r", rule({repeat(nt("x"), 0, 50)})), "__r_repeat_a0_b0_0 __r_repeat_a3_b0_opt_5");
  // How the rules add up to 0..50: opt_1 derives 0 to 3, and rule 2 exactly 4. In opt_3, up to
  // three fours before opt_1 cover 0 to 15, and four fours give 16. Rule 4 is 4*4+1 = 17. The last
  // rule puts zero, one or two of these before opt_3, which covers 0..16, 17..33 and 34..50.
  EXPECT_EQ(generated_text(ctx),
            "__r_repeat_a0_b0_0: \n"
            "__r_repeat_a4_b0_opt_1:  | x | x x | x x x\n"
            "__r_repeat_a4_b0_2: x x x x\n"
            "__r_repeat_a4_b1_opt_3: __r_repeat_a4_b0_opt_1 | __r_repeat_a4_b0_2 __r_repeat_a4_b0_opt_1 | "
            "__r_repeat_a4_b0_2 __r_repeat_a4_b0_2 __r_repeat_a4_b0_opt_1 | "
            "__r_repeat_a4_b0_2 __r_repeat_a4_b0_2 __r_repeat_a4_b0_2 __r_repeat_a4_b0_opt_1 | "
            "__r_repeat_a4_b0_2 __r_repeat_a4_b0_2 __r_repeat_a4_b0_2 __r_repeat_a4_b0_2\n"
            "__r_repeat_a4_b1_4: __r_repeat_a4_b0_2 __r_repeat_a4_b0_2 __r_repeat_a4_b0_2 __r_repeat_a4_b0_2 x\n"
            "__r_repeat_a3_b0_opt_5: __r_repeat_a4_b1_opt_3 | __r_repeat_a4_b1_4 __r_repeat_a4_b1_opt_3 | "
            "__r_repeat_a4_b1_4 __r_repeat_a4_b1_4 __r_repeat_a4_b1_opt_3\n");
  // The same repeat in a later rule reuses every generated rule.
  EXPECT_EQ(expand(ctx, "s", rule({repeat(nt("x"), 0, 50)})), "__r_repeat_a0_b0_0 __r_repeat_a3_b0_opt_5");
  // Reuse must not spend numbers either. A counter that moved on would change the names of rules
  // generated later.
  EXPECT_EQ(ctx.generated.size(), 6u);
  EXPECT_EQ(ctx.counter, 6u);
}

// The counts of `x` that each rule derives, up to kCap - 1.
namespace {
// This must stay above the largest upper bound tested, now 300, since the wanted counts are set by
// index. The room above it lets counts that are too high show up; those from 400 on fall off the
// end of the bitset.
constexpr std::size_t kCap = 400;
using Counts = std::bitset<kCap>;

// All sums of one count from each side: {0,1} and {0,3} give {0,1,3,4}. An empty set on either
// side gives an empty set, so a sequence holding a symbol that derives nothing yet derives nothing
// itself.
Counts sumset(const Counts& a, const Counts& b) {
  Counts out;
  for (std::size_t i = 0; i < kCap; ++i)
    if (a[i]) out |= b << i;
  return out;
}

// Expands `x~a..b` as rule r and gives the counts that r derives.
Counts repeat_language(std::int64_t a, std::int64_t b) {
  EbnfContext ctx;
  ctx.prefix = "r";
  auto done = expand_ebnf_node(ctx, rule({repeat(t("X"), a, b)}), 0);
  EXPECT_TRUE(done);
  std::map<std::string, std::vector<std::vector<std::string>>> rules;
  auto add = [&](const std::string& name, EbnfNode tree) {
    // Generated rules go through the same simplification as the main one, since only simplified
    // alternatives can be read off as flat lists of symbols.
    EXPECT_TRUE(simplify_rule_tree(tree, ctx.budget, name));
    for (const EbnfNode& alt : tree.children) {
      auto read = RuleTreeToText(alt);
      EXPECT_TRUE(read);
      std::vector<std::string> syms;
      for (const auto& s : read->symbols) syms.push_back(s.name);
      rules[name].push_back(syms);
    }
  };
  add("r", std::move(*done));
  for (auto& g : ctx.generated) add(g.name, std::move(g.tree));
  std::map<std::string, Counts> lang;
  // The rules refer to each other, and the map visits them by name and not by dependency, so
  // passes repeat until none adds a count. This ends because the sets only grow and have kCap bits
  // at most.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [name, alternatives] : rules) {
      // Starting from the counts already found keeps a set from ever shrinking between passes.
      Counts c = lang[name];
      for (const auto& syms : alternatives) {
        Counts acc;
        // Zero is the neutral start for the sums. It also makes an empty alternative derive the
        // count 0.
        acc[0] = true;
        for (const std::string& s : syms) {
          Counts one;
          // Every symbol other than the terminal X is looked up as a rule. One not worked out yet
          // reads as an empty set and adds nothing in this pass; a name without a rule would stay
          // empty and show up as missing counts.
          if (s == "X")
            one[1] = true;
          else
            one = lang[s];
          acc = sumset(acc, one);
        }
        c |= acc;
      }
      if (c != lang[name]) {
        lang[name] = c;
        changed = true;
      }
    }
  }
  return lang["r"];
}
}  // namespace

TEST(EbnfExpand, LargeRepeatsDeriveExactlyTheirCounts) {
  // Each upper bound is 50 or more, so these go through generated rules. Among them are exact
  // counts, ranges from zero, ranges from just below the written-out limit, and the narrow
  // 100..101.
  const std::pair<std::int64_t, std::int64_t> ranges[] = {{0, 50}, {50, 50}, {3, 77},   {10, 123},
                                                          {0, 51}, {49, 60}, {57, 300}, {100, 101}};
  for (auto [a, b] : ranges) {
    Counts want;
    for (std::int64_t i = a; i <= b; ++i) want[static_cast<std::size_t>(i)] = true;
    // Comparing whole sets catches a count derived outside the range as well as one missing inside
    // it.
    EXPECT_EQ(repeat_language(a, b), want) << a << ".." << b;
  }
}

TEST(EbnfExpand, SplitRepeatCount) {
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The pairs are read from the left, starting at 1, with v = v*f + d. For 50 that runs 1, 2, 10,
  // 50; for 7 it runs 1*2+0 = 2, then 2*3+1 = 7. Counts up to 5 need a single pair.
  EXPECT_EQ(split_repeat_count(50), (Pairs{{2, 0}, {5, 0}, {5, 0}}));
  EXPECT_EQ(split_repeat_count(7), (Pairs{{2, 0}, {3, 1}}));
  EXPECT_EQ(split_repeat_count(9), (Pairs{{2, 0}, {4, 1}}));
  EXPECT_EQ(split_repeat_count(0), (Pairs{{0, 0}}));
  EXPECT_EQ(split_repeat_count(5), (Pairs{{5, 0}}));
  // Zero, the first count that needs two pairs, and the largest signed and unsigned values, where
  // the arithmetic is closest to overflowing.
  for (std::uint64_t n :
       {std::uint64_t{0}, std::uint64_t{6}, std::uint64_t{1} << 40, ~std::uint64_t{0} >> 1, ~std::uint64_t{0}}) {
    std::uint64_t v = 1;
    for (auto [f, d] : split_repeat_count(n)) {
      // A step's rule writes f references to the previous rule and d more symbols, so this bound
      // keeps each such rule to five symbols.
      EXPECT_LE(f + d, 5u);
      v = v * f + d;
    }
    EXPECT_EQ(v, n);
  }
  for (std::uint64_t n = 0; n < 5000; ++n) {
    std::uint64_t v = 1;
    for (auto [f, d] : split_repeat_count(n)) v = v * f + d;
    ASSERT_EQ(v, n);
  }
}

TEST(EbnfExpand, Refusals) {
  struct Case {
    EbnfNode tree;
    std::string error;
  };
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The message names the repeated symbol, or "expansions" when a group or an optional is
  // repeated. A negative lower bound is refused even if the upper one is fine, and a single count
  // is shown as both ends. The row with both extremes has a width that does not fit in a signed
  // 64-bit integer.
  Case cases[] = {
      {rule({repeat(nt("x"), 5, 3)}), "error: Bad Range for x (5..3 isn't allowed)"},
      {rule({repeat(nt("x"), -1)}), "error: Bad Range for x (-1..-1 isn't allowed)"},
      {rule({repeat(nt("x"), -2, 3)}), "error: Bad Range for x (-2..3 isn't allowed)"},
      {rule({repeat(nt("x"), kMin, kMax)}),
       "error: Bad Range for x (-9223372036854775808..9223372036854775807 isn't allowed)"},
      {rule({repeat(group({{nt("x")}, {nt("y")}}), 2, 1)}), "error: Bad Range for expansions (2..1 isn't allowed)"},
      {rule({repeat(maybe({nt("x")}), 2, 1)}), "error: Bad Range for expansions (2..1 isn't allowed)"},
      {rule({nested(kMaxEbnfExpandDepth)}), std::string("error: ") + kNestingTooDeep},
  };
  for (Case& c : cases) {
    EbnfContext ctx;
    EXPECT_EQ(expand(ctx, "r", std::move(c.tree)), c.error);
  }
  EbnfContext ctx;
  // Alternatives -> Sequence -> 118 groups -> x: 120 levels below the root.
  EXPECT_TRUE(expand_ebnf_node(ctx, rule({nested(kMaxEbnfExpandDepth - 2)}), 0));
  // One group more makes 121 levels, one past the limit.
  EXPECT_FALSE(expand_ebnf_node(ctx, rule({nested(kMaxEbnfExpandDepth - 1)}), 0));
}

TEST(EbnfExpand, HugeCountsStayBounded) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The range from zero holds 2^63 counts, one more than the signed type can express. The other
  // two pin an exact huge count and a range of two counts at the very top.
  for (auto [a, b] : {std::pair{std::int64_t{0}, kMax}, std::pair{kMax, kMax}, std::pair{kMax - 1, kMax}}) {
    EbnfContext ctx;
    ctx.prefix = "r";
    auto done = expand_ebnf_node(ctx, rule({repeat(nt("x"), a, b)}), 0);
    ASSERT_TRUE(done) << done.error();
    // Splitting into small factors makes the number of rules grow with the number of factors, not
    // with the count itself.
    EXPECT_LT(ctx.generated.size(), 200u);
  }
}

TEST(EbnfExpand, GrowthIsRefusedNotExhausting) {
  // Twenty-four optional items would give 2^24 alternatives.
  std::vector<EbnfNode> items;
  // Distinct names keep the alternatives from collapsing as duplicates, so the doubling per item
  // is real.
  for (int i = 0; i < 24; ++i) items.push_back(opt(nt("x" + std::to_string(i))));
  EbnfContext ctx;
  const std::string got = expand(ctx, "wide", rule(std::move(items)));
  EXPECT_TRUE(got.starts_with("error: Rule wide grows too large")) << got;

  // Repeats of repeats written out.
  EbnfContext ctx2;
  // Each bound is 49, so all three levels are written out. The inner repeat has 50 alternatives,
  // and repeating it 49 times alone would give 50^49 combinations.
  const std::string nested_repeats = expand(ctx2, "deep", rule({repeat(repeat(repeat(nt("x"), 0, 49), 0, 49), 0, 49)}));
  EXPECT_TRUE(nested_repeats.starts_with("error: Rule deep grows too large")) << nested_repeats;

  // A large repeated expression built from generated rules.
  EbnfContext ctx3;
  // The two inner repeats stay below the written-out limit, while the outer one is far above it.
  // The budget must therefore also hold when generated rules multiply an expression that is
  // already large.
  const std::string chained =
      expand(ctx3, "chain", rule({repeat(repeat(repeat(nt("x"), 0, 40), 0, 40), 0, 1000000000)}));
  EXPECT_TRUE(chained.starts_with("error: Rule chain grows too large")) << chained;
}

TEST(EbnfSimplify, Cases) {
  struct Case {
    const char* what;
    EbnfNode tree;
    std::string alternatives;
  };
  // Groups are multiplied out with the leftmost varying slowest, and a repeated alternative keeps
  // only its first place. An alias around a group is copied to each alternative. An empty
  // alternative leaves its neighbours standing, as in "(a b | ) c", but a group with no
  // alternatives at all takes x and y with it.
  Case cases[] = {
      {"a (b | c) d", rule({nt("a"), group({{nt("b")}, {nt("c")}}), nt("d")}), "a b d | a c d"},
      {"b (c | c) d", rule({nt("b"), group({{nt("c")}, {nt("c")}}), nt("d")}), "b c d"},
      {"(a | b) (c | d)", rule({group({{nt("a")}, {nt("b")}}), group({{nt("c")}, {nt("d")}})}),
       "a c | a d | b c | b d"},
      {"(a b | ) c", rule({group({{nt("a"), nt("b")}, {}}), nt("c")}), "a b c | c"},
      {"a | (b | (c | a))", alts({seq({nt("a")}), group({{nt("b")}, {group({{nt("c")}, {nt("a")}})}})}), "a | b | c"},
      {"(a | b) -> name", alts({EbnfNode::aliased(seq({group({{nt("a")}, {nt("b")}})}), "name")}),
       "a -> name | b -> name"},
      {"x () y: an empty group", rule({nt("x"), alts({}), nt("y")}), ""},
  };
  for (Case& c : cases) {
    EbnfContext ctx;
    EXPECT_EQ(expand(ctx, "r", std::move(c.tree)), c.alternatives) << c.what;
  }
}

TEST(EbnfSimplify, ReadOffErrors) {
  struct Case {
    EbnfNode tree;
    std::string error;
  };
  // These trees go straight to the reader, without expansion or simplification, so they still hold
  // nodes it cannot take: an alias inside a sequence, an alias on an alias, an operator, and a
  // bare leaf, whose kind prints as an empty name.
  Case cases[] = {
      {seq({EbnfNode::aliased(seq({nt("a")}), "x")}),
       "internal rule-compile error: non-leaf `alias` survived to RuleTreeToText"},
      {EbnfNode::aliased(EbnfNode::aliased(seq({nt("a")}), "x"), "y"),
       "internal rule-compile error: double alias in rule tree"},
      {opt(nt("a")), "internal rule-compile error: unexpected node `expr` where an alternative was expected"},
      {nt("a"), "internal rule-compile error: unexpected node `` where an alternative was expected"},
  };
  for (const Case& c : cases) {
    auto read = RuleTreeToText(c.tree);
    // Must stop here on success, because error() may be read only when there is no value.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

// Every walk over a rule tree, and every copy of one, checks the stack's
// room at each level: a tree far deeper than grammar text makes ends on any
// stack in the result or in StackExhausted (or in the walk's own refusal).
TEST(EbnfNode, DeepTreesEndInAResultOrStackExhaustedOnAnyStack) {
  constexpr int kDepth = 1500;
  EbnfNode tree = nt("x");
  // Even turns add a sequence and an A, odd turns a single list of alternatives. With x that makes
  // 1 + 750*2 + 750 = 2251 nodes and 1 + 750 = 751 kept symbols, the numbers expected below. The
  // last turn is odd, so the root is a list of alternatives, as a rule needs.
  for (int i = 0; i < kDepth; ++i) tree = i % 2 ? alts({std::move(tree)}) : seq({std::move(tree), t("A")});
  struct Row {
    const char* what;
    std::function<std::string()> run;
    std::string result;  // on the default stack
  };
  const Row rows[] = {
      {"a copy", [&] { return std::to_string(ebnf_node_count(EbnfNode(tree))); }, "2251"},
      {"a copy by assignment",
       [&] {
         // Starts from another node so that the next line is a real assignment over an existing
         // tree, not a construction.
         EbnfNode copy = nt("y");
         copy = tree;
         return std::to_string(ebnf_node_count(copy));
       },
       "2251"},
      {"equality", [&] { return std::to_string(ebnf_node_eq(tree, tree)); }, "1"},
      {"the hash", [&] { return std::to_string(ebnf_node_hash(tree) == ebnf_node_hash(tree)); }, "1"},
      {"the kept symbols", [&] { return std::to_string(count_kept_symbols(tree, true)); }, "751"},
      {"simplification",
       [&] {
         // The rows share one tree, and simplification would change it in place.
         EbnfNode copy = tree;
         ExpansionBudget budget;
         if (auto done = simplify_rule_tree(copy, budget, "r"); !done) return done.error();
         return alternatives_text(copy).substr(0, 9);
       },
       "x A A A A"},
      {"expansion",
       [&] {
         EbnfContext ctx;
         // The tree is copied for the call, so on a small stack the copy may already run out of
         // room. With enough stack the nesting limit refuses it, 1500 levels being far past 120.
         auto done = expand_ebnf_node(ctx, tree, 0);
         return done ? std::string("<expanded>") : done.error();
       },
       kNestingTooDeep},
  };
  for (const Row& row : rows)
    quenvik::testing::expect_result_or_no_room(row.run, row.result, "rule nested too deeply for this thread's stack",
                                               row.what);
}

TEST(EbnfNode, EqualityIgnoresFilterOutAndListAccessorsCheckTheKind) {
  EXPECT_TRUE(ebnf_node_eq(EbnfNode::terminal("X", true), EbnfNode::terminal("X", false)));
  EXPECT_FALSE(ebnf_node_eq(EbnfNode::terminal("X", false), EbnfNode::nonterminal("X")));
  EXPECT_FALSE(ebnf_node_eq(repeat(nt("x"), 2, 3), repeat(nt("x"), 2, 4)));
  EXPECT_TRUE(ebnf_node_eq(repeat(nt("x"), 2), repeat(nt("x"), 2)));
  // Nodes that compare equal must have equal hashes, or a hashed lookup would miss the match.
  // Anything equality ignores must stay out of the hash too.
  EXPECT_EQ(ebnf_node_hash(EbnfNode::terminal("X", true)), ebnf_node_hash(EbnfNode::terminal("X", false)));
  EbnfNode leaf = nt("a");
  // A leaf has no list of children, so both accessors throw instead of handing out an empty one.
  EXPECT_THROW(leaf.list_children_mut(), InternalError);
  EXPECT_THROW(leaf.take_list_children(), InternalError);
}
