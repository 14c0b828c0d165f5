// Earley tree building: the rule shapes (splices, placeholders, filtered and
// kept tokens, expand-single-child, aliases), the inlined rule kept as a
// Splice, explicit ambiguity lifted to the rule (an ambiguous prefix, an
// ambiguous inlined child, products and flattening), positions, and the
// embedded-transformer path with its latched errors.
#include <gtest/gtest.h>

#include "engine/earley/tree_builder.h"
#include "tests/engine/fixtures/earley_test_grammar.h"

namespace {

using namespace earley_test;

// Terminal ids: X 0, Y 1, _F 2, Z 3.
const std::vector<std::string> kTerminals = {"X", "Y", "_F", "Z"};

template <class... V>
std::vector<TreeValue> vals(V&&... v) {
  std::vector<TreeValue> out;
  (out.push_back(std::move(v)), ...);
  return out;
}

// A builder over a table, with one token per terminal text in the arena.
struct Bench {
  std::shared_ptr<const ParseTable> table;
  std::vector<RuleTreePlan> plans;
  TreeBuildContext ctx;

  Bench(const std::vector<std::string>& rules, bool explicit_ambiguity = false, bool positions = false)
      : table(shaped_table(rules, kTerminals)), plans(build_tree_plans(table->rules, explicit_ambiguity)) {
    ctx.propagate_positions = positions;
  }
  // A token value; its positions are start..start+1 on line 1.
  TreeValue tok(const std::string& text, std::uint32_t start = 0) {
    ctx.arena.tokens.push_back(driver_test::tok(0, text, start, start + 1));
    return TreeValue::token(static_cast<TokenArenaIdx>(ctx.arena.tokens.size() - 1));
  }
  TreeValue build(std::uint32_t rule, std::vector<TreeValue> children, BuildTarget target = BuildTarget::Node) {
    return build_rule_node(plans, rule, children, ctx, target);
  }
  // A node named by display id `id` over `values` (as the extraction makes
  // `_ambig`, `_iambig` and `_inter` nodes).
  TreeValue node(DisplayId id, std::vector<TreeValue> values) { return append_tree(ctx, id, values); }
  std::string show(const TreeValue& v) const {
    return driver_test::show(v, ctx.arena.nodes, &ctx.arena.tokens, table->display_names);
  }
};

TEST(EarleyTreeBuilder, ShapesAsTheRuleRecordsSayThem) {
  Bench b(
      {"r: b _c d", "_c: X Y", "b: X", "d: Y", "?one: X _F", "?two: X Y", "p: ~ ~ X ~ Y ~", "!k: X _F", "a>alias: X"});
  TreeValue inner = b.build(1, vals(b.tok("x1"), b.tok("y1")));
  TreeValue r = b.build(0, vals(b.build(2, vals(b.tok("x"))), std::move(inner), b.build(3, vals(b.tok("y")))));
  EXPECT_EQ(b.show(r), "r(b(x) x1 y1 d(y))");
  // One kept child stands for the rule; two make a node.
  EXPECT_EQ(b.show(b.build(4, vals(b.tok("x"), b.tok("f")))), "x");
  EXPECT_EQ(b.show(b.build(5, vals(b.tok("x"), b.tok("y")))), "two(x y)");
  EXPECT_EQ(b.show(b.build(6, vals(b.tok("x"), b.tok("y")))), "p(_ _ x _ y _)");
  EXPECT_EQ(b.show(b.build(7, vals(b.tok("x"), b.tok("f")))), "k(x f)");
  EXPECT_EQ(b.show(b.build(8, vals(b.tok("x")))), "alias(x)");
}

TEST(EarleyTreeBuilder, InlinedRulesBelowTheRootAreSplicesTheParentTakesOver) {
  // _l: X | _l X, the way a compiled repetition is written.
  Bench b({"s: _l", "_l: X", "_l: _l X"});
  TreeValue list = b.build(1, vals(b.tok("a")), BuildTarget::Inner);
  ASSERT_TRUE(list.is(TreeValueKind::Splice));
  for (const char* t : {"b", "c"}) list = b.build(2, vals(std::move(list), b.tok(t)), BuildTarget::Inner);
  ASSERT_TRUE(list.is(TreeValueKind::Splice));
  EXPECT_TRUE(b.ctx.arena.nodes.empty());  // no level of the list was written out
  EXPECT_EQ(b.show(b.build(0, vals(std::move(list)))), "s(a b c)");
  EXPECT_EQ(b.ctx.arena.nodes.size(), 3u);

  // As the root's value it is a node; with explicit ambiguity always.
  EXPECT_EQ(b.show(b.build(1, vals(b.tok("a")))), "_l(a)");
  Bench e({"s: _l", "_l: X", "_l: _l X"}, true);
  EXPECT_EQ(e.show(e.build(1, vals(e.tok("a")), BuildTarget::Inner)), "_l(a)");
}

TEST(EarleyTreeBuilder, AnAmbiguousPrefixGivesOneRulePerAlternative) {
  Bench b({"s: X Y Z"}, true);
  const auto inter = [&](std::vector<TreeValue> v) { return b.node(kInterDisplayId, std::move(v)); };
  std::vector<TreeValue> alts;
  alts.push_back(inter(vals(b.tok("x1"), b.tok("y1"))));
  alts.push_back(inter(vals(b.tok("x2"), b.tok("y2"))));
  TreeValue head = b.node(kIambigDisplayId, std::move(alts));
  EXPECT_EQ(b.show(b.build(0, vals(std::move(head), b.tok("z")))), "_ambig(s(x1 y1 z) s(x2 y2 z))");

  // An `_iambig` at the head of an alternative multiplies the alternatives.
  std::vector<TreeValue> nested;
  nested.push_back(inter(vals(b.tok("a1"))));
  nested.push_back(inter(vals(b.tok("a2"))));
  std::vector<TreeValue> outer;
  std::vector<TreeValue> first;
  first.push_back(b.node(kIambigDisplayId, std::move(nested)));
  first.push_back(b.tok("y1"));
  outer.push_back(inter(std::move(first)));
  outer.push_back(inter(vals(b.tok("x2"), b.tok("y2"))));
  TreeValue deep = b.node(kIambigDisplayId, std::move(outer));
  EXPECT_EQ(b.show(b.build(0, vals(std::move(deep), b.tok("z")))), "_ambig(s(a1 y1 z) s(a2 y1 z) s(x2 y2 z))");
}

TEST(EarleyTreeBuilder, AmbiguousChildrenAtExpandablePositionsMultiplyTheRule) {
  // Rule 0 inlines _a and _b (expandable); rule 1 has the plain child c
  // and no expandable position, rule 5 one of each.
  Bench b({"r: _a _b", "q: c Z", "_a: X", "_b: Y", "c: X", "m: c _a", "!k: c Z"}, true);
  const auto alts = [&](std::uint32_t rule, std::vector<std::string> texts) {
    std::vector<TreeValue> v;
    for (const auto& t : texts) v.push_back(b.build(rule, vals(b.tok(t))));
    return b.node(kAmbigDisplayId, std::move(v));
  };
  // First position slowest.
  EXPECT_EQ(b.show(b.build(0, vals(alts(2, {"a1", "a2"}), alts(3, {"b1", "b2", "b3"})))),
            "_ambig(r(a1 b1) r(a1 b2) r(a1 b3) r(a2 b1) r(a2 b2) r(a2 b3))");

  // An `_ambig` among the alternatives is flattened one level, no deeper;
  // the deeper one, standing at a spliced position, is spliced like any node.
  std::vector<TreeValue> inner;
  inner.push_back(b.build(2, vals(b.tok("a2"))));
  inner.push_back(alts(2, {"a3", "a4"}));
  std::vector<TreeValue> outer;
  outer.push_back(b.build(2, vals(b.tok("a1"))));
  outer.push_back(b.node(kAmbigDisplayId, std::move(inner)));
  EXPECT_EQ(b.show(b.build(0, vals(b.node(kAmbigDisplayId, std::move(outer)), b.build(3, vals(b.tok("b")))))),
            "_ambig(r(a1 b) r(a2 b) r(_a(a3) _a(a4) b))");

  // Without expandable positions nothing is rewritten; at a position that is
  // not expandable an `_ambig` is flattened and stays a child;
  // keep_all_tokens makes every position expandable.
  const auto nested_cs = [&] {
    std::vector<TreeValue> inner_c;
    inner_c.push_back(b.build(4, vals(b.tok("c2"))));
    inner_c.push_back(b.build(4, vals(b.tok("c3"))));
    std::vector<TreeValue> cs;
    cs.push_back(b.build(4, vals(b.tok("c1"))));
    cs.push_back(b.node(kAmbigDisplayId, std::move(inner_c)));
    return b.node(kAmbigDisplayId, std::move(cs));
  };
  EXPECT_EQ(b.show(b.build(1, vals(nested_cs(), b.tok("z")))), "q(_ambig(c(c1) _ambig(c(c2) c(c3))) z)");
  EXPECT_EQ(b.show(b.build(5, vals(nested_cs(), b.build(2, vals(b.tok("a")))))), "m(_ambig(c(c1) c(c2) c(c3)) a)");
  EXPECT_EQ(b.show(b.build(6, vals(alts(4, {"c1", "c2"}), b.tok("z")))), "_ambig(k(c(c1) z) k(c(c2) z))");
}

TEST(EarleyTreeBuilder, PlansNoteExpandablePositionsOnlyForExplicitAmbiguity) {
  auto table = shaped_table({"r: X _a b _a", "!k: X b", "e:", "n: X b", "_a: X", "b: X"}, kTerminals);
  const auto positions = [](const RuleTreePlan& p) { return p.expandable.value_or(std::vector<std::uint64_t>{99}); };
  const std::vector<RuleTreePlan> plans = build_tree_plans(table->rules, true);
  EXPECT_EQ(positions(plans[0]), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(positions(plans[1]), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(plans[2].expandable);
  EXPECT_FALSE(plans[3].expandable);
  for (const RuleTreePlan& p : build_tree_plans(table->rules, false)) EXPECT_FALSE(p.expandable);
}

// "start_pos-end_pos", "empty", "poisoned" or "none" (no meta).
std::string meta_of(const TreeValue& v, const TreeBuildContext& ctx) {
  const TreeNode& t = v.tree();
  if (t.meta == kAbsentIdx) return "none";
  const NodeMeta& m = ctx.arena.metas.at(t.meta);
  switch (m.kind) {
    case MetaKind::Empty:
      return "empty";
    case MetaKind::Poisoned:
      return "poisoned";
    case MetaKind::Known:
      return std::to_string(m.node.start_pos) + "-" + std::to_string(m.node.end_pos);
    case MetaKind::Pending:
      return "pending";
  }
  return "?";
}

TEST(EarleyTreeBuilder, PositionsComeFromTheReceivedChildren) {
  Bench b({"r: a X b", "a:", "b:", "s: X ~ ~", "?one: r _F", "_l: X"}, false, true);
  // Empty children at both ends: the span is the token's.
  TreeValue r = b.build(0, vals(b.build(1, vals()), b.tok("x", 4), b.build(2, vals())));
  EXPECT_EQ(meta_of(r, b.ctx), "4-5");
  EXPECT_EQ(meta_of(b.build(1, vals()), b.ctx), "empty");
  // Placeholders are made after the span is taken.
  EXPECT_EQ(meta_of(b.build(3, vals(b.tok("x", 2))), b.ctx), "2-3");
  // A value without positions (a transformer's handle) poisons the node.
  EXPECT_EQ(meta_of(b.build(0, vals(b.build(1, vals()), TreeValue::handle(0), b.tok("x", 1))), b.ctx), "poisoned");
  // The single kept child takes the rule's span as its container span.
  TreeValue child = b.build(0, vals(b.build(1, vals()), b.tok("x", 7), b.build(2, vals())));
  TreeValue one = b.build(4, vals(std::move(child), b.tok("y", 8)));
  EXPECT_EQ(b.show(one), "r(a() x b())");
  EXPECT_EQ(b.ctx.arena.metas.at(one.tree().meta).container.end_pos, 9u);
  // An inlined rule's Splice carries its span to the parent.
  TreeValue list = b.build(5, vals(b.tok("x", 3)), BuildTarget::Inner);
  ASSERT_TRUE(list.holds_splice_data());
  ASSERT_TRUE(list.splice().span);
  EXPECT_EQ(list.splice().span->span.start.offset, 3u);

  // The ambiguity nodes get no positions; the copies of the rule do.
  Bench e({"r: _a Z", "_a: X"}, true, true);
  std::vector<TreeValue> alts;
  alts.push_back(e.build(1, vals(e.tok("x", 0))));
  alts.push_back(e.build(1, vals(e.tok("x", 0))));
  TreeValue lifted = e.build(0, vals(e.node(kAmbigDisplayId, std::move(alts)), e.tok("z", 1)));
  EXPECT_EQ(meta_of(lifted, e.ctx), "none");
  EXPECT_EQ(meta_of(e.ctx.arena.nodes.at(lifted.tree().children_start), e.ctx), "0-2");
}

TEST(EarleyTreeBuilder, TransformerTakesEveryNodeAndLatchesTheFirstError) {
  Bench b({"r: _c X", "_c: X", "?one: X _F", "s: X"});
  driver_test::RecordingTransformer t;
  b.ctx.transformer = &t;
  // The inlined rule goes to the transformer too (no Splice), so its parent
  // has no children to splice: the first error is latched, the build goes on.
  TreeValue c = b.build(1, vals(b.tok("a")), BuildTarget::Inner);
  EXPECT_EQ(b.show(c), "H0");
  EXPECT_EQ(b.show(b.build(0, vals(std::move(c), b.tok("b")), BuildTarget::Inner)), "H1");
  EXPECT_EQ(b.show(b.build(2, vals(b.tok("x"), b.tok("f")))), "x");  // no callback
  ASSERT_EQ(t.log.size(), 2u);
  EXPECT_EQ(t.log[1], "reduce 0 [Handle(Handle(0)), Token(TokenArenaIdx(1))]");
  ASSERT_TRUE(b.ctx.error);
  EXPECT_EQ(b.ctx.error->get_if<ParseError::Callback>()->message,
            "reduce callback for splice rule (display id 0) returned a value with no children to splice into the "
            "parent");

  Bench f({"s: X"});
  driver_test::RecordingTransformer failing;
  failing.fail_after = 0;
  f.ctx.transformer = &failing;
  EXPECT_EQ(f.show(f.build(0, vals(f.tok("x")))), "_");
  ASSERT_TRUE(f.ctx.error);
  EXPECT_EQ(f.ctx.error->get_if<ParseError::Callback>()->message, kTransformerFailedMessage);
}

}  // namespace
