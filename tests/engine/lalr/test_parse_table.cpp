// What a parse table works out from its rules on first use: the terminals
// that every rule leaves out of the tree, by name and by the rule shapes (a
// rule that keeps all tokens keeps a filtered terminal), and a copy of a
// table that starts without the answers of the original.
#include <gtest/gtest.h>

#include "tests/engine/support/lalr_driver_fakes.h"

using namespace driver_test;

namespace {

// The filtered terminals of a table, by name, in id order.
std::vector<std::string> filtered_names(const ParseTable& t) {
  const auto mask = t.filtered_terminals();
  EXPECT_EQ(mask->size(), t.terminal_count());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < mask->size(); ++i)
    if ((*mask)[i] != 0) out.push_back(t.id_to_token[i]);
  return out;
}

}  // namespace

TEST(ParseTable, FilteredTerminals) {
  struct Case {
    const char* what;
    std::vector<std::string> rules;
    std::vector<std::string> filtered;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing filtered", {"s: A B"}, {}, {}},
      {"filtered in every rule", {"s: LP x RP", "x: A", "x: LP A RP"}, {"LP", "RP"}, {"LP", "RP"}},
      {"kept by a rule that keeps all tokens", {"s: LP x RP", "!x: LP A"}, {"LP", "RP"}, {"RP"}},
      {"$END and unused names never", {"s: A"}, {"A", "$END"}, {"A"}},
  };
  for (const Case& c : cases) {
    auto t = table_of(c.rules, {"s"}, c.filtered);
    EXPECT_EQ(filtered_names(*t), c.want) << c.what;
    EXPECT_EQ(t->filtered_terminals(), t->filtered_terminals()) << c.what << ": computed once";
  }
}

TEST(ParseTable, ATerminalNoRuleMentionsIsNeverFiltered) {
  auto g = lalr_test::grammar({"s: A"}, {"A", "Z", "$END"}, {"A"});
  auto t = lalr_test::build(g, {"s"});
  ASSERT_TRUE(t);
  EXPECT_EQ(filtered_names(*t), std::vector<std::string>{"A"});
}

TEST(ParseTable, ACopyStartsWithoutTheOriginalsAnswers) {
  auto t = table_of({"s: LP A"}, {"s"}, {"LP"});
  EXPECT_EQ(filtered_names(*t), std::vector<std::string>{"LP"});
  ParseTable copy = *t;
  copy.rules[0].shape.entries.insert(copy.rules[0].shape.entries.begin(), ShapeEntry{0, 0, false});
  EXPECT_EQ(filtered_names(copy), std::vector<std::string>{});
  ParseTable assigned;
  EXPECT_EQ(filtered_names(assigned), std::vector<std::string>{});
  assigned = *t;
  EXPECT_EQ(filtered_names(assigned), std::vector<std::string>{"LP"});
  EXPECT_EQ(filtered_names(*t), std::vector<std::string>{"LP"});
}
