// Earley tree building (see tree_builder.h). A rule's children are written
// once, straight to where they end up: the node arena for a node, the list of
// a Splice for an inlined rule, the transformer's child list, or the single
// value of an expand-single-child rule. Only explicit ambiguity copies values
// around (the alternatives it multiplies). Its loops, and the moves of
// spliced lists, count the values for the pause points (ctx.pauses): the
// rest of the build pauses with the extraction's steps, each of which makes
// a rule's few values. The arena and the lists grow with pause points too
// (paused_growth.h): a doubling of a big explicit tree's arena moved 400 MB
// in one stretch.
#include "engine/earley/tree_builder.h"

#include <algorithm>
#include <utility>

#include "engine/threads/paused_growth.h"

namespace quenvik {

namespace {

inline constexpr std::string_view kSpliceWithoutChildrenMessage =
    "reduce callback for splice rule (display id {}) returned a value with no children to splice into the parent";

const RuleTreePlan& plan_at(std::span<const RuleTreePlan> plans, std::uint32_t rule) {
  if (rule >= plans.size()) throw InternalError("rule index outside the tree plans");
  const RuleTreePlan& plan = plans[rule];
  if (plan.shape == nullptr) throw InternalError("tree plan without a rule shape");
  return plan;
}

bool has_display_id(const TreeValue& v, DisplayId id) { return v.is(TreeValueKind::Tree) && v.tree().data_id == id; }

void check_arena_room(const std::vector<TreeValue>& nodes, std::uint64_t extra) {
  if (nodes.size() + extra >= kAbsentIdx) throw InternalError("node arena exceeds the u32 index range");
}

void latch(TreeBuildContext& ctx, ParseError error) {
  if (!ctx.error) ctx.error = std::move(error);
}

std::string splice_without_children_message(DisplayId id) {
  std::string text(kSpliceWithoutChildrenMessage);
  text.replace(text.find("{}"), 2, std::to_string(id));
  return text;
}

TreeValue& child_at(std::span<TreeValue> children, std::uint64_t index) {
  if (index >= children.size()) throw InternalError("tree plan child index outside the derivation's values");
  return children[index];
}

// The number of values the plan makes of `children`.
std::uint64_t count_values(const RuleShape& shape, std::span<TreeValue> children, std::size_t first_entry) {
  std::uint64_t count = shape.trailing_placeholders;
  for (std::size_t e = first_entry; e < shape.entries.size(); ++e) {
    const ShapeEntry& entry = shape.entries[e];
    const TreeValue& v = child_at(children, entry.child);
    count += entry.placeholders;
    if (entry.splice && v.is(TreeValueKind::Tree))
      count += v.tree().children_len;
    else if (entry.splice && v.holds_splice_data())
      count += v.splice().children.size();
    else
      count += 1;
  }
  return count;
}

// Hands the plan's values, from entry `first_entry` on, to `sink` in order,
// taking the children (they are consumed). A spliced node's children are
// copied out of the arena; a spliced Splice gives up its own.
template <class Sink>
void emit_values(const RuleShape& shape, std::span<TreeValue> children, std::size_t first_entry, TreeBuildContext& ctx,
                 Sink&& sink) {
  const std::vector<TreeValue>& nodes = ctx.arena.nodes;
  for (std::size_t e = first_entry; e < shape.entries.size(); ++e) {
    const ShapeEntry& entry = shape.entries[e];
    for (std::uint64_t k = 0; k < entry.placeholders; ++k) sink(TreeValue::none());
    TreeValue& v = child_at(children, entry.child);
    if (!entry.splice) {
      sink(std::move(v));
    } else if (v.is(TreeValueKind::Tree)) {
      // An inlined rule's node, where explicit ambiguity makes one instead of
      // a Splice: the copy of its children is counted.
      const TreeNode t = v.tree();
      if (std::uint64_t{t.children_start} + t.children_len > nodes.size())
        throw InternalError("spliced node's children outside the node arena");
      ctx.pauses.tick(t.children_len);
      // The sink may append to the arena itself: its room was reserved.
      for (std::uint32_t i = 0; i < t.children_len; ++i) sink(clone_tree_value(nodes[t.children_start + i]));
    } else if (v.holds_splice_data()) {
      // A right-recursive inlined list moves the whole list again at each
      // level: counted too.
      ctx.pauses.tick(v.splice().children.size());
      for (TreeValue& c : v.splice().children) sink(std::move(c));
    } else {
      if (ctx.transformer != nullptr)
        latch(ctx, ParseError::callback(splice_without_children_message(shape.display_id)));
      sink(std::move(v));
    }
  }
  for (std::uint64_t k = 0; k < shape.trailing_placeholders; ++k) sink(TreeValue::none());
}

}  // namespace

TreeValue append_tree(TreeBuildContext& ctx, DisplayId id, std::span<TreeValue> values) {
  std::vector<TreeValue>& nodes = ctx.arena.nodes;
  check_arena_room(nodes, values.size());
  keep_room_with_pauses(nodes, values.size());
  const auto start = static_cast<ArenaIdx>(nodes.size());
  extend_tree_values(nodes, values.begin(), values.end());
  return TreeValue::tree(id, start, static_cast<std::uint32_t>(values.size()));
}

std::vector<RuleTreePlan> build_tree_plans(std::span<const RuleRecord> rules, bool explicit_ambiguity) {
  std::vector<RuleTreePlan> plans;
  plans.reserve(rules.size());
  for (const RuleRecord& r : rules) {
    RuleTreePlan plan;
    plan.shape = &r.shape;
    plan.explicit_ambiguity = explicit_ambiguity;
    if (explicit_ambiguity && !r.expansion.empty()) {
      std::vector<std::uint64_t> positions;
      for (std::size_t i = 0; i < r.expansion.size(); ++i) {
        const Symbol& s = r.expansion[i];
        if (r.keep_all_tokens || (!s.is_terminal && !s.name.empty() && s.name[0] == '_')) positions.push_back(i);
      }
      if (!positions.empty()) plan.expandable = std::move(positions);
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

std::vector<TreeValue> children_of(const TreeValue& value, TreeBuildContext& ctx) {
  ctx.pauses.tick(value.is(TreeValueKind::Tree) ? value.tree().children_len : 1);
  if (!value.is(TreeValueKind::Tree)) {
    std::vector<TreeValue> one;
    one.push_back(clone_tree_value(value));
    return one;
  }
  const TreeNode& t = value.tree();
  const std::vector<TreeValue>& nodes = ctx.arena.nodes;
  if (std::uint64_t{t.children_start} + t.children_len > nodes.size())
    throw InternalError("node's children outside the node arena");
  return clone_tree_value_slice(nodes.data() + t.children_start, t.children_len);
}

TreeValue build_rule_node(std::span<const RuleTreePlan> plans, std::uint32_t rule, std::span<TreeValue> children,
                          TreeBuildContext& ctx, BuildTarget target) {
  if (plan_at(plans, rule).explicit_ambiguity) {
    if (auto lists = collapse_iambig(children, ctx)) {
      std::vector<TreeValue> results;
      keep_room_with_pauses(results, lists->size());
      for (std::vector<TreeValue>& list : *lists)
        results.push_back(expand_ambiguous_children(plans, rule, list, ctx, target));
      return append_tree(ctx, kAmbigDisplayId, results);
    }
  }
  return expand_ambiguous_children(plans, rule, children, ctx, target);
}

std::optional<std::vector<std::vector<TreeValue>>> collapse_iambig(std::span<const TreeValue> children,
                                                                   TreeBuildContext& ctx) {
  if (children.empty() || !has_display_id(children.front(), kIambigDisplayId)) return std::nullopt;
  // Only a list's head can be an `_iambig`, and an alternative's own values
  // come first in the lists it makes, so expanding the head of the joined
  // list (alternative, then the rest) until it is no `_iambig` gives the
  // lists in order, depth first, without recursion. A list made of an empty
  // alternative is final: its head is one of the rest.
  struct Pending {
    std::vector<TreeValue> values;
    bool final = false;
  };
  std::vector<std::vector<TreeValue>> out;
  std::vector<Pending> stack;
  const auto push_alternatives = [&](std::span<const TreeValue> list) {
    const std::vector<TreeValue> alternatives = children_of(list.front(), ctx);
    for (std::size_t a = alternatives.size(); a-- > 0;) {
      Pending p{children_of(alternatives[a], ctx), false};
      p.final = p.values.empty();
      ctx.pauses.tick(list.size());
      for (std::size_t k = 1; k < list.size(); ++k) p.values.push_back(clone_tree_value(list[k]));
      stack.push_back(std::move(p));
    }
  };
  push_alternatives(children);
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    if (!p.final && has_display_id(p.values.front(), kIambigDisplayId)) {
      push_alternatives(p.values);
    } else {
      keep_room_with_pauses(out, 1);
      out.push_back(std::move(p.values));
    }
  }
  return out;
}

TreeValue expand_ambiguous_children(std::span<const RuleTreePlan> plans, std::uint32_t rule,
                                    std::span<TreeValue> children, TreeBuildContext& ctx, BuildTarget target) {
  const RuleTreePlan& plan = plan_at(plans, rule);
  if (!plan.expandable) return build_rule_children(plans, rule, children, ctx, target);
  std::vector<std::size_t> noted;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!has_display_id(children[i], kAmbigDisplayId)) continue;
    std::vector<TreeValue> flat;
    for (TreeValue& alternative : children_of(children[i], ctx)) {
      if (has_display_id(alternative, kAmbigDisplayId)) {
        for (TreeValue& inner : children_of(alternative, ctx)) flat.push_back(std::move(inner));
      } else {
        flat.push_back(std::move(alternative));
      }
    }
    children[i] = append_tree(ctx, kAmbigDisplayId, flat);
    const std::vector<std::uint64_t>& expandable = *plan.expandable;
    if (std::find(expandable.begin(), expandable.end(), i) != expandable.end()) noted.push_back(i);
  }
  if (noted.empty()) return build_rule_children(plans, rule, children, ctx, target);

  std::vector<std::vector<TreeValue>> options;
  options.reserve(children.size());
  for (std::size_t j = 0; j < children.size(); ++j) {
    if (std::find(noted.begin(), noted.end(), j) != noted.end()) {
      options.push_back(children_of(children[j], ctx));
    } else {
      options.emplace_back();
      options.back().push_back(clone_tree_value(children[j]));
    }
  }
  // The combinations in order, the last position varying fastest.
  std::vector<TreeValue> results;
  std::vector<std::size_t> pick(options.size(), 0);
  const bool any_empty = std::any_of(options.begin(), options.end(), [](const auto& o) { return o.empty(); });
  while (!any_empty) {
    ctx.pauses.tick(options.size());
    std::vector<TreeValue> combination;
    combination.reserve(options.size());
    for (std::size_t j = 0; j < options.size(); ++j) combination.push_back(clone_tree_value(options[j][pick[j]]));
    keep_room_with_pauses(results, 1);
    results.push_back(build_rule_children(plans, rule, combination, ctx, target));
    std::size_t j = options.size();
    while (j > 0 && ++pick[j - 1] == options[j - 1].size()) pick[--j] = 0;
    if (j == 0) break;
  }
  return append_tree(ctx, kAmbigDisplayId, results);
}

TreeValue build_rule_children(std::span<const RuleTreePlan> plans, std::uint32_t rule, std::span<TreeValue> children,
                              TreeBuildContext& ctx, BuildTarget target) {
  const RuleTreePlan& plan = plan_at(plans, rule);
  const RuleShape& shape = *plan.shape;
  // Positions come from the children as received, read before they are taken.
  std::pair<std::optional<Positions>, bool> span{std::nullopt, false};
  if (ctx.propagate_positions) span = scan_reduction_span(children, ctx.arena.tokens, ctx.arena.metas);

  const bool as_splice =
      target == BuildTarget::Inner && shape.inline_ && !plan.explicit_ambiguity && ctx.transformer == nullptr;
  // An inlined rule whose list starts with an inlined child's list grows
  // that list.
  std::vector<TreeValue> list;
  std::size_t first_entry = 0;
  if (as_splice && !shape.entries.empty()) {
    const ShapeEntry& head = shape.entries.front();
    TreeValue& v = child_at(children, head.child);
    if (head.splice && head.placeholders == 0 && v.holds_splice_data()) {
      list = std::move(v.splice().children);
      first_entry = 1;
    }
  }
  const std::uint64_t count = list.size() + count_values(shape, children, first_entry);

  TreeValue value;
  if (shape.expand1 && count == 1) {
    if (!list.empty()) {
      value = std::move(list.front());
    } else {
      emit_values(shape, children, first_entry, ctx, [&value](TreeValue&& v) { value = std::move(v); });
    }
  } else if (ctx.transformer != nullptr) {
    std::vector<TreeValue> values;
    values.reserve(static_cast<std::size_t>(count));
    emit_values(shape, children, 0, ctx, [&values](TreeValue&& v) { values.push_back(std::move(v)); });
    std::optional<PendingSpan> no_span;
    const ReduceArenas arenas{ctx.arena.nodes, ctx.arena.tokens, ctx.arena.metas};
    value = ctx.transformer->queue_reduce(no_span, arenas, shape.display_id, std::move(values));
    if (ctx.transformer->bridge_failed()) latch(ctx, ParseError::callback(std::string(kTransformerFailedMessage)));
  } else if (as_splice) {
    keep_room_with_pauses(list, static_cast<std::size_t>(count) - list.size());
    emit_values(shape, children, first_entry, ctx, [&list](TreeValue&& v) { list.push_back(std::move(v)); });
    value = TreeValue::splice(std::move(list));
  } else {
    std::vector<TreeValue>& nodes = ctx.arena.nodes;
    check_arena_room(nodes, count);
    keep_room_with_pauses(nodes, static_cast<std::size_t>(count));
    const auto start = static_cast<ArenaIdx>(nodes.size());
    emit_values(shape, children, 0, ctx, [&nodes](TreeValue&& v) { nodes.push_back(std::move(v)); });
    value = TreeValue::tree(shape.display_id, start, static_cast<std::uint32_t>(count));
  }
  if (ctx.propagate_positions) merge_child_meta(value, span.first, span.second, ctx.arena.metas);
  return value;
}

}  // namespace quenvik
