// Building the packed forest: interning per position, children kept in
// first-addition order without duplicates (through the linear scan and,
// past it, the hash set), sealing, and the refusal of keys outside the open
// position.
#include <gtest/gtest.h>

#include "engine/earley/forest.h"

namespace {

using namespace quenvik;

// Reduces children to their left and right ids, leaving out rule and priority, so a test can
// compare order and content with one list and check the rest separately.
std::vector<std::pair<std::uint32_t, std::uint32_t>> sides(std::span<const PackedChild> children) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const PackedChild& c : children) out.emplace_back(c.left, c.right);
  return out;
}

TEST(ForestBuilder, ChildrenKeepFirstAdditionOrderWithoutDuplicates) {
  ForestBuilder b(4);
  // Both keys end at 0, the position open at the start. Interning an equal key again returns the
  // first id, as checked below.
  const std::uint32_t many = b.intern(ForestNodeKey::symbol(0, 0, 0));
  const std::uint32_t few = b.intern(ForestNodeKey::intermediate(3, 1, 0, 0));
  EXPECT_EQ(b.intern(ForestNodeKey::symbol(0, 0, 0)), many);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  // Twenty distinct derivations, each offered three times (the later offers
  // with another rule), interleaved with another node's.
  for (std::uint32_t round = 0; round < 3; ++round) {
    for (std::uint32_t k = 0; k < 20; ++k) {
      // Child k is the pair (k, 100 + k), so the last is (19, 119); k = 0 has no left side. The
      // round serves as the rule, which shows whose offer was kept.
      b.add_child(many, k == 0 ? kNoNode : k, 100 + k, round);
      if (round == 0) expected.emplace_back(k == 0 ? kNoNode : k, 100 + k);
    }
    b.add_child(few, kNoNode, kNoNode, 7);
  }
  b.close_position(1);
  Forest f = b.finish();
  EXPECT_EQ(sides(f.children(many)), expected);
  // Rule 0 came with the first round, so a repeated pair leaves the stored rule untouched.
  for (const PackedChild& c : f.children(many)) EXPECT_EQ(c.rule, 0u);
  ASSERT_EQ(f.children(few).size(), 1u);
  EXPECT_TRUE(f.children(few)[0].is_empty());
  EXPECT_EQ(f.children(few)[0].priority, kNoPriority);
}

TEST(ForestBuilder, PositionsSealNodesAndIndexOnlyTheOpenOnes) {
  ForestBuilder b(0);
  const std::uint32_t a = b.intern(ForestNodeKey::symbol(1, 0, 0));
  b.add_child(a, kNoNode, kNoNode, 0);
  const std::uint32_t t = b.add_token_node(0, 5);
  // Position 1 is now the open one: keys ending at 0 are refused, while the same symbol and start
  // ending at 1 makes a new node.
  b.close_position(1);
  // Sealed: readable, no longer open.
  EXPECT_EQ(b.sealed_children(a).size(), 1u);
  EXPECT_EQ(b.sealed_children(t).size(), 0u);
  EXPECT_THROW(b.add_child(a, kNoNode, t, 0), InternalError);
  EXPECT_THROW(b.intern(ForestNodeKey::symbol(1, 0, 0)), InternalError);
  const std::uint32_t c = b.intern(ForestNodeKey::symbol(1, 0, 1));
  EXPECT_NE(c, a);
  // A new node may have sealed nodes as its children; sealing stops changes to a node, not
  // references to it.
  b.add_child(c, a, t, 0);
  // Position 1 was not closed first, yet the children of c can be read from the finished forest.
  Forest f = b.finish();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f.node(t).priority, 5);
  EXPECT_TRUE(f.node(t).key.is_token());
  EXPECT_EQ(sides(f.children(c)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{a, t}}));
  EXPECT_THROW(f.children(3), InternalError);
}

TEST(ForestNodeKey, FieldsByKind) {
  const ForestNodeKey s = ForestNodeKey::symbol(7, 2, 9);
  const ForestNodeKey i = ForestNodeKey::intermediate(7, 3, 2, 9);
  const ForestNodeKey t = ForestNodeKey::token(7);
  EXPECT_EQ(s.kind(), ForestNodeKind::Symbol);
  EXPECT_EQ(i.kind(), ForestNodeKind::Intermediate);
  EXPECT_EQ(t.kind(), ForestNodeKind::Token);
  EXPECT_EQ(s.first(), 7u);
  EXPECT_EQ(i.first(), 7u);
  EXPECT_EQ(t.first(), 7u);
  EXPECT_EQ(s.start(), 2u);
  EXPECT_EQ(s.end(), 9u);
  EXPECT_EQ(i.dot(), 3u);
  EXPECT_EQ(i.start(), 2u);
  EXPECT_EQ(i.end(), 9u);
  // These two share first field, start and end, so kind and dot must count in equality.
  EXPECT_FALSE(s == i);
  EXPECT_TRUE(s == ForestNodeKey::symbol(7, 2, 9));
  EXPECT_THROW(ForestNodeKey::token(kForestFieldLimit), InternalError);
}

}  // namespace
