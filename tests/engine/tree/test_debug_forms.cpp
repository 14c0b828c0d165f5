// Debug renderings of parse values, byte for byte, in both layouts, the
// sink's refusal passed back, and nesting past the limit or past the room of
// a small stack refused.
#include <gtest/gtest.h>

#include "engine/tree/debug_forms.h"
#include "tests/engine/support/small_stack.h"

using namespace quenvik;

namespace {
class Host : public ForeignObject {};

// Renders a span alone in the one-line layout, without the Splice and Some around it, so the
// expected strings of the span tests start at the span's own variant.
std::string render_span(const ValueSpan& v) {
  StringSink s;
  debug_value_span(v, s);
  return s.text;
}
}  // namespace

TEST(DebugForms, TreeValues) {
  // Filled with push_back, which moves the values in; a braced list of elements would copy them.
  std::vector<TreeValue> two;
  two.push_back(TreeValue::token(0));
  two.push_back(TreeValue::none());
  struct Case {
    TreeValue value;
    const char* text;
  };
  // A tree made without a fourth argument prints meta 4294967295, the largest unsigned 32-bit
  // value, and not None. A handle prints its raw number with the flag still in it: 2147483655 is
  // 2147483648 + 7, so the flag is bit 31. An absent span prints None, while a poisoned one is
  // present and prints inside Some.
  Case cases[] = {
      {TreeValue::token(5), "Token(TokenArenaIdx(5))"},
      {TreeValue::tree(3, 10, 2, 4),
       "Tree(Tree { data_id: DisplayId(3), children_start: ArenaIdx(10), children_len: 2, meta: MetaIdx(4) })"},
      {TreeValue::tree(0, 0, 0),
       "Tree(Tree { data_id: DisplayId(0), children_start: ArenaIdx(0), children_len: 0, meta: MetaIdx(4294967295) })"},
      {TreeValue::none(), "None"},
      {TreeValue::foreign(std::make_shared<Host>()), "Foreign(Foreign(..))"},
      {TreeValue::handle(7), "Handle(Handle(7))"},
      {TreeValue::handle(kHandleSpliceFlag | 7), "Handle(Handle(2147483655))"},
      {TreeValue::splice(std::move(two)), "Splice([Token(TokenArenaIdx(0)), None], None)"},
      {TreeValue::splice({}, ValueSpan::of_span({{1, 1, 0}, {1, 4, 3}})),
       "Splice([], Some(Span(Span { start: Pos { line: 1, column: 1, offset: 0 }, end: Pos { line: 1, column: 4, "
       "offset: 3 } })))"},
      {TreeValue::splice({}, ValueSpan::poisoned()), "Splice([], Some(Poisoned))"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.value), c.text);
}

TEST(DebugForms, Spans) {
  // The four sources must print in the order they are given here. An end resolved to no position
  // prints Resolved(None), which stays distinct from Opaque.
  PendingSpan p{SpanEnd::from_sources({SpanSource::slot(2), SpanSource::meta_ref(1), SpanSource::known({2, 1, 10}),
                                       SpanSource::self_base()}),
                SpanEnd::resolved(std::nullopt)};
  EXPECT_EQ(render_span(ValueSpan::of_pending(p)),
            "Pending(PendingSpan { start: Sources([Slot(2), MetaRef(1), Known(Pos { line: 2, column: 1, offset: 10 "
            "}), SelfBase]), end: Resolved(None) })");
  EXPECT_EQ(render_span(ValueSpan::of_pending({SpanEnd::opaque(), SpanEnd::resolved(TextPos{1, 2, 3})})),
            "Pending(PendingSpan { start: Opaque, end: Resolved(Some(Pos { line: 1, column: 2, offset: 3 })) })");
  // An empty source list keeps its own form, Sources([]), and is not folded into Opaque or
  // Resolved(None).
  EXPECT_EQ(render_span(ValueSpan::of_pending({SpanEnd::from_sources({}), SpanEnd::opaque()})),
            "Pending(PendingSpan { start: Sources([]), end: Opaque })");
}

TEST(DebugForms, Multiline) {
  // One child and a span, so that both parts of the splice open over several lines.
  std::vector<TreeValue> kids;
  kids.push_back(TreeValue::token(0));
  TreeValue v = TreeValue::splice(std::move(kids), ValueSpan::of_span({{1, 1, 0}, {1, 4, 3}}));
  StringSink s;
  ASSERT_TRUE(debug_tree_value(v, s, true));
  // Each level indents by four spaces, and the last element or field of an opened bracket also
  // ends in a comma.
  EXPECT_EQ(s.text,
            "Splice(\n"
            "    [\n"
            "        Token(\n"
            "            TokenArenaIdx(\n"
            "                0,\n"
            "            ),\n"
            "        ),\n"
            "    ],\n"
            "    Some(\n"
            "        Span(\n"
            "            Span {\n"
            "                start: Pos {\n"
            "                    line: 1,\n"
            "                    column: 1,\n"
            "                    offset: 0,\n"
            "                },\n"
            "                end: Pos {\n"
            "                    line: 1,\n"
            "                    column: 4,\n"
            "                    offset: 3,\n"
            "                },\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            ")");
  // An empty list stays [] on one line even in this layout. The fresh sink keeps the first
  // rendering out of the comparison.
  StringSink e;
  ASSERT_TRUE(debug_tree_value(TreeValue::splice({}), e, true));
  EXPECT_EQ(e.text, "Splice(\n    [],\n    None,\n)");
}

TEST(DebugForms, SinkRefusalStopsTheRendering) {
  struct Refusing : DebugSink {
    // Writes still accepted: the tests of left-- see 3, 2 and 1, so three pieces pass, and the
    // fourth sees 0 and is refused, as is every later one.
    int left = 3;
    std::string text;
    bool write(std::string_view p) override {
      if (left-- <= 0) return false;
      text.append(p);
      return true;
    }
  } sink;
  EXPECT_FALSE(debug_tree_value(TreeValue::tree(3, 10, 2, 4), sink));
  // The three accepted pieces add up to this text, so it depends on how the renderer splits its
  // output: other piece boundaries change it.
  EXPECT_EQ(sink.text, "Tree(Tree");  // nothing after the refused piece
  StringSink ok;
  EXPECT_TRUE(debug_tree_value(TreeValue::none(), ok));
}

namespace {
// Builds from the inside out in a loop, moving the value so far into a new one-element splice. Two
// levels render as Splice([Splice([None], None)], None), and zero levels give the bare None.
TreeValue nested_splices(int levels) {
  TreeValue v = TreeValue::none();
  for (int i = 0; i < levels; ++i) {
    std::vector<TreeValue> c;
    c.push_back(std::move(v));
    v = TreeValue::splice(std::move(c));
  }
  return v;
}
}  // namespace

TEST(DebugForms, DeepNestingIsRefusedCleanly) { EXPECT_THROW(debug_string(nested_splices(5000)), InternalError); }

// Each level checks the stack's room: splices nested to the limit render on
// any stack, or end in StackExhausted.
TEST(DebugForms, NestingAtTheLimitRendersOrEndsInStackExhaustedOnAnyStack) {
  // Built once outside the lambda, so a call of render does only the rendering and not the
  // building of the nested value.
  const TreeValue v = nested_splices(1999);
  std::string want;
  for (int i = 0; i < 1999; ++i) want += "Splice([";
  want += "None";
  for (int i = 0; i < 1999; ++i) want += "], None)";
  const auto render = [&] { return debug_string(v); };
  quenvik::testing::expect_result_or_no_room(render, want, "tree nested too deeply for this thread's stack",
                                             "1999 nested splices");
}
