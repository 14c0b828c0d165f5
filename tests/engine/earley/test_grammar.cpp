// Preparing a table for the Earley recognizer: symbol ids (unknown names
// included), the breadth-first prediction closures, and the item numbering.
#include <gtest/gtest.h>

#include <set>

#include "tests/engine/fixtures/earley_test_grammar.h"

namespace {

using namespace earley_test;

TEST(EarleyGrammar, SymbolsAndPredictionClosures) {
  // Rules 0..6. Only first symbols are followed: c after the nullable b is
  // not part of a's closure.
  auto t = table({"a: b c", "a: A", "b: d", "b:", "c: C", "d: d D", "d: MISSING"}, {"A", "C", "D", "$END"});
  EarleyGrammar g = prepare_earley_grammar(t);
  ASSERT_EQ(g.nonterminal_count(), 4u);  // a b c d
  ASSERT_EQ(g.rule_count(), 7u);
  EXPECT_EQ(g.nonterminal_ids.at("d"), 3u);

  const auto symbols = [&](std::uint32_t r) {
    std::vector<EarleySymbol> s(g.rule_symbols(r).begin(), g.rule_symbols(r).end());
    return s;
  };
  EXPECT_EQ(symbols(0), (std::vector<EarleySymbol>{{kNonterminalSymbol, 1}, {kNonterminalSymbol, 2}}));
  EXPECT_EQ(symbols(1), (std::vector<EarleySymbol>{{kTerminalSymbol, 0}}));
  EXPECT_TRUE(symbols(3).empty());
  EXPECT_EQ(symbols(6), (std::vector<EarleySymbol>{{kTerminalSymbol, kUnknownSymbolId}}));

  const auto rules_of = [&](std::uint32_t nt) {
    return std::vector<std::uint32_t>(g.predicted_rules(nt).begin(), g.predicted_rules(nt).end());
  };
  const auto nts_of = [&](std::uint32_t nt) {
    return std::set<std::uint32_t>(g.predicted_nonterminals(nt).begin(), g.predicted_nonterminals(nt).end());
  };
  EXPECT_EQ(rules_of(0), (std::vector<std::uint32_t>{0, 1, 2, 3, 5, 6}));
  EXPECT_EQ(nts_of(0), (std::set<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(rules_of(3), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(nts_of(3), (std::set<std::uint32_t>{3}));
  EXPECT_EQ(rules_of(2), (std::vector<std::uint32_t>{4}));

  // Items: each rule's dots in turn; the last one is complete.
  EXPECT_EQ(g.next_symbol(g.item_index(0, 1)), (EarleySymbol{kNonterminalSymbol, 2}));
  EXPECT_EQ(g.next_symbol(g.item_index(0, 2)).kind, kItemComplete);
  EXPECT_EQ(g.next_symbol(g.item_index(3, 0)).kind, kItemComplete);
  EXPECT_EQ(g.item_index(1, 0), 3u);
  EXPECT_THROW(g.item_index(0, 3), InternalError);
  EXPECT_THROW(g.rule_symbols(7), InternalError);
}

TEST(EarleyGrammar, LaterNamesWinAndBadOriginsAreInternal) {
  auto t = std::make_shared<ParseTable>(*table({"x: A"}, {"A", "A", "$END"}));
  t->nonterm_names = {"x", "x"};
  t->rules[0].origin_id = 1;
  EarleyGrammar g = prepare_earley_grammar(t);
  EXPECT_EQ(g.nonterminal_ids.at("x"), 1u);
  EXPECT_EQ(g.rule_symbols(0)[0].id, 1u);  // the later "A"
  t->rules[0].origin_id = 2;
  EXPECT_THROW(prepare_earley_grammar(t), InternalError);
}

}  // namespace
