// The Earley recognizer over token and dynamic inputs: roots and derivation
// counts of small grammars, the exact forests of the empty-rule cases, stalls
// and ends with their expected terminals, ignored text, and a long ambiguous
// dynamic input.
#include <gtest/gtest.h>

#include "tests/engine/fixtures/earley_test_grammar.h"

namespace {

using namespace earley_test;

// start: xs | <empty>; xs: x | xs x; x: A | A A. A run of n A's splits into
// ones and twos in Fibonacci(n + 1) ways.
const std::vector<std::string> kOnesAndTwos = {"start: xs", "start:", "xs: x", "xs: xs x", "x: A", "x: A A"};

TEST(EarleyRecognizer, DerivationCountsOfSmallGrammars) {
  struct Case {
    std::vector<std::string> rules;
    std::vector<std::string> input;
    std::uint64_t trees;  // 0: no root
  };
  const std::vector<std::string> pairs = {"start: start start", "start: A"};
  const std::vector<Case> cases = {
      {{"start: A B"}, {"A", "B"}, 1},
      {{"start: A B"}, {"A"}, 0},
      {pairs, {"A"}, 1},
      {pairs, {"A", "A", "A"}, 2},
      {pairs, {"A", "A", "A", "A"}, 5},
      {pairs, {"A", "A", "A", "A", "A", "A"}, 42},
      // Nodes with more derivations than a linear duplicate scan covers.
      {pairs, std::vector<std::string>(12, "A"), 58786},
      {kOnesAndTwos, {}, 1},
      {kOnesAndTwos, {"A"}, 1},
      {kOnesAndTwos, {"A", "A"}, 2},
      {kOnesAndTwos, {"A", "A", "A", "A", "A"}, 8},
      // Right recursion and a nullable in the middle.
      {{"start: A start", "start: A"}, {"A", "A", "A"}, 1},
      {{"start: A opt B", "opt: C", "opt:"}, {"A", "B"}, 1},
      {{"start: A opt B", "opt: C", "opt:"}, {"A", "C", "B"}, 1},
      // Two nullables that can each take the token: two trees.
      {{"start: a b", "a: A", "a:", "b: A", "b:"}, {"A"}, 2},
  };
  for (const Case& c : cases) {
    auto t = table(c.rules, {"A", "B", "C", "$END"});
    Recognition r = recognize_names(t, c.input);
    SCOPED_TRACE(c.rules[0] + " on " + std::to_string(c.input.size()) + " tokens");
    ASSERT_EQ(r.root.has_value(), c.trees != 0);
    EXPECT_EQ(r.position, c.input.size());
    EXPECT_EQ(r.position_count, c.input.size());
    if (r.root) {
      EXPECT_EQ(count_derivations(r.forest, *r.root), c.trees);
    }
  }
}

TEST(EarleyRecognizer, ForestsOfEmptyRulesAndSequences) {
  struct Case {
    std::vector<std::string> rules;
    std::vector<std::string> input;
    std::vector<std::string> forest;
  };
  const std::vector<Case> cases = {
      {{"start: A B"}, {"A", "B"}, {"start:0-2 = [r0.1:0-1 'b']", "r0.1:0-1 = [- 'a']"}},
      // The empty completion makes the node; the column item takes it.
      {{"start:"}, {}, {"start:0-0 = [- -]"}},
      // Derived empty only through other non-terminals: held and replayed.
      {{"start: a b", "a:", "b:"},
       {},
       {"start:0-0 = [r0.1:0-0 b:0-0]", "r0.1:0-0 = [- a:0-0]", "b:0-0 = [- -]", "a:0-0 = [- -]"}},
      // The second b advances over the held completion of the first.
      {{"start: b b", "b:"}, {}, {"start:0-0 = [r0.1:0-0 b:0-0]", "r0.1:0-0 = [- b:0-0]", "b:0-0 = [- -]"}},
      // Two empty rules of one non-terminal: one derivation.
      {{"start: a", "a:", "a:"}, {}, {"start:0-0 = [- a:0-0]", "a:0-0 = [- -]"}},
      // a: a | <empty> makes a cycle: the node is its own sub-node.
      {{"start: a", "a: a", "a:"}, {}, {"start:0-0 = [- a:0-0]", "a:0-0 = [- -] [- a:0-0]"}},
      // The same terminal expected by two items: one token node, taken twice.
      // The worklist is last in, first out: y (placed after x) completes
      // first, so its derivation comes first.
      {{"start: x B", "start: y B", "x: A", "y: A"},
       {"A", "B"},
       {"start:0-2 = [r1.1:0-1 'b'] [r0.1:0-1 'b']", "r1.1:0-1 = [- y:0-1]", "r0.1:0-1 = [- x:0-1]", "y:0-1 = [- 'a']",
        "x:0-1 = [- 'a']"}},
  };
  for (const Case& c : cases) {
    auto t = table(c.rules, {"A", "B", "$END"});
    Recognition r = recognize_names(t, c.input);
    SCOPED_TRACE(c.rules[0]);
    ASSERT_TRUE(r.root);
    EXPECT_EQ(render(r, *t, *r.root), c.forest);
    EXPECT_EQ(r.tokens.size(), c.input.size());
  }
}

TEST(EarleyRecognizer, StallsAndEndsReportTheExpectedTerminals) {
  struct Case {
    std::vector<std::string> rules;
    std::vector<std::string> input;
    std::uint64_t position;
    std::optional<std::vector<std::string>> stall;  // absent: the input ended
    std::vector<std::string> end;
    std::string start = "start";
  };
  const std::vector<Case> cases = {
      // Stalls at the first token: first occurrences, in scan order, no repeats.
      {{"start: A B", "start: C", "start: A"}, {"B"}, 0, std::vector<std::string>{"A", "C"}, {}},
      {{"start: A B"}, {"A", "A"}, 1, std::vector<std::string>{"B"}, {}},
      {{"start: A B"}, {"A"}, 1, std::nullopt, {"B"}},
      // A complete parse at the end still lists what could follow.
      {{"start: A", "start: A B"}, {"A"}, 1, std::nullopt, {"B"}},
      // An unknown start name: nothing predicted, nothing expected.
      {{"start: A"}, {"A"}, 0, std::vector<std::string>{}, {}, "nope"},
      {{"start: A"}, {}, 0, std::nullopt, {}, "nope"},
      // A rule naming a terminal the grammar lacks never matches it.
      {{"start: MISSING", "start: A B"}, {"B"}, 0, std::vector<std::string>{"?4294967295", "A"}, {}},
  };
  for (const Case& c : cases) {
    auto t = table(c.rules, {"A", "B", "C", "$END"});
    Recognition r = recognize_names(t, c.input, c.start);
    SCOPED_TRACE(c.rules[0]);
    EXPECT_EQ(r.position, c.position);
    if (c.position < c.input.size() || c.stall) {
      EXPECT_FALSE(r.root);
    }
    ASSERT_EQ(r.stall_expected.has_value(), c.stall.has_value());
    if (c.stall) {
      EXPECT_EQ(names_of(*t, *r.stall_expected), *c.stall);
    }
    EXPECT_EQ(names_of(*t, r.end_expected), c.end);
  }
}

TEST(EarleyRecognizer, TokenNodesByPositionShareTheInputsTokens) {
  auto t = table(kOnesAndTwos, {"A", "B", "C", "$END"});
  EarleyGrammar g = prepare_earley_grammar(t);
  PrelexedTokens copied(tokens(*t, {"A", "A", "A"}));
  PrelexedTokens shared(tokens(*t, {"A", "A", "A"}));
  auto a = recognize(g, copied, "start");
  auto b = recognize(g, shared, "start", TokenRecords::ByPosition);
  ASSERT_TRUE(a && b && a->root && b->root);
  EXPECT_EQ(a->tokens.size(), 3u);
  EXPECT_TRUE(b->tokens.empty());
  // The same forest: token node p is token p either way.
  b->tokens = shared.take_tokens();
  EXPECT_EQ(render(*a, *t, *a->root), render(*b, *t, *b->root));
}

// Dynamic input over a table: `patterns` by terminal name, `ignore` names.
Recognition recognize_text(const std::shared_ptr<const ParseTable>& t,
                           const std::map<std::string, std::string>& patterns, const std::string& text, bool complete,
                           const std::vector<std::string>& ignore = {}) {
  EarleyGrammar g = prepare_earley_grammar(t);
  std::vector<std::uint32_t> ignore_ids;
  for (const std::string& name : ignore) ignore_ids.push_back(terminal_id(*t, name));
  DynamicScanner input(text, matchers(*t, patterns), ignore_ids, complete);
  auto r = recognize(g, input, "start");
  EXPECT_TRUE(r);
  return r ? std::move(*r) : Recognition{};
}

TEST(EarleyRecognizer, DynamicAndDynamicCompleteOnTheSameText) {
  auto t = table({"start: WORD WORD"}, {"WORD", "$END"});
  // Only the longest match: one WORD takes all three characters, and the
  // input ends while the second is expected (the columns in between stay
  // empty while the match is outstanding).
  Recognition longest = recognize_text(t, {{"WORD", "a+"}}, "aaa", false);
  EXPECT_FALSE(longest.root);
  EXPECT_FALSE(longest.stall_expected);
  EXPECT_EQ(longest.position, 3u);
  EXPECT_EQ(names_of(*t, longest.end_expected), std::vector<std::string>{"WORD"});
  // Every prefix: "a" + "aa" and "aa" + "a".
  Recognition every = recognize_text(t, {{"WORD", "a+"}}, "aaa", true);
  ASSERT_TRUE(every.root);
  EXPECT_EQ(count_derivations(every.forest, *every.root), 2u);
  EXPECT_EQ(render(every, *t, *every.root), (std::vector<std::string>{"start:0-3 = [r0.1:0-1 'aa'] [r0.1:0-2 'a']",
                                                                      "r0.1:0-1 = [- 'a']", "r0.1:0-2 = [- 'aa']"}));
}

TEST(EarleyRecognizer, IgnoredTextCarriesItemsWithoutDuplicateDerivations) {
  // The start symbol used recursively and followed by ignored text: the
  // complete start item carried over the text keeps its node, so its
  // completion meets the carried items' derivations instead of adding a
  // second, identical one.
  auto t = table({"start: start X", "start: X"}, {"X", "WS", "$END"});
  const std::map<std::string, std::string> patterns = {{"X", "x"}, {"WS", " "}};
  for (const std::string text : {"x x", "x x ", "xx", " x  x x ", "x x x"}) {
    SCOPED_TRACE(text);
    Recognition r = recognize_text(t, patterns, text, false, {"WS"});
    ASSERT_TRUE(r.root);
    EXPECT_EQ(count_derivations(r.forest, *r.root), 1u);
    EXPECT_EQ(r.position, text.size());
    for (const LexedToken& token : r.tokens) EXPECT_EQ(token.text.view(), "x");
  }
  Recognition r = recognize_text(t, patterns, "x x", false, {"WS"});
  EXPECT_EQ(render(r, *t, *r.root), (std::vector<std::string>{"start:0-3 = [r0.1:0-2 'x']", "r0.1:0-2 = [- start:0-1]",
                                                              "start:0-1 = [- 'x']"}));
}

TEST(EarleyRecognizer, DynamicStallAtTheFirstCharacter) {
  auto t = table(kOnesAndTwos, {"A", "$END"});
  Recognition r = recognize_text(t, {{"A", "a"}}, "baa", false);
  EXPECT_FALSE(r.root);
  EXPECT_EQ(r.position, 0u);
  ASSERT_TRUE(r.stall_expected);
  EXPECT_EQ(names_of(*t, *r.stall_expected), std::vector<std::string>{"A"});
}

TEST(EarleyRecognizer, LongAmbiguousDynamicInputStaysIterativeAndProportional) {
  // A megabyte of "a" under a grammar with Fibonacci-many trees: the forest
  // shares them in seven nodes per character (the token, two x nodes, one
  // partial x, the sequence, its partial extension and the start), and
  // nothing recurses.
  auto t = table(kOnesAndTwos, {"A", "$END"});
  const std::string text(std::size_t{1} << 20, 'a');
  Recognition r = recognize_text(t, {{"A", "a"}}, text, false);
  ASSERT_TRUE(r.root);
  EXPECT_EQ(r.position, text.size());
  EXPECT_EQ(r.tokens.size(), text.size());
  EXPECT_LE(r.forest.size(), 8 * text.size());
  EXPECT_LE(r.forest.packed.size(), 8 * text.size());
  // Every node's derivations: one way to end the first character, then two
  // (one or two characters) for each sequence node past it.
  const ForestNode& root = r.forest.node(*r.root);
  EXPECT_EQ(root.key.end(), text.size());
  EXPECT_EQ(r.forest.children(*r.root).size(), 1u);
  EXPECT_EQ(r.forest.children(r.forest.children(*r.root)[0].right).size(), 2u);
}

}  // namespace
