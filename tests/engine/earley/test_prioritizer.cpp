// Forest priorities: the saturating combination at its limits, the
// derivation order, when the pass has work, and the scores it writes on
// recognized forests (rule and terminal priorities, intermediate nodes,
// empty rules, cycles, a deep forest).
#include <gtest/gtest.h>

#include <limits>

#include "engine/earley/prioritizer.h"
#include "tests/engine/fixtures/earley_test_grammar.h"

namespace {

using namespace earley_test;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = kNoPriority;

TEST(EarleyPriorities, CombinationSaturatesAndNoPriorityAbsorbs) {
  struct Case {
    std::int32_t rule, left, right, result;
  };
  const Case cases[] = {
      {0, 0, 0, 0},         {1, 2, 3, 6},
      {-4, 1, 0, -3},       {kMax, 1, 0, kMax},
      {kMax, 0, 1, kMax},   {kMax, kMax, -kMax, 0},  // the first sum saturates, the second comes back
      {-kMax, -2, 5, kMin},                          // the first sum reaches "no priority" and stays there
      {-kMax, 0, -2, kMin},                          // so does the second
      {-kMax, 0, -1, kMin}, {-kMax + 1, 0, -1, -kMax},
      {kMin, 5, 5, kMin},   {5, kMin, 5, kMin},
      {5, 5, kMin, kMin},   {kMin, kMax, kMax, kMin},
  };
  for (const Case& c : cases)
    EXPECT_EQ(combine_priorities(c.rule, c.left, c.right), c.result) << c.rule << " " << c.left << " " << c.right;
  EXPECT_EQ(saturating_add_priority(kMax, kMax), kMax);
  EXPECT_EQ(saturating_add_priority(kMin, -1), kMin);
  EXPECT_EQ(saturating_add_priority(kMin, kMax), -1);
}

TEST(EarleyPriorities, DerivationOrder) {
  auto t = table({"a: A", "a: A", "a: A"});
  std::vector<RuleRecord> rules = t->rules;
  rules[0].order = 5;
  rules[1].order = -3;  // orders compare as signed numbers
  rules[2].order = 5;
  const PackedChild empty_high{kNoNode, kNoNode, 1, 100};
  const PackedChild full_low{kNoNode, 7, 0, -100};
  const PackedChild full_high{3, 7, 0, 9};
  const PackedChild full_high_early{kNoNode, 8, 1, 9};
  const PackedChild full_high_tie{4, 4, 2, 9};
  EXPECT_TRUE(derivation_before(full_low, empty_high, rules));
  EXPECT_FALSE(derivation_before(empty_high, full_low, rules));
  EXPECT_TRUE(derivation_before(full_high, full_low, rules));
  EXPECT_TRUE(derivation_before(full_high_early, full_high, rules));
  // Same emptiness, priority and order: neither comes first.
  EXPECT_FALSE(derivation_before(full_high, full_high_tie, rules));
  EXPECT_FALSE(derivation_before(full_high_tie, full_high, rules));
}

TEST(EarleyPriorities, WhenThePassHasWork) {
  auto plain = table({"start: A"});
  auto zero = table({"start.0: A"});
  Forest none;
  Forest some;
  some.nodes.push_back({});
  const std::vector<std::int32_t> no_terminals, zeros{0, 0}, nonzero{0, -1};
  EXPECT_FALSE(forest_needs_priorities(some, plain->rules, no_terminals));
  EXPECT_FALSE(forest_needs_priorities(some, plain->rules, zeros));
  EXPECT_TRUE(forest_needs_priorities(some, plain->rules, nonzero));
  EXPECT_TRUE(forest_needs_priorities(some, zero->rules, no_terminals));  // an explicit 0 counts
  EXPECT_FALSE(forest_needs_priorities(none, zero->rules, nonzero));
}

// Recognizes, prioritizes and gives the scores as "node = prio [child prios]".
std::vector<std::string> scores(const std::shared_ptr<const ParseTable>& t, const std::vector<std::string>& input,
                                Recognition* out = nullptr) {
  Recognition r = recognize_names(t, input);
  EXPECT_TRUE(r.root);
  if (!r.root) return {};
  prioritize_forest(r.forest, *r.root, t->rules);
  const auto prio = [](std::int32_t p) { return p == kMin ? std::string("none") : std::to_string(p); };
  std::vector<std::string> lines;
  for (std::uint32_t n = 0; n < r.forest.size(); ++n) {
    if (r.forest.node(n).key.is_token()) continue;
    std::string line = node_name(r.forest, *t, r.tokens, n) + " = " + prio(r.forest.node(n).priority) + " [";
    for (const PackedChild& c : r.forest.children(n)) line += " " + prio(c.priority);
    lines.push_back(line + " ]");
  }
  std::sort(lines.begin(), lines.end());
  if (out) *out = std::move(r);
  return lines;
}

TEST(EarleyPriorities, ScoresOfRecognizedForests) {
  struct Case {
    std::vector<std::string> rules;
    std::vector<std::string> input;
    std::vector<std::string> scores;
  };
  const std::vector<Case> cases = {
      // Two rules for the same text: each child adds its own rule.
      {{"start.2: A", "start.1: a", "a: A"}, {"A"}, {"a:0-1 = 0 [ 0 ]", "start:0-1 = 2 [ 2 1 ]"}},
      // Nested priorities add up; an intermediate node adds no rule priority.
      {{"start.3: a B", "a.2: A"}, {"A", "B"}, {"a:0-1 = 2 [ 2 ]", "r0.1:0-1 = 2 [ 2 ]", "start:0-2 = 5 [ 5 ]"}},
      {{"start.7: A B"}, {"A", "B"}, {"r0.1:0-1 = 0 [ 0 ]", "start:0-2 = 7 [ 7 ]"}},
      // An empty derivation scores its rule alone.
      {{"start.4:"}, {}, {"start:0-0 = 4 [ 4 ]"}},
      // The derivation through the cycle a -> a ranks lowest.
      {{"start: a", "a: a", "a.5: X"}, {"X"}, {"a:0-1 = 5 [ 5 none ]", "start:0-1 = 5 [ 5 ]"}},
      // Nodes the root does not reach keep "no priority".
      {{"start.1: A", "start: A B"}, {"A"}, {"r1.1:0-1 = none [ none ]", "start:0-1 = 1 [ 1 ]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules[0]);
    EXPECT_EQ(scores(table(c.rules, {"A", "B", "X", "$END"}), c.input), c.scores);
  }
}

TEST(EarleyPriorities, TerminalPrioritiesOfDynamicInputEnterTheSums) {
  auto t = table({"start: WORD", "start: A B"}, {"WORD", "A", "B", "$END"});
  EarleyGrammar g = prepare_earley_grammar(t);
  DynamicScanner input("ab", matchers(*t, {{"WORD", "ab"}, {"A", "a"}, {"B", "b"}}, {{"WORD", 2}, {"B", -1}}), {},
                       false);
  auto r = recognize(g, input, "start");
  ASSERT_TRUE(r && r->root);
  prioritize_forest(r->forest, *r->root, t->rules);
  const std::span<const PackedChild> children = r->forest.children(*r->root);
  ASSERT_EQ(children.size(), 2u);
  std::vector<std::int32_t> prios{children[0].priority, children[1].priority};
  std::sort(prios.begin(), prios.end());
  EXPECT_EQ(prios, (std::vector<std::int32_t>{-1, 2}));
  EXPECT_EQ(r->forest.node(*r->root).priority, 2);
  // Token nodes keep what the scan gave them: WORD, A, B in scan order.
  std::vector<std::int32_t> token_prios;
  for (const ForestNode& n : r->forest.nodes)
    if (n.key.is_token()) token_prios.push_back(n.priority);
  EXPECT_EQ(token_prios, (std::vector<std::int32_t>{2, 0, -1}));
}

TEST(EarleyPriorities, DeepForestsAreScoredWithoutRecursion) {
  // A left-recursive rule over 200,000 tokens nests the forest that deep.
  auto t = table({"start.1: start A", "start: A"}, {"A", "$END"});
  const std::vector<std::string> input(200000, "A");
  Recognition r;
  scores(t, input, &r);
  ASSERT_TRUE(r.root);
  EXPECT_EQ(r.forest.node(*r.root).priority, 199999);
}

}  // namespace
