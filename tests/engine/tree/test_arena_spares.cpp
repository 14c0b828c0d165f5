// Spare storage of big arenas: a freed result's big vectors are kept (their
// elements destroyed) and handed to the next arena that grows as far, with
// its elements moved in order; small storage and too small spares are never
// used; of two spares the larger stays; and a parse over a big text reuses
// the storage of the result freed before it.
#include <gtest/gtest.h>

#include "engine/lalr/run.h"
#include "engine/lex/lexer.h"
#include "engine/tree/model.h"
#include "tests/engine/fixtures/json_grammar.h"

using namespace quenvik;

namespace {

// Elements whose storage is big enough to be kept (8 MiB of TreeValues).
constexpr std::size_t kBig = (std::size_t{8} << 20) / sizeof(TreeValue) + 1;

// An arena whose node vector has room for `capacity` values and holds a few.
TreeArena arena_with_nodes(std::size_t capacity) {
  TreeArena a;
  a.nodes.reserve(capacity);
  a.nodes.push_back(TreeValue::token(7));
  std::vector<TreeValue> spliced;
  spliced.push_back(TreeValue::token(8));
  a.nodes.push_back(TreeValue::splice(std::move(spliced)));
  return a;
}

}  // namespace

TEST(ArenaSpares, AFreedArenaLendsItsStorageToTheNextThatGrowsAsFar) {
  release_spare_storage();
  const TreeValue* storage = nullptr;
  {
    TreeArena a = arena_with_nodes(kBig);
    storage = a.nodes.data();
  }
  std::vector<TreeValue> v;
  v.push_back(TreeValue::token(1));
  v.push_back(TreeValue::tree(2, 0, 1));
  EXPECT_FALSE(reserve_from_spare(v, kBig + 1)) << "the spare is too small";
  EXPECT_EQ(v.size(), 2u);
  ASSERT_TRUE(reserve_from_spare(v, kBig));
  EXPECT_EQ(v.data(), storage);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].token_index(), 1u);
  EXPECT_EQ(v[1].tree().data_id, 2u);
  EXPECT_FALSE(reserve_from_spare(v, kBig)) << "the spare was taken";
}

TEST(ArenaSpares, SmallStorageIsNeverKeptAndTheLargerSpareStays) {
  release_spare_storage();
  {
    TreeArena small = arena_with_nodes(kBig / 2);
  }
  std::vector<TreeValue> v;
  EXPECT_FALSE(reserve_from_spare(v, 1));
  EXPECT_FALSE(reserve_from_spare(v, kBig / 4)) << "small requests never take a spare";
  const TreeValue* larger = nullptr;
  {
    TreeArena a = arena_with_nodes(2 * kBig);
    TreeArena b = arena_with_nodes(kBig);
    larger = a.nodes.data();
  }
  ASSERT_TRUE(reserve_from_spare(v, kBig));
  EXPECT_EQ(v.data(), larger);
  EXPECT_GE(v.capacity(), 2 * kBig);
  release_spare_storage();
}

TEST(ArenaSpares, ABigParseReusesTheStorageOfTheResultFreedBeforeIt) {
  const auto& terminals = qvfixture::json_terminals();
  qvfixture::RuleTable rules = qvfixture::rule_table(terminals, {}, qvfixture::json_rule_lines());
  LexerConf conf;
  conf.terminals = terminals;
  conf.ignore = {"WS"};
  auto lexer = build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Full{false}});
  ASSERT_TRUE(lexer);
  const std::string text = qvfixture::json_text(std::size_t{3} << 20);
  LalrRunConfig config;
  config.source.value = TokenSource::Basic{*lexer};
  config.tables = std::make_shared<const ParseTable>(std::move(rules.table));
  config.text = text;
  config.start = "value";
  release_spare_storage();
  auto first = run_lalr_parse(config, nullptr);
  ASSERT_TRUE(first);
  ASSERT_GE(first->nodes.capacity() * sizeof(TreeValue), std::size_t{8} << 20);
  const TreeValue* nodes = first->nodes.data();
  const std::size_t count = first->nodes.size();
  first = std::unexpected(ParseError::callback(""));
  auto second = run_lalr_parse(config, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->nodes.data(), nodes);
  EXPECT_EQ(second->nodes.size(), count);
  release_spare_storage();
}
