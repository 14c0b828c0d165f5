// Reduction values and reduction spans (see reduce.h).
//
// The native path appends a node's children straight into the node arena, so
// an ordinary rule costs no temporary vector; only inlined rules (which yield
// a Splice) and transformer reductions collect into a vector of their own.
// Children of a spliced Tree are copied out of the node arena into the same
// arena: the copy goes by index after reserving room, never through a
// reference that a reallocation could invalidate.
#include "engine/lalr/reduce.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "engine/threads/run_pause.h"

namespace quenvik {

namespace {

// Initial room of a Splice built from scratch by a native reduction.
constexpr std::size_t kFreshSpliceRoom = 8;

// A spliced list at least this long comes to a pause point once moved or
// copied. A right-recursive inlined list (`_items: value "," _items`) moves
// the whole list again at each level, all after its last token, where the
// lexer pauses no more: 40,000 items took 2.8 s. Shorter lists move at most
// some 8 million values (about 10 ms) between two pauses.
constexpr std::size_t kPausedSpliceValues = 4096;

// Takes a child out of the value stack, leaving None in its place.
TreeValue take_child(std::span<TreeValue> children, std::uint64_t i) {
  if (i >= children.size()) throw InternalError("rule shape names a child outside the reduction");
  return std::exchange(children[static_cast<std::size_t>(i)], TreeValue::none());
}

// Appends copies of the arena slice of `tree` to `out` (which may be `nodes`).
void append_tree_children(const TreeNode& tree, std::vector<TreeValue>& nodes, std::vector<TreeValue>& out) {
  const std::uint64_t first = tree.children_start;
  const std::uint64_t last = first + tree.children_len;
  if (last > nodes.size()) throw InternalError("tree children outside the node arena");
  // Grow geometrically: `out` may be the node arena itself, and exact-size
  // reserves on every splice would make building quadratic.
  const std::size_t need = out.size() + tree.children_len;
  if (out.capacity() < need) out.reserve(std::max(need, out.capacity() * 2));
  for (std::uint64_t j = first; j < last; ++j) {
    TreeValue copy = clone_tree_value(nodes[static_cast<std::size_t>(j)]);
    out.push_back(std::move(copy));
  }
  if (tree.children_len >= kPausedSpliceValues) [[unlikely]]
    run_pause_point();
}

// Moves a spliced Splice's children to the end of `out`. A left-recursive
// inlined list (_items: _items "," value) splices the growing list into each
// new one; taking over its vector when `out` is still an empty vector of its
// own keeps that linear instead of quadratic, with the same result. Forced
// inline: every list an ordinary rule splices comes here, and as a call of
// its own it cost a parse of 1 MB of JSON 0.3% more instructions.
[[gnu::always_inline]] inline void take_splice_children(TreeValue& child, const std::vector<TreeValue>& nodes,
                                                        std::vector<TreeValue>& out) {
  std::vector<TreeValue>& children = child.splice().children;
  if (out.empty() && &out != &nodes) {
    out = std::move(children);
  } else {
    extend_tree_values(out, children.begin(), children.end());
    if (children.size() >= kPausedSpliceValues) [[unlikely]]
      run_pause_point();
  }
}

// Whether an entry after the first names child `slot`.
bool names_slot_again(const RuleShape& shape, std::uint64_t slot) {
  for (std::size_t i = 1; i < shape.entries.size(); ++i)
    if (shape.entries[i].child == slot) return true;
  return false;
}

// A Splice value that still holds its record (not moved out of).
bool spliced_splice(const TreeValue& v) { return v.holds_splice_data(); }

inline void append_placeholders(std::vector<TreeValue>& out, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(TreeValue::none());
}

// Children of a native reduction, appended to `out` (the node arena itself
// for an ordinary rule, a fresh vector for an inlined one), from shape entry
// `first` on.
inline void collect_native(const RuleShape& shape, std::span<TreeValue> children, std::vector<TreeValue>& nodes,
                           std::vector<TreeValue>& out, std::size_t first = 0) {
  for (std::size_t i = first; i < shape.entries.size(); ++i) {
    const ShapeEntry& e = shape.entries[i];
    append_placeholders(out, e.placeholders);
    if (!e.splice) {
      // The common case: the child moves straight into place.
      if (e.child >= children.size()) throw InternalError("rule shape names a child outside the reduction");
      TreeValue& slot = children[static_cast<std::size_t>(e.child)];
      out.push_back(std::move(slot));
      slot = TreeValue::none();
      continue;
    }
    TreeValue child = take_child(children, e.child);
    if (e.splice && child.is(TreeValueKind::Tree)) {
      append_tree_children(child.tree(), nodes, out);
    } else if (e.splice && child.is(TreeValueKind::Splice)) {
      take_splice_children(child, nodes, out);
    } else {
      out.push_back(std::move(child));
    }
  }
  append_placeholders(out, shape.trailing_placeholders);
}

// Children of a transformer reduction. A spliced Handle keeps its place with
// bit 31 set; a value that has no children cannot be spliced.
std::expected<void, ParseError> collect_for_transformer(const RuleShape& shape, std::span<TreeValue> children,
                                                        std::vector<TreeValue>& nodes, std::vector<TreeValue>& out) {
  for (const ShapeEntry& e : shape.entries) {
    append_placeholders(out, e.placeholders);
    TreeValue child = take_child(children, e.child);
    if (!e.splice) {
      out.push_back(std::move(child));
      continue;
    }
    switch (child.kind()) {
      case TreeValueKind::Tree:
        append_tree_children(child.tree(), nodes, out);
        break;
      case TreeValueKind::Splice:
        take_splice_children(child, nodes, out);
        break;
      case TreeValueKind::Handle:
        out.push_back(TreeValue::handle(child.handle() | kHandleSpliceFlag));
        break;
      default:
        return std::unexpected(ParseError::callback("reduce callback for splice rule (display id " +
                                                    std::to_string(shape.display_id) +
                                                    ") returned a value with no children to splice into the parent"));
    }
  }
  append_placeholders(out, shape.trailing_placeholders);
  return {};
}

// An expand-single-child result passes the node up unchanged; a Handle there
// gets the reduction's span stamped on its slot (only under Embedded hooks:
// `hooks` is null for Native ones).
TreeValue pass_single_child(TreeValue value, const ReduceHooks* hooks, std::optional<PendingSpan>* span) {
  if (hooks != nullptr && value.is(TreeValueKind::Handle) && !hooks->is_native() && span != nullptr && *span) {
    PendingSpan taken = std::move(**span);
    span->reset();
    hooks->hook->queue_stamp(value.handle() & ~kHandleSpliceFlag, std::move(taken));
  }
  return value;
}
TreeValue pass_single_child(TreeValue value, const ReduceHooks& hooks, std::optional<PendingSpan>& span) {
  return pass_single_child(std::move(value), &hooks, &span);
}

void check_arena_room(const std::vector<TreeValue>& nodes) {
  // Children indices and lengths are u32 and 0xFFFFFFFF means absent.
  if (nodes.size() >= std::numeric_limits<std::uint32_t>::max())
    throw InternalError("node arena exceeds the u32 index range");
}

// Appends an ordinary rule's children to the end of the node arena and
// returns where they start.
std::size_t collect_ordinary(const RuleShape& shape, std::span<TreeValue> children, std::vector<TreeValue>& nodes) {
  const std::size_t start = nodes.size();
  collect_native(shape, children, nodes, nodes);
  check_arena_room(nodes);
  return start;
}

// Takes the last value back out of the node arena (the one child an
// expand-single-child rule hands up).
TreeValue take_last(std::vector<TreeValue>& nodes) {
  TreeValue only = std::move(nodes.back());
  nodes.pop_back();
  return only;
}

// The native path of reduce_by_shape. `hooks` and `span` are null for Native
// hooks; under Embedded hooks they are the run's, for the stamp on a Handle
// passed up.
TreeValue build_native(const RuleShape& shape, std::span<TreeValue> children, std::vector<TreeValue>& nodes,
                       const ReduceHooks* hooks, std::optional<PendingSpan>* span) {
  const DisplayId d = shape.display_id;
  if (!shape.inline_) {
    // An expand-single-child rule of one plain child (value: STRING) hands
    // that child up: skip parking it in the node arena and taking it back.
    if (shape.expand1 && shape.entries.size() == 1 && shape.trailing_placeholders == 0 &&
        !shape.entries.front().splice && shape.entries.front().placeholders == 0) {
      if (nodes.size() + 1 >= std::numeric_limits<std::uint32_t>::max())
        throw InternalError("node arena exceeds the u32 index range");
      return pass_single_child(take_child(children, shape.entries.front().child), hooks, span);
    }
    const std::size_t start = collect_ordinary(shape, children, nodes);
    const std::size_t count = nodes.size() - start;
    if (shape.expand1 && count == 1) return pass_single_child(take_last(nodes), hooks, span);
    return TreeValue::tree(d, static_cast<ArenaIdx>(start), static_cast<std::uint32_t>(count));
  }
  // An inlined rule whose first child is a spliced Splice (the left-recursive
  // list _items: _items "," value) would take over that Splice's children
  // vector into a fresh one anyway; taking over the Splice itself also
  // keeps its record, so a list item costs no allocation.
  if (const ShapeEntry* e = shape.entries.empty() ? nullptr : &shape.entries.front();
      e != nullptr && e->splice && e->placeholders == 0 && e->child < children.size() &&
      spliced_splice(children[static_cast<std::size_t>(e->child)])) {
    TreeValue value = take_child(children, e->child);
    SpliceData& data = value.splice();
    data.span.reset();
    collect_native(shape, children, nodes, data.children, 1);
    if (shape.expand1 && data.children.size() == 1)
      return pass_single_child(std::move(data.children.front()), hooks, span);
    return value;
  }
  // A fresh Splice usually starts a list that the rule above keeps growing
  // in place (see above): room for a few items up front saves the first
  // reallocations. Not when the first child is spliced: its children
  // vector may be taken over instead.
  std::vector<TreeValue> collected;
  if (!shape.entries.empty() && !shape.entries.front().splice) collected.reserve(kFreshSpliceRoom);
  collect_native(shape, children, nodes, collected);
  if (shape.expand1 && collected.size() == 1) return pass_single_child(std::move(collected.front()), hooks, span);
  return TreeValue::splice(std::move(collected));
}

}  // namespace

TreeValue reduce_native(const RuleShape& shape, std::span<TreeValue> children, std::vector<TreeValue>& nodes) {
  return build_native(shape, children, nodes, nullptr, nullptr);
}

void reduce_native_in_place(const RuleShape& shape, std::span<TreeValue> children, std::vector<TreeValue>& nodes) {
  if (children.empty()) throw InternalError("in-place reduction without children");
  if (passes_plain_child(shape)) {
    const std::uint64_t c = shape.entries.front().child;
    if (c >= children.size()) throw InternalError("rule shape names a child outside the reduction");
    if (nodes.size() + 1 >= std::numeric_limits<std::uint32_t>::max())
      throw InternalError("node arena exceeds the u32 index range");
    if (c != 0) children[0] = std::move(children[static_cast<std::size_t>(c)]);
    return;
  }
  // The left-recursive inlined list again (see build_native), its Splice
  // left where it is. The Splice's own children vector is the target, so no
  // later entry may name slot 0 again (the grammar never builds such a shape,
  // but a repeat would move the Splice into itself): one of those takes the
  // general path, where the repeat finds None.
  if (shape.inline_ && !shape.entries.empty() && shape.entries.front().child == 0 && shape.entries.front().splice &&
      shape.entries.front().placeholders == 0 && spliced_splice(children[0]) && !names_slot_again(shape, 0)) {
    SpliceData& data = children[0].splice();
    data.span.reset();
    collect_native(shape, children, nodes, data.children, 1);
    if (shape.expand1 && data.children.size() == 1) {
      TreeValue only = std::move(data.children.front());
      children[0] = std::move(only);
    }
    return;
  }
  if (!shape.inline_) {
    // An ordinary rule: its Tree is built in the slot, not moved there (a
    // moved temporary stalls, see TreeValue).
    const std::size_t start = collect_ordinary(shape, children, nodes);
    const std::size_t count = nodes.size() - start;
    if (shape.expand1 && count == 1) {
      children[0] = take_last(nodes);
      return;
    }
    TreeValue& slot = children[0];
    std::destroy_at(&slot);
    std::construct_at(
        &slot, TreeNode{shape.display_id, static_cast<ArenaIdx>(start), static_cast<std::uint32_t>(count), kAbsentIdx});
    return;
  }
  children[0] = build_native(shape, children, nodes, nullptr, nullptr);
}

std::expected<TreeValue, ParseError> reduce_by_shape(const RuleShape& shape, std::span<TreeValue> children,
                                                     std::vector<TreeValue>& nodes,
                                                     const std::vector<LexedToken>& tokens,
                                                     const std::vector<NodeMeta>& metas, const ReduceHooks& hooks,
                                                     std::optional<PendingSpan>& span) {
  const DisplayId d = shape.display_id;
  if (!hooks.reduction_routed(d)) return build_native(shape, children, nodes, &hooks, &span);

  std::vector<TreeValue>& collected = hooks.collected;
  collected.clear();
  if (auto ok = collect_for_transformer(shape, children, nodes, collected); !ok) {
    collected.clear();
    return std::unexpected(ok.error());
  }
  bool flagged = false;
  if (shape.expand1) {
    for (const TreeValue& v : collected)
      if (v.is(TreeValueKind::Handle) && (v.handle() & kHandleSpliceFlag) != 0) flagged = true;
    if (!flagged && collected.size() == 1) {
      TreeValue only = std::move(collected.front());
      collected.clear();
      return pass_single_child(std::move(only), hooks, span);
    }
  }
  const ReduceArenas arenas{nodes, tokens, metas};
  TreeValue value = flagged ? hooks.hook->queue_reduce_flagged(span, arenas, d, std::move(collected))
                            : hooks.hook->queue_reduce(span, arenas, d, std::move(collected));
  // Whatever the hook left of the children goes now; the storage stays.
  collected.clear();
  if (hooks.hook->bridge_failed()) return std::unexpected(ParseError::callback(std::string(kTransformerFailedMessage)));
  return value;
}

std::pair<std::optional<Positions>, bool> scan_reduction_span(std::span<const TreeValue> children,
                                                              const std::vector<LexedToken>& tokens,
                                                              const std::vector<NodeMeta>& metas) {
  bool poison = false;
  std::optional<Positions> first;
  for (const TreeValue& c : children) {
    ChildSpan s = child_span(c, tokens, metas);
    if (s.kind == ChildSpan::Kind::Empty) continue;
    if (s.kind == ChildSpan::Kind::Opaque)
      poison = true;
    else
      first = s.positions;
    break;
  }
  std::optional<Positions> last;
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    ChildSpan s = child_span(*it, tokens, metas);
    if (s.kind == ChildSpan::Kind::Empty) continue;
    if (s.kind == ChildSpan::Kind::Opaque)
      poison = true;
    else
      last = s.positions;
    break;
  }
  if (first && last) {
    return {Positions{first->line, first->column, first->start_pos, last->end_line, last->end_column, last->end_pos},
            false};
  }
  return {std::nullopt, poison};
}

namespace {

const NodeMeta& meta_at(const std::vector<NodeMeta>& metas, MetaIdx i) {
  if (i >= metas.size()) throw InternalError("meta index outside the meta arena");
  return metas[i];
}

// One pass of collect_pending_span: forward for the start endpoint, backward
// for the end endpoint.
template <class It>
SpanEnd collect_endpoint(It first, It last, bool end_side, const std::vector<LexedToken>& tokens,
                         const std::vector<NodeMeta>& metas) {
  std::vector<SpanSource> list;
  auto found = [&list](TextPos p) {
    if (list.empty()) return SpanEnd::resolved(p);
    list.push_back(SpanSource::known(p));
    return SpanEnd::from_sources(std::move(list));
  };
  for (; first != last; ++first) {
    const TreeValue& c = *first;
    switch (c.kind()) {
      case TreeValueKind::Token: {
        const TokenArenaIdx i = c.token_index();
        if (i >= tokens.size()) throw InternalError("token index outside the token arena");
        const Positions p = token_positions(tokens[i]);
        if (p.complete()) return found(end_side ? p.end() : p.start());
        break;
      }
      case TreeValueKind::Tree: {
        const MetaIdx m = c.tree().meta;
        if (m == kAbsentIdx) break;
        const NodeMeta& meta = meta_at(metas, m);
        if (meta.kind == MetaKind::Empty) break;
        if (meta.kind == MetaKind::Poisoned) return SpanEnd::opaque();
        if (meta.all_known()) return found(end_side ? meta.container.end() : meta.container.start());
        list.push_back(SpanSource::meta_ref(m));
        break;
      }
      case TreeValueKind::None:
        break;
      case TreeValueKind::Splice: {
        const std::optional<ValueSpan>& vs = c.splice().span;
        if (!vs) break;
        if (vs->kind == ValueSpan::Kind::Span) return found(end_side ? vs->span.end : vs->span.start);
        if (vs->kind == ValueSpan::Kind::Poisoned) return SpanEnd::opaque();
        const SpanEnd& e = end_side ? vs->pending.end : vs->pending.start;
        if (e.kind == SpanEnd::Kind::Opaque) return SpanEnd::opaque();
        if (e.kind == SpanEnd::Kind::Resolved) {
          if (e.pos) return found(*e.pos);
          break;
        }
        list.insert(list.end(), e.sources.begin(), e.sources.end());
        if (!e.sources.empty() && e.sources.back().kind == SpanSourceKind::Known)
          return SpanEnd::from_sources(std::move(list));
        break;
      }
      case TreeValueKind::Foreign:
        return SpanEnd::opaque();
      case TreeValueKind::Handle:
        list.push_back(SpanSource::slot(c.handle() & ~kHandleSpliceFlag));
        break;
    }
  }
  if (list.empty()) return SpanEnd::resolved(std::nullopt);
  return SpanEnd::from_sources(std::move(list));
}

}  // namespace

PendingSpan collect_pending_span(std::span<const TreeValue> children, const std::vector<LexedToken>& tokens,
                                 const std::vector<NodeMeta>& metas) {
  return PendingSpan{collect_endpoint(children.begin(), children.end(), false, tokens, metas),
                     collect_endpoint(children.rbegin(), children.rend(), true, tokens, metas)};
}

}  // namespace quenvik
