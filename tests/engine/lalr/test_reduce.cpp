// Reduction values and spans: the native shapes (plain, expand1, inline,
// spliced trees and splices, placeholders), the transformer path through a
// recording hook (routing masks, flagged reductions, stamps, failures), and
// the span scans under both kinds of hooks.
#include <gtest/gtest.h>

#include "engine/tree/debug_forms.h"
#include "tests/engine/support/lalr_driver_fakes.h"

using namespace driver_test;

namespace {

// An entry holds a child index, the number of placeholders put before that child, and whether the
// child is spliced: {0, 1, true} means one None, then the children of child 0. The default display
// id 7 picks "r", the last of the eight names in Fixture::run, so changing it breaks the expected
// strings and the mask sized for that id.
RuleShape shape(std::vector<ShapeEntry> entries, std::uint64_t trailing = 0, bool expand1 = false, bool inline_ = false,
                DisplayId d = 7) {
  RuleShape s;
  s.entries = std::move(entries);
  s.trailing_placeholders = trailing;
  s.display_id = d;
  s.expand1 = expand1;
  s.inline_ = inline_;
  return s;
}

// The node arena starts with one tree (display id 1) over two tokens, so that
// a child may be Tree(1, 0, 2).
struct Fixture {
  // Holds the two children of the ready-made tree at indexes 0 and 1, so whatever a reduction
  // appends starts at index 2; tests that read nodes[2] or expect children_start 2 rely on this.
  std::vector<TreeValue> nodes;
  std::vector<LexedToken> tokens;
  std::vector<NodeMeta> metas;
  // Token c has no node in the arena. Tests pass it as a direct child, which keeps it
  // distinguishable from the a and b that come out of the tree.
  Fixture() {
    nodes.push_back(TreeValue::token(0));
    nodes.push_back(TreeValue::token(1));
    tokens.push_back(tok(0, "a", 0, 1));
    tokens.push_back(tok(0, "b", 2, 3));
    tokens.push_back(tok(0, "c", 4, 5));
  }
  // Takes the children by value because a reduction moves them out of their slots. A Callback
  // error becomes an "error: ..." string that a case table can compare; an InternalError is thrown
  // and passes straight through.
  std::string run(const RuleShape& s, std::vector<TreeValue> children, const ReduceHooks& hooks,
                  std::optional<PendingSpan>* span = nullptr) {
    std::optional<PendingSpan> none;
    // Both arms of the conditional are lvalues of the same type, so the reduction works on the
    // caller's own slot when one is given. That is how a test sees whether the span was taken or
    // left behind.
    auto r = reduce_by_shape(s, children, nodes, tokens, metas, hooks, span ? *span : none);
    if (!r) return "error: " + std::get<ParseError::Callback>(r.error().value).message;
    return show(*r, nodes, &tokens, {"n0", "t", "n2", "n3", "n4", "n5", "n6", "r"});
  }
};

// Lets case tables hold plain integers and build the values anew for every run, which matters
// since a reduction consumes them.
std::vector<TreeValue> values(std::initializer_list<int> spec) {
  // >= 0: Token(i); -1: Tree(1, 0, 2); -2: None; -3: Splice[Token 2, None]; -4+h: Handle(h)
  std::vector<TreeValue> out;
  // Handle h is written as -4 - h, and the last branch inverts it: -4 - 3 is -7, and -4 - (-7)
  // gives Handle(3).
  for (int v : spec) {
    if (v >= 0)
      out.push_back(TreeValue::token(static_cast<std::uint32_t>(v)));
    else if (v == -1)
      out.push_back(TreeValue::tree(1, 0, 2));
    else if (v == -2)
      out.push_back(TreeValue::none());
    else if (v == -3) {
      std::vector<TreeValue> c;
      c.push_back(TreeValue::token(2));
      c.push_back(TreeValue::none());
      out.push_back(TreeValue::splice(std::move(c)));
    } else
      out.push_back(TreeValue::handle(static_cast<std::uint32_t>(-4 - v)));
  }
  return out;
}

}  // namespace

TEST(ReduceNative, Shapes) {
  struct Case {
    const char* name;
    RuleShape shape;
    // Refers to a backing array that lives as long as the local cases array. Copying a Case into
    // something longer-lived would leave this member dangling, so the loops take cases by
    // reference.
    std::initializer_list<int> children;
    std::string want;
  };
  // Placeholders count towards expand1: entry {0, 1, false} over c yields None and c, two
  // children, so a tree r(_ c) is built, while a single trailing placeholder with no children at
  // all is passed up as None. An inline rule yields a splice (shown as S) unless expand1 finds
  // exactly one child.
  const Case cases[] = {
      {"keeps the listed children in order", shape({{0, 0, false}, {2, 0, false}}), {0, 1, 2}, "r(a c)"},
      {"placeholders before a child and trailing", shape({{0, 1, false}}, 2), {0}, "r(_ a _ _)"},
      {"expand1 with one child returns it unchanged", shape({{0, 0, false}}, 0, true), {2}, "c"},
      {"expand1 with a placeholder builds a tree", shape({{0, 1, false}}, 0, true), {2}, "r(_ c)"},
      {"a spliced tree contributes copies of its children", shape({{0, 0, true}, {1, 0, false}}), {-1, 2}, "r(a b c)"},
      {"a spliced splice contributes its children", shape({{0, 0, true}}), {-3}, "r(c _)"},
      {"an unspliced tree stays a child", shape({{0, 0, false}}), {-1}, "r(t(a b))"},
      {"inline rule gives a splice", shape({{0, 0, false}, {1, 0, true}}, 0, false, true), {2, -1}, "S(c a b)"},
      {"inline expand1 with one child returns the child", shape({{0, 0, false}}, 0, true, true), {-1}, "t(a b)"},
      {"no kept child builds an empty tree", shape({}), {0}, "r()"},
      {"expand1 over one placeholder gives None", shape({}, 1, true), {}, "_"},
      {"a handle at a splice position stays unflagged", shape({{0, 0, true}}), {-4 - 3}, "r(H3)"},
  };
  // Reductions append to the arena, so a shared fixture would let one case shift the indexes of
  // the next.
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.run(c.shape, values(c.children), ReduceHooks::native()), c.want) << c.name;
  }
}

TEST(ReduceNative, SplicedTreeStaysInTheArenaAndChildrenAreCopied) {
  Fixture f;
  std::vector<TreeValue> children = values({-1});
  std::optional<PendingSpan> span;
  auto r = reduce_by_shape(shape({{0, 0, true}}), children, f.nodes, f.tokens, f.metas, ReduceHooks::native(), span);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      debug_string(*r),
      "Tree(Tree { data_id: DisplayId(7), children_start: ArenaIdx(2), children_len: 2, meta: MetaIdx(4294967295) })");
  // Two original nodes plus two copies. The new root is not among them: it is returned by value
  // and points at the copies through children_start 2 and children_len 2.
  ASSERT_EQ(f.nodes.size(), 4u);
  EXPECT_EQ(f.nodes[0].token_index(), 0u);
  EXPECT_EQ(f.nodes[2].token_index(), 0u);
  EXPECT_EQ(f.nodes[3].token_index(), 1u);
  EXPECT_TRUE(children[0].is(TreeValueKind::None)) << "children are taken out of the value stack";
}

TEST(ReduceNative, SpliceOfALargeTreeIntoTheSameArena) {
  // The copies are appended to the arena they are read from; growth on the
  // way must not invalidate the reads.
  Fixture f;
  f.nodes.clear();
  // The index modulo 3 stays within the fixture's three tokens and gives neighbours different
  // values, so a copy shifted by one place shows up.
  for (std::uint32_t i = 0; i < 1000; ++i) f.nodes.push_back(TreeValue::token(i % 3));
  // Asks for spare capacity to be dropped, so that appending has to reallocate while the source
  // children are still being read.
  f.nodes.shrink_to_fit();
  std::vector<TreeValue> children;
  children.push_back(TreeValue::tree(1, 0, 1000));
  std::optional<PendingSpan> span;
  auto r = reduce_by_shape(shape({{0, 0, true}}), children, f.nodes, f.tokens, f.metas, ReduceHooks::native(), span);
  ASSERT_TRUE(r);
  // 1000 originals followed by 1000 copies; the loop below then checks copy i against the pattern
  // of original i.
  ASSERT_EQ(f.nodes.size(), 2000u);
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(f.nodes[1000 + i].token_index(), i % 3);
}

// A shape that does not fit its input is thrown as InternalError, unlike a failed callback or an
// impossible splice, which come back as an error value.
TEST(ReduceNative, BrokenShapesAreInternalErrors) {
  Fixture f;
  std::optional<PendingSpan> span;
  std::vector<TreeValue> one = values({0});
  EXPECT_THROW(
      (void)reduce_by_shape(shape({{1, 0, false}}), one, f.nodes, f.tokens, f.metas, ReduceHooks::native(), span),
      InternalError);
  std::vector<TreeValue> bad_tree;
  // Claims five children from index 1, that is nodes 1 to 5, in an arena that holds only nodes 0
  // and 1.
  bad_tree.push_back(TreeValue::tree(1, 1, 5));
  EXPECT_THROW(
      (void)reduce_by_shape(shape({{0, 0, true}}), bad_tree, f.nodes, f.tokens, f.metas, ReduceHooks::native(), span),
      InternalError);
}

TEST(ReduceTransformer, CallsAndResults) {
  struct Case {
    const char* name;
    RuleShape shape;
    std::initializer_list<int> children;
    std::string want;
    // The exact calls the hook should see, in order. An empty list asserts that the transformer
    // was not called at all.
    std::vector<std::string> log;
  };
  // A handle at a splice position reaches the hook with its top bit set: 2147483650 is 2147483648
  // + 2, the flagged form of Handle(2). With expand1, such a lone handle is not passed up as a
  // plain child would be, but goes to queue_reduce_flagged. In the last two cases the splice fails
  // while the children are being gathered, so the log stays empty, even though the kept token
  // before None was already accepted.
  const Case cases[] = {
      {"a routed reduction goes to queue_reduce",
       shape({{0, 0, false}, {1, 1, false}}),
       {0, -4 - 9},
       "H0",
       {"reduce 7 [Token(TokenArenaIdx(0)), None, Handle(Handle(9))]"}},
      {"a spliced handle is flagged", shape({{0, 0, true}}), {-4 - 2}, "H0", {"reduce 7 [Handle(Handle(2147483650))]"}},
      {"expand1 with a flagged handle uses queue_reduce_flagged",
       shape({{0, 0, true}}, 0, true),
       {-4 - 2},
       "H0",
       {"flagged 7 [Handle(Handle(2147483650))]"}},
      {"expand1 with one plain child skips the transformer", shape({{0, 0, false}}, 0, true), {-4 - 5}, "H5", {}},
      {"expand1 with two children calls queue_reduce",
       shape({{0, 0, false}, {1, 0, false}}, 0, true),
       {0, 1},
       "H0",
       {"reduce 7 [Token(TokenArenaIdx(0)), Token(TokenArenaIdx(1))]"}},
      {"spliced tree children are copied",
       shape({{0, 0, true}}),
       {-1},
       "H0",
       {"reduce 7 [Token(TokenArenaIdx(0)), Token(TokenArenaIdx(1))]"}},
      {"a token cannot be spliced",
       shape({{0, 0, true}}),
       {0},
       "error: reduce callback for splice rule (display id 7) returned a value with no children to splice into the "
       "parent",
       {}},
      {"None cannot be spliced",
       shape({{0, 0, false}, {1, 0, true}}),
       {0, -2},
       "error: reduce callback for splice rule (display id 7) returned a value with no children to splice into the "
       "parent",
       {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // A new hook restarts its handle numbers, which is why each case that reaches it expects H0.
    // H5 in the pass-up case is the child's own handle, not one the hook produced.
    RecordingTransformer hook;
    EXPECT_EQ(f.run(c.shape, values(c.children), ReduceHooks::embedded(hook, nullptr)), c.want) << c.name;
    EXPECT_EQ(hook.log, c.log) << c.name;
  }
}

// The two masks have opposite defaults: a display id beyond its mask is routed to the transformer,
// whereas a terminal beyond its mask stays native. Without masks, reductions are routed and tokens
// are not.
TEST(ReduceTransformer, RoutingByMasks) {
  auto masks = std::make_shared<RouteMasks>();
  masks->by_display_id = {1, 1, 0};  // display 2 native; 0, 1 and anything past 2 routed
  struct Case {
    DisplayId d;
    bool routed;
  };
  for (Case c : {Case{0, true}, Case{2, false}, Case{3, true}, Case{100, true}}) {
    Fixture f;
    RecordingTransformer hook;
    const std::string got =
        f.run(shape({{0, 0, false}}, 0, false, false, c.d), values({0}), ReduceHooks::embedded(hook, masks));
    // Routing is judged by whether the hook logged a call; the rendered result only serves the
    // failure message.
    EXPECT_EQ(!hook.log.empty(), c.routed) << "display id " << c.d << " gave " << got;
  }
  ReduceHooks native = ReduceHooks::native();
  EXPECT_FALSE(native.reduction_routed(0));
  RecordingTransformer hook;
  ReduceHooks h = ReduceHooks::embedded(hook, nullptr);
  EXPECT_TRUE(h.reduction_routed(0));
  EXPECT_FALSE(h.token_routed(0)) << "without masks tokens are native";
  // Index 3 is left outside this mask on purpose, to check the native default for terminals past
  // the end.
  masks->by_terminal = {0, 1, 2};
  h.masks = masks;
  EXPECT_FALSE(h.token_routed(0));
  EXPECT_TRUE(h.token_routed(1));
  EXPECT_FALSE(h.token_routed(2)) << "only the byte 1 routes a token";
  EXPECT_FALSE(h.token_routed(3));
}

// The span's start still depends on slot 4, and its end is already resolved to no position. The
// four blocks follow the slot: emptied by a hook that takes the span, left alone by one that does
// not, consumed by a stamp on a passed-up handle, and kept for a passed-up native tree.
TEST(ReduceTransformer, SpanSlotAndStamps) {
  const PendingSpan span{SpanEnd::from_sources({SpanSource::slot(4)}), SpanEnd::resolved(std::nullopt)};
  {
    // The bridge may take the span; whatever it leaves stays in the slot.
    Fixture f;
    RecordingTransformer hook;
    hook.take_span = true;
    std::optional<PendingSpan> slot = span;
    EXPECT_EQ(f.run(shape({{0, 0, false}}), values({0}), ReduceHooks::embedded(hook, nullptr), &slot), "H0");
    EXPECT_FALSE(slot);
    ASSERT_EQ(hook.kept_spans.size(), 1u);
    EXPECT_EQ(hook.kept_spans[0], span);
  }
  {
    Fixture f;
    RecordingTransformer hook;
    std::optional<PendingSpan> slot = span;
    EXPECT_EQ(f.run(shape({{0, 0, false}}), values({0}), ReduceHooks::embedded(hook, nullptr), &slot), "H0");
    EXPECT_EQ(slot, span);
  }
  {
    // expand1 passing a handle up stamps the span on its slot (flag cleared).
    Fixture f;
    RecordingTransformer hook;
    std::optional<PendingSpan> slot = span;
    auto masks = std::make_shared<RouteMasks>();
    // Eight zeros are needed to cover index 7, the default display id of shape(). With a shorter
    // mask, id 7 would lie past the end and count as routed.
    masks->by_display_id = std::vector<std::uint8_t>(8, 0);  // native path
    EXPECT_EQ(f.run(shape({{0, 0, false}}, 0, true), values({-4 - 6}), ReduceHooks::embedded(hook, masks), &slot),
              "H6");
    // The stamp consumes the span even though the reduction itself is native: the position belongs
    // to the handle, so it has to reach the hook.
    EXPECT_FALSE(slot);
    EXPECT_EQ(hook.log,
              std::vector<std::string>{"stamp 6 PendingSpan { start: Sources([Slot(4)]), end: Resolved(None) }"});
  }
  {
    // A native tree passed up keeps the span in the slot for the step to apply.
    Fixture f;
    RecordingTransformer hook;
    std::optional<PendingSpan> slot = span;
    EXPECT_EQ(f.run(shape({{0, 0, false}}, 0, true), values({-1}), ReduceHooks::embedded(hook, nullptr), &slot),
              "t(a b)");
    // Null masks route the reduction, yet expand1 with a single plain child bypasses the hook, so
    // nothing is logged and the span remains for the caller.
    EXPECT_EQ(slot, span);
    EXPECT_TRUE(hook.log.empty());
  }
}

TEST(ReduceTransformer, BridgeFailure) {
  Fixture f;
  RecordingTransformer hook;
  // Makes the very first call fail. The call is still logged, hence the log size of 1, and the
  // failure arrives as a Callback error rather than an exception.
  hook.fail_after = 0;
  EXPECT_EQ(f.run(shape({{0, 0, false}}), values({0}), ReduceHooks::embedded(hook, nullptr)),
            "error: embedded transformer callback raised (latched by the binding)");
  EXPECT_EQ(hook.log.size(), 1u);
}

namespace {

// Children for span scans: 'e' empty (None), 'o' opaque (Handle), 'A'/'B'
// known tokens 0 and 1 of the fixture, 'x' a token without end positions.
std::vector<TreeValue> span_children(const std::string& spec) {
  std::vector<TreeValue> out;
  for (char c : spec) {
    if (c == 'e') out.push_back(TreeValue::none());
    if (c == 'o') out.push_back(TreeValue::handle(5));
    if (c == 'A') out.push_back(TreeValue::token(0));
    if (c == 'B') out.push_back(TreeValue::token(1));
    // Token 2 is an ordinary positioned token until the test clears its end position, so 'x' has
    // its meaning only after that step.
    if (c == 'x') out.push_back(TreeValue::token(2));
  }
  return out;
}

}  // namespace

// Two scans run inwards, one from each end, and each stops at the first child that is not empty.
// For "eAoBe" the front scan skips None and takes A's start (column 1, offset 0), the back scan
// takes B's end (column 4, offset 3), and neither reaches the handle. If either scan meets an
// opaque child first, there is no span at all and poison is set.
TEST(ScanReductionSpan, StartFromTheFirstAndEndFromTheLastPositionedChild) {
  Fixture f;
  f.tokens[2].end_pos = kAbsentPos;
  struct Case {
    std::string children;
    std::optional<Positions> span;
    bool poison;
  };
  const Positions ab{1, 1, 0, 1, 4, 3};
  const Positions a{1, 1, 0, 1, 2, 1};
  const Case cases[] = {
      {"eAoBe", ab, false},          // an opaque child between start and end does not matter
      {"oA", std::nullopt, true},    // opaque met first
      {"Ao", std::nullopt, true},    // opaque met first from the back
      {"eee", std::nullopt, false},  // nothing positioned
      {"xAx", a, false},             // a token with an absent position counts as empty
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto children = span_children(c.children);
    auto [span, poison] = scan_reduction_span(children, f.tokens, f.metas);
    EXPECT_EQ(span, c.span) << c.children;
    EXPECT_EQ(poison, c.poison) << c.children;
  }
}

// As in the scan above, the start is collected from the front and the end from the back, but an
// unresolved child is recorded as a source and the pass goes on. It stops at a known position or
// an opaque child. A known position met with no sources before it gives Resolved, not a
// one-element source list.
TEST(CollectPendingSpan, Endpoints) {
  Fixture f;
  f.tokens[0] = LexedToken(TokenText("a"), 0, TokenPositions{10, 12, 3, 3, 1, 3});
  // meta 0 complete known, meta 1 poisoned, meta 2 pending, meta 3 empty
  const Positions known{5, 1, 40, 5, 9, 48};
  // The push order fixes the meta indexes that the trees below pass as their fourth argument, so a
  // new meta belongs at the end.
  f.metas.push_back(NodeMeta::known(known, known));
  f.metas.push_back(NodeMeta::poisoned());
  // Both ends are already resolved to nothing, yet a tree with this meta is still recorded as
  // MetaRef(2): a pending meta is referred to by index, not looked into.
  f.metas.push_back(make_pending_meta(SpanEnd::resolved(std::nullopt), SpanEnd::resolved(std::nullopt), std::nullopt));
  f.metas.push_back(NodeMeta::empty());
  auto render = [](const PendingSpan& s) {
    StringSink out;
    debug_pending_span(s, out);
    return out.text;
  };
  // An empty splice that carries its own pending span, so its endpoints can only come from that
  // span and not from children.
  auto pending_splice = [](SpanEnd start, SpanEnd end) {
    return TreeValue::splice({}, ValueSpan::of_pending(PendingSpan{std::move(start), std::move(end)}));
  };
  struct Case {
    const char* name;
    std::vector<TreeValue> children;
    std::string want;
  };
  // Cases are pushed one by one so that their children can be moved in; a braced list would copy
  // each element.
  std::vector<Case> cases;
  {
    std::vector<TreeValue> c;
    // The splice flag must not leak into the slot number: the expected source is Slot(5).
    c.push_back(TreeValue::handle(5 | kHandleSpliceFlag));
    c.push_back(TreeValue::token(0));
    cases.push_back({"handle then token", std::move(c),
                     "PendingSpan { start: Sources([Slot(5), Known(Pos { line: 3, column: 1, offset: 10 })]), end: "
                     "Resolved(Some(Pos { line: 3, column: 3, offset: 12 })) }"});
  }
  {
    std::vector<TreeValue> c;
    // From the front, MetaRef(2) is recorded, the empty meta 3 is skipped and meta 0 ends the pass
    // with a known start. From the back, meta 0 comes first, so the end is resolved at once.
    c.push_back(TreeValue::tree(1, 0, 0, 2));
    c.push_back(TreeValue::tree(1, 0, 0, 3));
    c.push_back(TreeValue::tree(1, 0, 0, 0));
    cases.push_back({"pending meta ref, empty meta, complete meta", std::move(c),
                     "PendingSpan { start: Sources([MetaRef(2), Known(Pos { line: 5, column: 1, offset: 40 })]), end: "
                     "Resolved(Some(Pos { line: 5, column: 9, offset: 48 })) }"});
  }
  {
    // Opacity is decided per endpoint: the back pass stops at the token and never reaches the
    // poisoned tree, so the end is still resolved.
    std::vector<TreeValue> c;
    c.push_back(TreeValue::tree(1, 0, 0, 1));
    c.push_back(TreeValue::token(0));
    cases.push_back({"poisoned meta first makes the start opaque", std::move(c),
                     "PendingSpan { start: Opaque, end: Resolved(Some(Pos { line: 3, column: 3, offset: 12 })) }"});
  }
  {
    std::vector<TreeValue> c;
    c.push_back(TreeValue::foreign(std::make_shared<ForeignObject>()));
    cases.push_back({"foreign is opaque", std::move(c), "PendingSpan { start: Opaque, end: Opaque }"});
  }
  {
    std::vector<TreeValue> c;
    c.push_back(TreeValue::none());
    c.push_back(TreeValue::splice({}));
    cases.push_back({"nothing positioned", std::move(c), "PendingSpan { start: Resolved(None), end: Resolved(None) }"});
  }
  {
    std::vector<TreeValue> c;
    c.push_back(pending_splice(SpanEnd::from_sources({SpanSource::slot(1), SpanSource::known({2, 2, 2})}),
                               SpanEnd::from_sources({SpanSource::slot(1)})));
    // The front pass never gets here, because the splice's start sources end in a known position.
    // The back pass begins here, recording Slot(3) and then the splice's Slot(1), so sources are
    // listed in the order they are met, not in child order.
    c.push_back(TreeValue::handle(3));
    cases.push_back({"splice sources ending in Known stop the pass", std::move(c),
                     "PendingSpan { start: Sources([Slot(1), Known(Pos { line: 2, column: 2, offset: 2 })]), end: "
                     "Sources([Slot(3), Slot(1)]) }"});
  }
  {
    std::vector<TreeValue> c;
    c.push_back(pending_splice(SpanEnd::resolved(TextPos{7, 1, 70}), SpanEnd::opaque()));
    cases.push_back({"splice endpoints resolved and opaque", std::move(c),
                     "PendingSpan { start: Resolved(Some(Pos { line: 7, column: 1, offset: 70 })), end: Opaque }"});
  }
  for (const Case& c : cases) EXPECT_EQ(render(collect_pending_span(c.children, f.tokens, f.metas)), c.want) << c.name;
}

// The driver's in-place form leaves the value in the first child's slot; it
// must agree with the value reduce_by_shape returns, arena included, for
// every shape, in particular the pass-up of a later child and the growing
// inlined list (whose Splice stays in its slot).
TEST(ReduceNative, InPlaceAgreesWithTheReturnedValue) {
  struct Case {
    const char* name;
    RuleShape shape;
    std::initializer_list<int> children;
  };
  // Each case has at least one child, since the result needs a first slot to live in. In "pass-up
  // of a later child" the tree comes from slot 1 and must end up in slot 0.
  const Case cases[] = {
      {"plain rule", shape({{0, 0, false}, {2, 0, false}}), {0, 1, 2}},
      {"placeholders", shape({{0, 1, false}}, 2), {0}},
      {"pass-up of the first child", shape({{0, 0, false}}, 0, true), {2}},
      {"pass-up of a later child", shape({{1, 0, false}}, 0, true), {0, -1, 2}},
      {"pass-up of a splice", shape({{2, 0, false}}, 0, true), {0, 1, -3}},
      {"expand1 with a placeholder", shape({{0, 1, false}}, 0, true), {2}},
      {"spliced tree and splice", shape({{0, 0, true}, {1, 0, true}, {2, 0, false}}), {-1, -3, 1}},
      {"growing inlined list", shape({{0, 0, true}, {2, 0, false}}, 0, false, true), {-3, 0, 1}},
      {"growing inlined list with expand1", shape({{0, 0, true}, {2, 0, false}}, 0, true, true), {-3, 0, 1}},
      {"inlined list over a tree", shape({{0, 0, true}, {1, 0, false}}, 0, false, true), {-1, 2}},
      {"inlined rule starting fresh", shape({{0, 0, false}, {1, 0, true}}, 0, false, true), {2, -3}},
      {"inlined splice after a placeholder", shape({{0, 1, true}}, 0, false, true), {-3}},
      {"inline expand1 with one child", shape({{1, 0, false}}, 0, true, true), {0, -1}},
      {"no kept child", shape({}), {0, 1}},
      {"a handle at a splice position", shape({{0, 0, true}}), {-4 - 3}},
      // A shape that names the list's slot again (no grammar builds one, but
      // the shape comes from the table): the repeat takes what is left there.
      {"inlined list naming its first child again", shape({{0, 0, true}, {0, 0, false}}, 0, false, true), {-3, 1}},
      {"inlined list splicing its first child again",
       shape({{0, 0, true}, {1, 0, false}, {0, 0, true}}, 0, false, true),
       {-3, 1}},
  };
  // Must match the table in Fixture::run, or the two sides would render the same tree differently.
  const std::vector<std::string> names = {"n0", "t", "n2", "n3", "n4", "n5", "n6", "r"};
  for (const Case& c : cases) {
    Fixture by_value;
    const std::string want = by_value.run(c.shape, values(c.children), ReduceHooks::native());
    Fixture in_place;
    // Built separately from the by-value run, which has already consumed its own children.
    std::vector<TreeValue> children = values(c.children);
    reduce_native_in_place(c.shape, children, in_place.nodes);
    EXPECT_EQ(show(children.front(), in_place.nodes, &in_place.tokens, names), want) << c.name;
    // Has to abort on a mismatch, because the loop below indexes both arenas with the same i.
    ASSERT_EQ(in_place.nodes.size(), by_value.nodes.size()) << c.name;
    // Compares the whole arena, so a stray or misplaced node is caught even when the result does
    // not refer to it.
    for (std::size_t i = 0; i < in_place.nodes.size(); ++i)
      EXPECT_EQ(show(in_place.nodes[i], in_place.nodes, &in_place.tokens, names),
                show(by_value.nodes[i], by_value.nodes, &by_value.tokens, names))
          << c.name << " node " << i;
  }
  Fixture f;
  std::vector<TreeValue> none;
  // With no children there is no slot for the result, so even an empty shape is rejected here.
  EXPECT_THROW(reduce_native_in_place(shape({}), none, f.nodes), InternalError);
  std::vector<TreeValue> one = values({0});
  // The pass-up path checks the child index too: the shape names child 1 when only child 0 exists.
  EXPECT_THROW(reduce_native_in_place(shape({{1, 0, false}}, 0, true), one, f.nodes), InternalError);
}
