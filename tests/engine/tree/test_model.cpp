// Parse values and node positions: what a child contributes to its parent's
// span, how a reduction's span lands on the value it produced, deep copies,
// and release of deeply nested values without recursion.
#include <gtest/gtest.h>

#include "engine/tree/debug_forms.h"
#include "engine/tree/model.h"

using namespace quenvik;

namespace {

// Sets just the six position fields, so every other member of the token keeps its default;
// child_span is expected to judge a token by these alone.
LexedToken tok(Positions p) {
  LexedToken t;
  t.line = p.line;
  t.column = p.column;
  t.start_pos = p.start_pos;
  t.end_line = p.end_line;
  t.end_column = p.end_column;
  t.end_pos = p.end_pos;
  return t;
}

// The two spans differ in five of their six numbers and share only the second, so a test that
// expects one and gets the other fails on the comparison.
const Positions kA{1, 1, 0, 1, 4, 3};
const Positions kB{2, 1, 10, 2, 5, 14};
// Takes its argument by value, so the shared constant stays whole. Blanking one field out of six
// is enough for the tests below to treat the position as incomplete.
Positions with_absent_end(Positions p) {
  p.end_column = kAbsentPos;
  return p;
}

// Adds nothing to ForeignObject. The tests use its address and its shared_ptr count, which show
// who still holds a reference.
class FakeHost : public ForeignObject {};

}  // namespace

TEST(ChildSpan, ByVariant) {
  // The cases below pick these by index: token 0 has all its positions, token 1 lacks its end
  // column.
  std::vector<LexedToken> tokens{tok(kA), tok(with_absent_end(kA))};
  std::vector<NodeMeta> metas;
  metas.push_back(NodeMeta::empty());                                                      // 0
  metas.push_back(NodeMeta::poisoned());                                                   // 1
  metas.push_back(make_pending_meta(SpanEnd::opaque(), SpanEnd::opaque(), std::nullopt));  // 2
  // The node half is kA and the container half kB. Were they equal, the case could not tell which
  // half child_span hands to the parent.
  metas.push_back(NodeMeta::known(kA, kB));                                                // 3
  // The node half is complete here, so the Opaque result expected below can come only from the gap
  // in the container.
  metas.push_back(NodeMeta::known(kA, with_absent_end(kB)));                               // 4
  using K = ChildSpan::Kind;
  struct Case {
    const char* name;
    TreeValue value;
    K kind;
    Positions positions;
  };
  // The optional fourth argument of tree() is an index into metas, and leaving it out means the
  // tree has no meta. An incomplete token counts as Empty, contributing nothing, while an
  // incomplete container counts as Opaque, meaning that there is a span but it can't be stated. A
  // value without children or positions, such as none or a splice without a span, is Empty too,
  // and foreign objects and handles are Opaque.
  Case cases[] = {
      {"complete token", TreeValue::token(0), K::Known, kA},
      {"token with an absent position", TreeValue::token(1), K::Empty, {}},
      {"tree without meta", TreeValue::tree(0, 0, 0), K::Empty, {}},
      {"empty meta", TreeValue::tree(0, 0, 0, 0), K::Empty, {}},
      {"poisoned meta", TreeValue::tree(0, 0, 0, 1), K::Opaque, {}},
      {"pending meta", TreeValue::tree(0, 0, 0, 2), K::Opaque, {}},
      {"known meta shows its container", TreeValue::tree(0, 0, 0, 3), K::Known, kB},
      {"known meta with an absent container position", TreeValue::tree(0, 0, 0, 4), K::Opaque, {}},
      {"splice without span", TreeValue::splice({}), K::Empty, {}},
      {"splice with span", TreeValue::splice({}, ValueSpan::of_span({kB.start(), kB.end()})), K::Known, kB},
      {"splice poisoned", TreeValue::splice({}, ValueSpan::poisoned()), K::Opaque, {}},
      {"splice pending", TreeValue::splice({}, ValueSpan::of_pending({})), K::Opaque, {}},
      {"none", TreeValue::none(), K::Empty, {}},
      {"foreign", TreeValue::foreign(std::make_shared<FakeHost>()), K::Opaque, {}},
      {"handle", TreeValue::handle(3), K::Opaque, {}},
  };
  for (const Case& c : cases) {
    ChildSpan s = child_span(c.value, tokens, metas);
    EXPECT_EQ(s.kind, c.kind) << c.name;
    // Positions carry meaning only for a Known span, so the {} in the other rows is a filler and
    // is not compared.
    if (c.kind == K::Known) {
      EXPECT_EQ(s.positions, c.positions) << c.name;
    }
  }
}

TEST(ChildSpan, IndexOutsideItsArenaIsAnInternalError) {
  std::vector<LexedToken> tokens;
  std::vector<NodeMeta> metas;
  // With empty arenas even index 0 is out of range. The lookup has to be checked and throw, since
  // a plain operator[] on the vector would be undefined behaviour.
  EXPECT_THROW(child_span(TreeValue::token(0), tokens, metas), InternalError);
  EXPECT_THROW(child_span(TreeValue::tree(0, 0, 0, 5), tokens, metas), InternalError);
  // merge_child_meta writes to the value it is given, so it needs a named variable instead of a
  // temporary.
  TreeValue t = TreeValue::tree(0, 0, 0, 5);
  EXPECT_THROW(merge_child_meta(t, kA, false, metas), InternalError);
}

TEST(MergeChildMeta, OnTrees) {
  using MK = MetaKind;
  struct Case {
    const char* name;
    std::optional<NodeMeta> before;  // none: the tree has no meta yet
    std::optional<Positions> span;
    bool poison;
    MK kind;
    Positions node, container;
  };
  std::vector<Case> cases;
  // A tree without a meta gets one in any case: Known when there is a span, Empty when there is
  // nothing, Poisoned when poison is set.
  cases.push_back({"no meta, span", std::nullopt, kA, false, MK::Known, kA, kA});
  cases.push_back({"no meta, nothing", std::nullopt, std::nullopt, false, MK::Empty, {}, {}});
  cases.push_back({"no meta, poison", std::nullopt, std::nullopt, true, MK::Poisoned, {}, {}});
  // On a tree poison beats both the span given with it and the positions already there. The splice
  // tests below expect the opposite order.
  cases.push_back({"known, poison", NodeMeta::known(kA, kA), kB, true, MK::Poisoned, {}, {}});
  cases.push_back({"empty, span", NodeMeta::empty(), kB, false, MK::Known, kB, kB});
  cases.push_back({"empty, nothing", NodeMeta::empty(), std::nullopt, false, MK::Empty, {}, {}});
  // Poison is final for a tree: a good span that arrives later doesn't bring the positions back.
  cases.push_back({"poisoned stays", NodeMeta::poisoned(), kB, false, MK::Poisoned, {}, {}});
  // The node half describes the tree itself and stays kA; the container half takes the new span
  // kB. That container is what child_span later shows to the next parent up.
  cases.push_back({"known: only the container changes", NodeMeta::known(kA, kA), kB, false, MK::Known, kA, kB});
  cases.push_back({"known, nothing: unchanged", NodeMeta::known(kA, kA), std::nullopt, false, MK::Known, kA, kA});
  // The loop variable is not const because the earlier meta is moved out of its case.
  for (Case& c : cases) {
    std::vector<NodeMeta> metas;
    TreeValue v = TreeValue::tree(1, 0, 0);
    if (c.before) {
      metas.push_back(std::move(*c.before));
      v.tree().meta = 0;
    }
    merge_child_meta(v, c.span, c.poison, metas);
    // One meta is right on both paths: a tree that had none gets one appended at index 0, and a
    // tree that had one is updated in place, so no second entry may appear.
    ASSERT_EQ(metas.size(), 1u) << c.name;
    EXPECT_EQ(v.tree().meta, 0u) << c.name;
    EXPECT_EQ(metas[0].kind, c.kind) << c.name;
    if (c.kind == MK::Known) {
      EXPECT_EQ(metas[0].node, c.node) << c.name;
      EXPECT_EQ(metas[0].container, c.container) << c.name;
    }
  }
}

// A Known meta whose container lacks a position can't simply take the new span. The span becomes a
// pending record instead, and the old meta is kept whole as its base, to be folded in when the
// pending spans are resolved.
TEST(MergeChildMeta, IncompleteOrPendingMetaBecomesAPendingChain) {
  std::vector<NodeMeta> metas;
  metas.push_back(NodeMeta::known(kA, with_absent_end(kA)));
  TreeValue v = TreeValue::tree(1, 0, 0, 0);
  merge_child_meta(v, kB, false, metas);
  ASSERT_EQ(metas[0].kind, MetaKind::Pending);
  // This reference is read only before the second merge, which puts a new record into metas[0].
  const PendingMeta& outer = *metas[0].pending;
  EXPECT_EQ(outer.span.start, SpanEnd::resolved(kB.start()));
  EXPECT_EQ(outer.span.end, SpanEnd::resolved(kB.end()));
  ASSERT_TRUE(outer.base);
  EXPECT_EQ(outer.base->kind, MetaKind::Known);
  // A second span wraps the pending meta once more: a chain of two records.
  merge_child_meta(v, std::nullopt, false, metas);
  ASSERT_EQ(metas[0].kind, MetaKind::Pending);
  // Even a merge that brings no span adds a level once the meta is pending. Its endpoints are
  // resolved to nothing, which leaves the choice to the base beneath.
  EXPECT_EQ(metas[0].pending->span.start, SpanEnd::resolved(std::nullopt));
  ASSERT_TRUE(metas[0].pending->base);
  EXPECT_EQ(metas[0].pending->base->kind, MetaKind::Pending);
  // From the outside in, the chain reads: nothing, then kB, then the original Known meta.
  EXPECT_EQ(metas[0].pending->base->pending->base->kind, MetaKind::Known);
}

// A splice keeps its span inside the value, not in the metas arena, and a new span simply
// overwrites the old one. Poison is therefore not final here, as it is on a tree.
TEST(MergeChildMeta, OnSplicesAndOtherValues) {
  std::vector<NodeMeta> metas;
  TreeValue s = TreeValue::splice({}, ValueSpan::poisoned());
  merge_child_meta(s, kA, false, metas);
  ASSERT_TRUE(s.splice().span);
  EXPECT_EQ(s.splice().span->kind, ValueSpan::Kind::Span);
  EXPECT_EQ(s.splice().span->span, (Span{kA.start(), kA.end()}));
  merge_child_meta(s, std::nullopt, true, metas);
  EXPECT_EQ(s.splice().span->kind, ValueSpan::Kind::Poisoned);
  merge_child_meta(s, std::nullopt, false, metas);  // nothing and no poison removes the span
  EXPECT_FALSE(s.splice().span);
  // A token has no place for a merged span, so both the span and the poison are dropped without an
  // error and without a new meta.
  TreeValue t = TreeValue::token(0);
  merge_child_meta(t, kA, true, metas);
  EXPECT_TRUE(metas.empty());
  EXPECT_TRUE(t.is(TreeValueKind::Token));
}

// A span replaces whatever the splice had before, pending source lists included.
TEST(MergeChildMeta, SpanReplacesASplicesPendingSpanWhole) {
  // The arena is empty, so the meta_ref(2) below names no entry. The merge must discard that
  // source without looking it up, or it would fail.
  std::vector<NodeMeta> metas;
  TreeValue s = TreeValue::splice({}, ValueSpan::of_pending({SpanEnd::from_sources({SpanSource::slot(1)}),
                                                             SpanEnd::from_sources({SpanSource::meta_ref(2)})}));
  merge_child_meta(s, kB, true, metas);  // on a splice a span wins over poison
  ASSERT_TRUE(s.splice().span);
  EXPECT_EQ(*s.splice().span, ValueSpan::of_span({kB.start(), kB.end()}));
  merge_child_meta(s, kA, false, metas);
  EXPECT_EQ(*s.splice().span, ValueSpan::of_span({kA.start(), kA.end()}));
  EXPECT_TRUE(metas.empty());
}

// The three trees share one arena and each merge appends a meta to it, so the tests reach it
// through the tree's own index instead of a fixed number.
TEST(MergeChildSpan, ByEndpoints) {
  std::vector<NodeMeta> metas;
  // An opaque endpoint poisons.
  TreeValue a = TreeValue::tree(0, 0, 0);
  // One opaque endpoint is enough, even though the other is a real position.
  merge_child_span(a, {SpanEnd::opaque(), SpanEnd::resolved(kA.end())}, metas);
  EXPECT_EQ(metas[a.tree().meta].kind, MetaKind::Poisoned);
  // Two resolved endpoints act as plain positions.
  TreeValue b = TreeValue::tree(0, 0, 0);
  merge_child_span(b, {SpanEnd::resolved(kA.start()), SpanEnd::resolved(kA.end())}, metas);
  EXPECT_EQ(metas[b.tree().meta].kind, MetaKind::Known);
  EXPECT_EQ(metas[b.tree().meta].container, kA);
  // One resolved to nothing: no positions, no poison.
  TreeValue c = TreeValue::tree(0, 0, 0);
  // Half a span is not used: the known end is dropped and the tree gets an Empty meta, the same as
  // when no span was given.
  merge_child_span(c, {SpanEnd::resolved(std::nullopt), SpanEnd::resolved(kA.end())}, metas);
  EXPECT_EQ(metas[c.tree().meta].kind, MetaKind::Empty);
  // Sources on a splice: the span becomes pending.
  TreeValue s = TreeValue::splice({});
  // The end is already settled as nothing, yet the slot source at the start can't be answered now,
  // so the span as a whole has to wait. The splice stores both endpoints as given.
  PendingSpan ps{SpanEnd::from_sources({SpanSource::slot(4)}), SpanEnd::resolved(std::nullopt)};
  merge_child_span(s, ps, metas);
  ASSERT_TRUE(s.splice().span);
  EXPECT_EQ(s.splice().span->kind, ValueSpan::Kind::Pending);
  EXPECT_EQ(s.splice().span->pending, ps);
}

// The pending record is written into the tree's own arena entry. A source that names this entry
// would then point at the record holding it, which is a cycle, so it is rewritten as self_base and
// the earlier meta moves into the base, where self_base finds it.
TEST(MergeChildSpan, OwnMetaRefBecomesSelfBaseAndTheOldMetaTheBase) {
  std::vector<NodeMeta> metas;
  metas.push_back(NodeMeta::empty());        // 0: another node
  metas.push_back(NodeMeta::known(kA, kA));  // 1: this node's
  TreeValue v = TreeValue::tree(0, 0, 0, 1);
  merge_child_span(v,
                   {SpanEnd::from_sources({SpanSource::meta_ref(0), SpanSource::meta_ref(1)}),
                    SpanEnd::from_sources({SpanSource::meta_ref(1)})},
                   metas);
  ASSERT_EQ(metas[1].kind, MetaKind::Pending);
  const PendingMeta& pm = *metas[1].pending;
  // References to other nodes stay and the order of the sources is kept: {meta 0, meta 1} turns
  // into {meta 0, self base}, because this tree's meta is number 1.
  EXPECT_EQ(pm.span.start.sources, (std::vector{SpanSource::meta_ref(0), SpanSource::self_base()}));
  EXPECT_EQ(pm.span.end.sources, (std::vector{SpanSource::self_base()}));
  ASSERT_TRUE(pm.base);
  EXPECT_EQ(pm.base->container, kA);
  // An Empty meta is replaced without a base; a Poisoned one stays.
  metas.push_back(NodeMeta::empty());
  metas.push_back(NodeMeta::poisoned());
  // Tree e uses meta 2 and tree p meta 3, the two entries just appended.
  TreeValue e = TreeValue::tree(0, 0, 0, 2), p = TreeValue::tree(0, 0, 0, 3);
  PendingSpan ps{SpanEnd::from_sources({SpanSource::slot(1)}), SpanEnd::resolved(std::nullopt)};
  merge_child_span(e, ps, metas);
  merge_child_span(p, ps, metas);
  ASSERT_EQ(metas[2].kind, MetaKind::Pending);
  // An Empty meta has no positions to fall back on, so nothing is lost by leaving the base out.
  EXPECT_FALSE(metas[2].pending->base);
  EXPECT_EQ(metas[3].kind, MetaKind::Poisoned);
}

// Splices must be duplicated all the way down, while a foreign object is shared by raising its
// reference count.
TEST(Clone, DeepCopiesSplicesAndSharesForeignObjects) {
  auto host = std::make_shared<FakeHost>();
  std::vector<TreeValue> inner;
  inner.push_back(TreeValue::foreign(host));
  inner.push_back(TreeValue::handle(kHandleSpliceFlag | 2));
  std::vector<TreeValue> outer;
  outer.push_back(TreeValue::token(1));
  outer.push_back(TreeValue::splice(
      std::move(inner), ValueSpan::of_pending({SpanEnd::from_sources({SpanSource::slot(2)}), SpanEnd::opaque()})));
  TreeValue v = TreeValue::splice(std::move(outer), ValueSpan::of_span({kA.start(), kA.end()}));
  TreeValue copy = clone_tree_value(v);
  EXPECT_EQ(debug_string(copy), debug_string(v));
  // Equal text alone would also hold if both values shared one splice, so the addresses are
  // compared as well.
  EXPECT_NE(&copy.splice(), &v.splice());
  // The three holders are the local pointer, the foreign value deep inside v, and its counterpart
  // in copy.
  EXPECT_EQ(host.use_count(), 3);
  // The slice form takes a pointer and a count. Cloning the two children goes down into the nested
  // splice, which adds the fourth reference.
  auto slice = clone_tree_value_slice(v.splice().children.data(), 2);
  EXPECT_EQ(host.use_count(), 4);
  ASSERT_EQ(slice.size(), 2u);
  EXPECT_EQ(debug_string(slice[1]), debug_string(v.splice().children[1]));
}

// No arena is passed to the clone, so meta_ref(3) must be copied as it stands and not resolved.
TEST(Clone, NodeMetaCopiesThePendingChain) {
  NodeMeta m = make_pending_meta(
      SpanEnd::from_sources({SpanSource::meta_ref(3)}), SpanEnd::opaque(),
      make_pending_meta(SpanEnd::resolved(kA.start()), SpanEnd::resolved(std::nullopt), NodeMeta::known(kA, kB)));
  NodeMeta c = clone_node_meta(m);
  ASSERT_EQ(c.kind, MetaKind::Pending);
  // Each level must own a record of its own. The checks then walk the whole chain, down to the
  // Known meta whose node and container halves differ so that a swap would show.
  EXPECT_NE(c.pending.get(), m.pending.get());
  EXPECT_EQ(c.pending->span, m.pending->span);
  ASSERT_EQ(c.pending->base->kind, MetaKind::Pending);
  EXPECT_EQ(c.pending->base->pending->span, m.pending->base->pending->span);
  EXPECT_EQ(c.pending->base->pending->base->node, kA);
  EXPECT_EQ(c.pending->base->pending->base->container, kB);
}

TEST(Release, DeepNestingNeedsNoRecursion) {
  // Recursive clone or release code would need at least one stack frame per level, and at this
  // depth it could exhaust an ordinary stack.
  constexpr int kDepth = 200000;
  TreeValue v = TreeValue::token(0);
  for (int i = 0; i < kDepth; ++i) {
    std::vector<TreeValue> c;
    // v is moved into the vector first and then assigned the splice around it, so each pass adds
    // one level and the token ends up inside 200000 splices.
    c.push_back(std::move(v));
    v = TreeValue::splice(std::move(c));
  }
  TreeValue copy = clone_tree_value(v);
  EXPECT_TRUE(copy.is(TreeValueKind::Splice));
  NodeMeta m = NodeMeta::known(kA, kA);
  // The same depth again, built through the base links of the pending metas instead of through
  // children.
  for (int i = 0; i < kDepth; ++i)
    m = make_pending_meta(SpanEnd::resolved(std::nullopt), SpanEnd::resolved(std::nullopt), std::move(m));
  // The clone has to walk the chain in a loop as well, not just the release.
  NodeMeta mc = clone_node_meta(m);
  EXPECT_EQ(mc.kind, MetaKind::Pending);
  // Leaving the scope releases all four structures.
}

// Splicing moves a splice's children out and then drops the splice; children
// that were splices themselves are left moved-from and must release quietly.
TEST(Release, SpliceWithMovedOutNestedSplices) {
  std::vector<TreeValue> inner;
  inner.push_back(TreeValue::token(1));
  std::vector<TreeValue> kids;
  kids.push_back(TreeValue::splice(std::move(inner)));
  kids.push_back(TreeValue::token(2));
  std::vector<TreeValue> out;
  {
    // outer has a scope of its own, so the emptied splice is released before the checks below read
    // the children from out.
    TreeValue outer = TreeValue::splice(std::move(kids));
    extend_tree_values(out, outer.splice().children.begin(), outer.splice().children.end());
  }
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[0].is(TreeValueKind::Splice));
  // at() checks the index, so a nested child lost on the way shows up as an exception instead of
  // undefined behaviour.
  EXPECT_EQ(out[0].splice().children.at(0).token_index(), 1u);
  EXPECT_EQ(out[1].token_index(), 2u);
}

namespace {

// One value of every kind, each with a payload of its own; the Foreign ones
// share `host`.
std::vector<TreeValue> one_of_each_kind(const std::shared_ptr<FakeHost>& host) {
  // This splice ends up two levels down, at values[3].children[0], with the foreign value as its
  // child 1. AssignFromInsideItsOwnSplice follows that path, so changing the layout changes that
  // test.
  std::vector<TreeValue> nested;
  nested.push_back(TreeValue::token(7));
  nested.push_back(TreeValue::foreign(host));
  std::vector<TreeValue> kids;
  kids.push_back(TreeValue::splice(std::move(nested), ValueSpan::poisoned()));
  kids.push_back(TreeValue::handle(5));
  // The order below must match kEveryKind and the numbers of the kinds, as the tests use the index
  // as the kind: 3 is the Splice and 4 the Foreign. The result holds two references to host, one
  // directly at index 4 and one inside the splice at index 3, so a caller with a single pointer of
  // its own sees a count of 3.
  std::vector<TreeValue> out;
  out.push_back(TreeValue::token(3));
  out.push_back(TreeValue::tree(4, 10, 2, 9));
  out.push_back(TreeValue::none());
  out.push_back(TreeValue::splice(std::move(kids), ValueSpan::of_span({kA.start(), kA.end()})));
  out.push_back(TreeValue::foreign(host));
  out.push_back(TreeValue::handle(kHandleSpliceFlag | 6));
  return out;
}

// Parallel to the values of one_of_each_kind, index for index.
constexpr TreeValueKind kEveryKind[] = {TreeValueKind::Token,  TreeValueKind::Tree,    TreeValueKind::None,
                                        TreeValueKind::Splice, TreeValueKind::Foreign, TreeValueKind::Handle};

// Reports only InternalError. An exception of another type passes through and fails the calling
// test, so a wrong type can't be taken for the expected one.
template <class F>
bool throws_internal(F read) {
  try {
    read();
  } catch (const InternalError&) {
    return true;
  }
  return false;
}

}  // namespace

TEST(TreeValue, KindsKeepTheirNumbers) {
  auto host = std::make_shared<FakeHost>();
  std::vector<TreeValue> values = one_of_each_kind(host);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Pins the kinds to 0 through 5. Putting a new kind anywhere but at the end would shift the
    // later numbers and fail here.
    EXPECT_EQ(static_cast<int>(values[i].kind()), static_cast<int>(i));
    EXPECT_EQ(values[i].kind(), kEveryKind[i]);
    EXPECT_EQ(values[i].holds_splice_data(), kEveryKind[i] == TreeValueKind::Splice);
  }
  // Typed access checks the kind.
  for (const TreeValue& v : values) {
    const TreeValueKind k = v.kind();
    // Every accessor must throw exactly when the kind differs from its own. For a Tree, tree()
    // succeeds and the other four throw; for None all five throw.
    EXPECT_EQ(throws_internal([&] { (void)v.token_index(); }), k != TreeValueKind::Token);
    EXPECT_EQ(throws_internal([&] { (void)v.tree(); }), k != TreeValueKind::Tree);
    EXPECT_EQ(throws_internal([&] { (void)v.splice(); }), k != TreeValueKind::Splice);
    EXPECT_EQ(throws_internal([&] { (void)v.foreign(); }), k != TreeValueKind::Foreign);
    EXPECT_EQ(throws_internal([&] { (void)v.handle(); }), k != TreeValueKind::Handle);
  }
  EXPECT_EQ(values[0].token_index(), 3u);
  EXPECT_EQ(values[1].tree().meta, 9u);
  EXPECT_EQ(values[4].foreign(), host);
  // The flag is part of the stored number, so handle() returns it together with the index.
  EXPECT_EQ(values[5].handle(), kHandleSpliceFlag | 6);
}

// The plain kinds built in place hold what their factories give.
TEST(TreeValue, BuiltInPlace) {
  std::vector<TreeValue> values;
  // emplace_back passes the bare payload to TreeValue's constructor, so the kind must follow from
  // the payload's type alone.
  values.emplace_back(TokenValue{4});
  values.emplace_back(TreeNode{1, 2, 3, 4});
  // With three initializers the meta member falls back to its default, which must be kAbsentIdx
  // and not 0, since 0 is a valid arena index.
  values.emplace_back(TreeNode{1, 2, 3});
  values.emplace_back(HandleValue{kHandleSpliceFlag | 9});
  const TreeValue expected[] = {TreeValue::token(4), TreeValue::tree(1, 2, 3, 4), TreeValue::tree(1, 2, 3),
                                TreeValue::handle(kHandleSpliceFlag | 9)};
  // Must hold before the loop, which indexes both sequences with one counter.
  ASSERT_EQ(values.size(), std::size(expected));
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].kind(), expected[i].kind()) << i;
    EXPECT_EQ(debug_string(values[i]), debug_string(expected[i])) << i;
  }
  EXPECT_EQ(values[2].tree().meta, kAbsentIdx);
}

// Move construction and move assignment between every pair of kinds: the
// target ends up with the source's value, the source is left None, what the
// target held before is released, and the host object's count follows.
TEST(TreeValue, MovesBetweenEveryPairOfKinds) {
  auto host = std::make_shared<FakeHost>();
  std::vector<std::string> shown;
  // The temporary vector lives until the loop ends and then drops its two references, which is why
  // the count is back to 1 on the next line.
  for (const TreeValue& v : one_of_each_kind(host)) shown.push_back(debug_string(v));
  ASSERT_EQ(host.use_count(), 1);
  for (std::size_t from = 0; from < shown.size(); ++from) {
    {
      std::vector<TreeValue> a = one_of_each_kind(host);
      TreeValue moved(std::move(a[from]));
      EXPECT_EQ(debug_string(moved), shown[from]) << from;
      EXPECT_TRUE(a[from].is(TreeValueKind::None)) << from;
      // The local pointer and the two references of the set make 3. A move that copied the
      // shared_ptr and left the source holding it would give 4.
      EXPECT_EQ(host.use_count(), 3) << from;  // the two values, no extra reference
    }
    for (std::size_t to = 0; to < shown.size(); ++to) {
      {
        std::vector<TreeValue> src = one_of_each_kind(host);
        std::vector<TreeValue> dst = one_of_each_kind(host);
        // The local pointer plus two references in each of the two sets.
        ASSERT_EQ(host.use_count(), 5);
        dst[to] = std::move(src[from]);
        EXPECT_EQ(debug_string(dst[to]), shown[from]) << from << " -> " << to;
        EXPECT_TRUE(src[from].is(TreeValueKind::None)) << from << " -> " << to;
        // The target's old value held one host reference if it was a Splice
        // or a Foreign; it is gone.
        const bool held = to == 3 || to == 4;
        // The move itself hands references over without changing the count; only the target's old
        // value can lower it. Moving the Foreign (4) onto the Token (0) leaves 5, and moving it
        // onto the Splice (3) frees the reference inside that splice and leaves 4.
        EXPECT_EQ(host.use_count(), held ? 4 : 5) << from << " -> " << to;
        // The moved-from source takes a new value like any other.
        src[from] = TreeValue::token(1);
        EXPECT_EQ(src[from].token_index(), 1u);
      }
      // Both sets are gone by now, so anything above 1 is a reference leaked by this pair of
      // kinds.
      EXPECT_EQ(host.use_count(), 1) << from << " -> " << to;
    }
  }
}

TEST(TreeValue, SelfMoveKeepsTheValue) {
  auto host = std::make_shared<FakeHost>();
  std::vector<TreeValue> values = one_of_each_kind(host);
  for (TreeValue& v : values) {
    const std::string before = debug_string(v);
    // The move goes through a second name because compilers can warn about a plain self-move. An
    // assignment that released its target first would destroy the very value it is about to take.
    TreeValue& alias = v;
    v = std::move(alias);
    EXPECT_EQ(debug_string(v), before);
  }
  // Still the local pointer and the two in the set: a self-move neither drops a reference nor adds
  // one.
  EXPECT_EQ(host.use_count(), 3);
}

// A value may take over one of its own Splice's children (or a descendant's):
// the child is taken before the Splice holding it is released.
TEST(TreeValue, AssignFromInsideItsOwnSplice) {
  auto host = std::make_shared<FakeHost>();
  std::vector<TreeValue> values = one_of_each_kind(host);
  TreeValue v = std::move(values[3]);
  // The text has to be saved now, because the next statement releases the outer splice and with it
  // the place where this child was stored.
  const std::string inner = debug_string(v.splice().children[0]);
  v = std::move(v.splice().children[0]);
  EXPECT_EQ(debug_string(v), inner);
  // v is now the nested splice, whose child 1 is the foreign value. The assignment also changes
  // v's kind, from Splice to Foreign.
  v = std::move(v.splice().children[1]);
  EXPECT_EQ(v.foreign(), host);
  values.clear();
  // Only the local pointer and v are left; the reference of the set's own Foreign value went with
  // the clear().
  EXPECT_EQ(host.use_count(), 2);
}

TEST(Clone, EveryKind) {
  auto host = std::make_shared<FakeHost>();
  std::vector<TreeValue> values = one_of_each_kind(host);
  ASSERT_EQ(host.use_count(), 3);
  std::vector<TreeValue> copies = clone_tree_value_slice(values.data(), values.size());
  EXPECT_EQ(host.use_count(), 5);  // each copy shares the host object
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(copies[i].kind(), values[i].kind());
    EXPECT_EQ(debug_string(copies[i]), debug_string(values[i]));
  }
  EXPECT_NE(&copies[3].splice(), &values[3].splice());
  // The nested splice is checked too, since a clone that copied just the outer level would pass
  // the line before.
  EXPECT_NE(&copies[3].splice().children[0].splice(), &values[3].splice().children[0].splice());
  EXPECT_EQ(copies[4].foreign().get(), values[4].foreign().get());
  // The copies are independent: releasing the originals leaves them whole.
  const std::string shown = debug_string(copies[3]);
  values.clear();
  EXPECT_EQ(debug_string(copies[3]), shown);
  // The two references of the originals are gone, leaving the local pointer and the two held by
  // the copies.
  EXPECT_EQ(host.use_count(), 3);
  copies.clear();
  EXPECT_EQ(host.use_count(), 1);
}

// Nested splices at every child position, deep and wide at once, with host
// objects among them: release is iterative and lets go of every reference.
TEST(Release, DeepAndWideSpliceChains) {
  auto host = std::make_shared<FakeHost>();
  constexpr int kDepth = 100000;
  TreeValue v = TreeValue::foreign(host);
  for (int i = 0; i < kDepth; ++i) {
    std::vector<TreeValue> c;
    // Each level starts with a token, so c is never empty and the insert position below, which is
    // at most 1, is always valid.
    c.push_back(TreeValue::token(static_cast<TokenArenaIdx>(i)));
    if (i % 3 == 0) c.push_back(TreeValue::splice({}));
    // v goes first on even levels and second on odd ones. Level 0 gives {v, token, empty splice,
    // foreign}, level 1 gives {token, v} and level 3 gives {token, v, empty splice}.
    c.insert(c.begin() + (i % 2), std::move(v));
    if (i % 5 == 0) c.push_back(TreeValue::foreign(host));
    v = TreeValue::splice(std::move(c));
  }
  // One reference is the local pointer, one the innermost value, and one comes from each level
  // divisible by 5: 1 + 1 + 20000 = 20002.
  EXPECT_EQ(host.use_count(), 1 + 1 + kDepth / 5);
  {
    TreeValue copy = clone_tree_value(v);
    // The copy doubles everything except the local pointer: 1 + 2 * 20001 = 40003.
    EXPECT_EQ(host.use_count(), 1 + 2 * (1 + kDepth / 5));
  }
  EXPECT_EQ(host.use_count(), 1 + 1 + kDepth / 5);
  std::vector<TreeValue> arena;
  // The last release runs through the vector's clear(), the way an arena drops its values, and not
  // through v going out of scope.
  arena.push_back(std::move(v));
  arena.clear();
  EXPECT_EQ(host.use_count(), 1);
}

// The limit of 24 bytes is three words where a pointer takes 8 bytes. A larger payload would have
// to sit behind a pointer to fit.
TEST(TreeValue, StaysSmall) {
  // A node costs one value in the arena; keep it to three words.
  EXPECT_LE(sizeof(TreeValue), 24u);
  EXPECT_EQ(TreeValue().kind(), TreeValueKind::None);
  EXPECT_EQ(TreeValue::handle(1).kind(), TreeValueKind::Handle);
  EXPECT_THROW(TreeValue::none().tree(), InternalError);
}

TEST(Extend, MovesTheRest) {
  std::vector<TreeValue> src;
  src.push_back(TreeValue::token(1));
  src.push_back(TreeValue::token(2));
  std::vector<TreeValue> out;
  // Starts at the second element, so token 1 stays behind in src and only token 2 arrives. The
  // range comes as move iterators here, while the splice test above passes plain ones.
  extend_tree_values(out, std::make_move_iterator(src.begin() + 1), std::make_move_iterator(src.end()));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].token_index(), 2u);
}
