// Resolution of pending node positions: sources in order, dependencies
// between metas whatever their arena order, cycles, and folding over a base.
#include <gtest/gtest.h>

#include <map>

#include "engine/tree/pending_spans.h"

using namespace quenvik;

namespace {

// All four positions differ in every part that the tests could confuse, and their offsets rise
// from 0 to 30, so each expected span runs forward.
const TextPos kP1{1, 1, 0}, kP2{2, 1, 10}, kP3{3, 5, 20}, kP4{4, 2, 30};

// The bridge's answers: slot -> (start, end).
using Slots = std::map<std::uint32_t, std::pair<TextPos, TextPos>>;
// The resolver hands ctx back untouched, so it must point to a Slots map whenever this function is
// passed along with it. An unknown slot gives nullopt, which lets the resolver try the next
// source.
std::optional<TextPos> slot_position(void* ctx, std::uint32_t slot, bool is_end) {
  auto& slots = *static_cast<Slots*>(ctx);
  auto it = slots.find(slot);
  if (it == slots.end()) return std::nullopt;
  return is_end ? it->second.second : it->second.first;
}

SpanEnd src(std::vector<SpanSource> s) { return SpanEnd::from_sources(std::move(s)); }
// Leaving base out gives a record with nothing beneath it. The arguments are taken by value and
// moved on, so a meta passed as the base is used up.
NodeMeta pending(SpanEnd s, SpanEnd e, std::optional<NodeMeta> base = std::nullopt) {
  return make_pending_meta(std::move(s), std::move(e), std::move(base));
}

// Both halves must be equal, which is what a pending meta without a base resolves to. A failed
// ASSERT leaves only this helper, so the calling test goes on.
void expect_known(const NodeMeta& m, TextPos s, TextPos e) {
  ASSERT_EQ(m.kind, MetaKind::Known);
  EXPECT_EQ(m.container, Positions::from(s, e));
  EXPECT_EQ(m.node, Positions::from(s, e));
}

}  // namespace

TEST(PendingSpans, SlotFirstThenKnown) {
  for (bool bridge_knows : {true, false}) {
    Slots slots;
    if (bridge_knows) slots[4] = {kP1, kP3};
    std::vector<NodeMeta> metas;
    // Sources are tried in order. When the map has slot 4 the start is kP1; when it doesn't, the
    // slot yields nothing and the known kP2 behind it is used.
    metas.push_back(pending(src({SpanSource::slot(4), SpanSource::known(kP2)}), src({SpanSource::known(kP4)})));
    resolve_pending_spans(metas, &slots, slot_position);
    expect_known(metas[0], bridge_knows ? kP1 : kP2, kP4);
  }
}

TEST(PendingSpans, DependencyResolvedFirstWhateverTheOrder) {
  Slots slots{{7, {kP1, kP2}}};
  std::vector<NodeMeta> metas;
  // Meta 0 depends on an entry that comes after it. A single pass in arena order would find meta 1
  // still pending, so the resolver has to settle the dependency first.
  metas.push_back(pending(src({SpanSource::meta_ref(1)}), src({SpanSource::meta_ref(1)})));  // needs 1
  metas.push_back(pending(src({SpanSource::slot(7)}), src({SpanSource::slot(7)})));
  resolve_pending_spans(metas, &slots, slot_position);
  expect_known(metas[1], kP1, kP2);
  expect_known(metas[0], kP1, kP2);
}

TEST(PendingSpans, CyclePoisonsBoth) {
  std::vector<NodeMeta> metas;
  // Each start waits for the other meta, so neither can be settled. The ends are plain positions,
  // yet the whole meta is poisoned and not just its start.
  metas.push_back(pending(src({SpanSource::meta_ref(1)}), SpanEnd::resolved(kP2)));
  metas.push_back(pending(src({SpanSource::meta_ref(0)}), SpanEnd::resolved(kP2)));
  resolve_pending_spans(metas, nullptr, nullptr);
  EXPECT_EQ(metas[0].kind, MetaKind::Poisoned);
  EXPECT_EQ(metas[1].kind, MetaKind::Poisoned);
}

TEST(PendingSpans, KnownBaseKeepsItsNodeHalf) {
  const Positions inner = Positions::from(kP2, kP3);
  std::vector<NodeMeta> metas;
  // The start resolves, the end yields nothing: the container end stays the base's.
  metas.push_back(pending(src({SpanSource::known(kP1)}), src({SpanSource::slot(9)}), NodeMeta::known(inner, inner)));
  // No callback is passed, so slot(9) simply yields nothing.
  resolve_pending_spans(metas, nullptr, nullptr);
  ASSERT_EQ(metas[0].kind, MetaKind::Known);
  EXPECT_EQ(metas[0].node, inner);
  // The start comes from the new span and the end from the base: kP1 with kP3. The node half stays
  // kP2 to kP3.
  EXPECT_EQ(metas[0].container, Positions::from(kP1, kP3));
}

TEST(PendingSpans, Outcomes) {
  struct Case {
    const char* name;
    NodeMeta meta;
    MetaKind kind;
  };
  std::vector<Case> cases;
  // self_base over an Empty base gives nothing, just like the slot without a callback, and finding
  // nothing is Empty, not Poisoned.
  cases.push_back({"nothing over an Empty base",
                   pending(src({SpanSource::slot(1)}), src({SpanSource::self_base()}), NodeMeta::empty()),
                   MetaKind::Empty});
  // An endpoint with an empty source list counts as nothing as well.
  cases.push_back({"nothing and no base", pending(SpanEnd::resolved(std::nullopt), src({})), MetaKind::Empty});
  // Both endpoints are known here, but a poisoned base still decides the outcome, even when no
  // source refers to it.
  cases.push_back({"poisoned base", pending(SpanEnd::resolved(kP1), SpanEnd::resolved(kP2), NodeMeta::poisoned()),
                   MetaKind::Poisoned});
  cases.push_back({"opaque endpoint", pending(SpanEnd::resolved(kP1), SpanEnd::opaque()), MetaKind::Poisoned});
  cases.push_back({"self base poisoned",
                   pending(src({SpanSource::self_base()}), SpanEnd::resolved(kP2), NodeMeta::poisoned()),
                   MetaKind::Poisoned});
  for (Case& c : cases) {
    std::vector<NodeMeta> metas;
    metas.push_back(std::move(c.meta));
    resolve_pending_spans(metas, nullptr, nullptr);
    EXPECT_EQ(metas[0].kind, c.kind) << c.name;
  }
}

TEST(PendingSpans, OnlyTheStartResolvedLeavesTheEndAbsent) {
  std::vector<NodeMeta> metas;
  metas.push_back(pending(SpanEnd::resolved(kP1), SpanEnd::resolved(std::nullopt)));
  resolve_pending_spans(metas, nullptr, nullptr);
  ASSERT_EQ(metas[0].kind, MetaKind::Known);
  EXPECT_EQ(metas[0].container.start(), kP1);
  // Positions has no optional end, so a missing one is stored as a default TextPos. Code that
  // reads a Known meta has to allow for that.
  EXPECT_EQ(metas[0].container.end(), TextPos{});
}

TEST(PendingSpans, ChainFoldsFromTheInnermostLevel) {
  // Inner level: the node's own span P2..P3 over no base. Outer level: the
  // container's start from its base (SelfBase = the inner result), end P4.
  NodeMeta inner = pending(SpanEnd::resolved(kP2), SpanEnd::resolved(kP3));
  std::vector<NodeMeta> metas;
  // The inner level gives kP2 to kP3 for both halves and then acts as a Known base. The outer
  // level takes its start, kP2, through self_base and sets the end to kP4, changing the container
  // only.
  metas.push_back(pending(src({SpanSource::self_base()}), SpanEnd::resolved(kP4), std::move(inner)));
  resolve_pending_spans(metas, nullptr, nullptr);
  ASSERT_EQ(metas[0].kind, MetaKind::Known);
  EXPECT_EQ(metas[0].node, Positions::from(kP2, kP3));
  EXPECT_EQ(metas[0].container, Positions::from(kP2, kP4));
}

TEST(PendingSpans, MetaRefToAnEmptyMetaGoesOnAndOutsideTheArenaThrows) {
  std::vector<NodeMeta> metas;
  metas.push_back(NodeMeta::empty());
  // The Empty meta 0 has no position to offer, so the search moves on to kP1. Only a missing entry
  // is an error.
  metas.push_back(pending(src({SpanSource::meta_ref(0), SpanSource::known(kP1)}), SpanEnd::resolved(kP2)));
  resolve_pending_spans(metas, nullptr, nullptr);
  expect_known(metas[1], kP1, kP2);
  // Meta 1 is already Known after the first call, so this new meta is the one left to resolve, and
  // its index 99 lies outside an arena of three.
  metas.push_back(pending(src({SpanSource::meta_ref(99)}), SpanEnd::resolved(kP2)));
  EXPECT_THROW(resolve_pending_spans(metas, nullptr, nullptr), InternalError);
}

TEST(PendingSpans, LongDependencyChainNeedsNoRecursion) {
  constexpr std::uint32_t kN = 100000;
  std::vector<NodeMeta> metas;
  // Metas 0 to 99998 each refer to the next one, and only the last has positions of its own.
  // Resolving meta 0 leads through the whole arena before anything is settled, which recursion
  // might not survive.
  for (std::uint32_t i = 0; i + 1 < kN; ++i)
    metas.push_back(pending(src({SpanSource::meta_ref(i + 1)}), src({SpanSource::meta_ref(i + 1)})));
  metas.push_back(pending(SpanEnd::resolved(kP1), SpanEnd::resolved(kP2)));
  resolve_pending_spans(metas, nullptr, nullptr);
  expect_known(metas[0], kP1, kP2);
}
