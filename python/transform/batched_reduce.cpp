// The hooks through which the LALR driver hands an embedded transformer its
// work, and the driver's view of the bridge (make_embedded_transformer). A
// reduction that the routing sends to Python is queued, not called: its
// children become child records of the current batch slot (tokens copied,
// pending values named by their value slot, natively built subtrees copied
// out of the parser's arenas into side trees), its pending span becomes a
// span plan, and the driver gets a Handle for the value slot that the flush
// will fill. Routed tokens and position stamps queue the same way. No Python
// object is touched here unless the queue reaches `batch_size`, when it is
// flushed once the batch lock is given back, with the interpreter lock taken
// (or a Python value among the children is copied, before the batch lock is
// taken): the batch lock is never held while waiting for the interpreter
// lock.
#include "python/transform/batched_reduce.h"

#include <string>

#include "python/runtime/threads/gil.h"
#include "python/transform/batch_flush.h"
#include "python/tree/host_object.h"

namespace quenvik::py {
namespace {

// Value-slot indices stay below bit 31, the splice marker of a Handle.
constexpr std::size_t kSlotCeiling = std::size_t{1} << 31;

// A queueing failure, latched once the batch lock is given back.
struct QueueFailure {
  const char* message;
};

using MetaRefTable = std::vector<std::pair<MetaIdx, std::uint32_t>>;

std::optional<std::uint32_t> remapped(const MetaRefTable& table, MetaIdx meta) {
  for (const auto& [from, to] : table) {
    if (from == meta) return to;
  }
  return std::nullopt;
}

// Rewrites the MetaRefs of one end through `remap`; an end naming a meta
// outside the copy becomes opaque.
void remap_span_end(SpanEnd& end, const MetaRefTable& remap) {
  if (end.kind != SpanEnd::Kind::Sources) return;
  for (SpanSource& source : end.sources) {
    if (source.kind != SpanSourceKind::MetaRef) continue;
    auto to = remapped(remap, source.value);
    if (!to) {
      end = SpanEnd::opaque();
      return;
    }
    source.value = *to;
  }
}

const LexedToken& token_at(const ReduceArenas& arenas, TokenArenaIdx index) {
  if (index >= arenas.tokens.size()) throw InternalError("internal: token index outside the token arena");
  return arenas.tokens[index];
}

// A copy of a Foreign value with its own reference to the host object.
TreeValue copy_foreign(const TreeValue& value) {
  const HostObject* host = host_object_of(value);
  if (host == nullptr) return clone_tree_value(value);
  AcquiredGil gil;
  return TreeValue::foreign(std::make_shared<const HostObject>(PyRef::borrow(host->get())));
}

// A compact copy of the subtree of `node` (see the header of this file). A
// routed root over a natively built tree copies the whole tree in one
// reduction, after the last token: the copy comes to a pause point every so
// many values, as the lexer would.
std::unique_ptr<TreeArena> copy_side_tree(const ReduceArenas& arenas, const TreeNode& node) {
  struct Work {
    TreeNode node;
    std::size_t at;  // position in the copy's nodes; npos for the root
  };
  constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
  auto copy = std::make_unique<TreeArena>();
  copy->no_transformer = false;
  MetaRefTable remap;
  std::vector<Work> stack{{node, kRoot}};
  PauseCountdown<4096> pause;
  while (!stack.empty()) {
    const Work item = stack.back();
    stack.pop_back();
    const std::size_t start = item.node.children_start;
    const std::size_t length = item.node.children_len;
    pause.tick(length);
    if (start + length > arenas.nodes.size()) throw InternalError("internal: children slice outside the node arena");
    if (copy->nodes.size() + length >= kAbsentIdx) throw InternalError("internal: side tree too large");
    const auto new_start = static_cast<ArenaIdx>(copy->nodes.size());
    for (std::size_t i = start; i < start + length; ++i) {
      const TreeValue& value = arenas.nodes[i];
      switch (value.kind()) {
        case TreeValueKind::Token:
          copy->tokens.push_back(token_at(arenas, value.token_index()));
          copy->nodes.push_back(TreeValue::token(static_cast<TokenArenaIdx>(copy->tokens.size() - 1)));
          break;
        case TreeValueKind::Tree:
          copy->nodes.push_back(TreeValue(value.tree()));
          break;
        case TreeValueKind::None:
          copy->nodes.push_back(TreeValue::none());
          break;
        case TreeValueKind::Handle:
          copy->nodes.push_back(TreeValue::handle(value.handle()));
          break;
        case TreeValueKind::Foreign:
          copy->nodes.push_back(copy_foreign(value));
          break;
        case TreeValueKind::Splice:
          copy->nodes.push_back(clone_tree_value(value));
          break;
      }
    }
    for (std::size_t i = 0; i < length; ++i) {
      const TreeValue& value = copy->nodes[new_start + i];
      if (value.is(TreeValueKind::Tree)) stack.push_back({value.tree(), new_start + i});
    }
    MetaIdx new_meta = kAbsentIdx;
    if (item.node.meta != kAbsentIdx) {
      if (item.node.meta >= arenas.metas.size()) throw InternalError("internal: meta index outside the meta arena");
      copy->metas.push_back(clone_node_meta(arenas.metas[item.node.meta]));
      new_meta = static_cast<MetaIdx>(copy->metas.size() - 1);
      remap.emplace_back(item.node.meta, new_meta);
    }
    TreeValue rebuilt = TreeValue::tree(item.node.data_id, new_start, item.node.children_len, new_meta);
    if (item.at == kRoot) {
      copy->root = std::move(rebuilt);
    } else {
      copy->nodes[item.at] = std::move(rebuilt);
    }
  }
  for (NodeMeta& meta : copy->metas) {
    for (NodeMeta* link = &meta; link != nullptr && link->kind == MetaKind::Pending && link->pending;
         link = link->pending->base.get()) {
      remap_span_end(link->pending->span.start, remap);
      remap_span_end(link->pending->span.end, remap);
    }
  }
  return copy;
}

// The handle of the current slot when its queue is full (to flush once the
// batch lock is given back), else 0.
std::uint64_t full_queue(const TransformerBridge& bridge, BatchState& batch, const BatchSlot& slot) {
  if (slot.body.entries.size() < bridge.batch_size) return 0;
  return batch.current_handle_id();
}

// Runs a full queue, with the interpreter lock taken first: the batch lock is
// never held while waiting for it.
void flush_full_queue(const TransformerBridge& bridge, std::uint64_t handle_id) {
  if (handle_id == 0) return;
  AcquiredGil gil;
  flush_batch_slot(bridge, handle_id);
}

}  // namespace

PlanEnd remap_plan_end(const SpanEnd& end, const MetaRefTable& meta_refs) {
  switch (end.kind) {
    case SpanEnd::Kind::Resolved:
      if (end.pos) return {PlanEnd::Kind::Resolved, *end.pos, {}};
      return {PlanEnd::Kind::Absent, {}, {}};
    case SpanEnd::Kind::Opaque:
      return {PlanEnd::Kind::Opaque, {}, {}};
    case SpanEnd::Kind::Sources:
      break;
  }
  PlanEnd out{PlanEnd::Kind::Sources, {}, {}};
  for (const SpanSource& source : end.sources) {
    switch (source.kind) {
      case SpanSourceKind::Slot:
      case SpanSourceKind::Known:
        out.sources.push_back(source);
        break;
      case SpanSourceKind::MetaRef: {
        auto ordinal = remapped(meta_refs, source.value);
        if (!ordinal) return {PlanEnd::Kind::Opaque, {}, {}};
        out.sources.push_back(SpanSource::meta_ref(*ordinal));
        break;
      }
      case SpanSourceKind::SelfBase:
        return {PlanEnd::Kind::Opaque, {}, {}};
    }
  }
  return out;
}

TreeValue batched_reduce(const TransformerBridge& bridge, std::optional<PendingSpan>& span, const ReduceArenas& arenas,
                         DisplayId display_id, std::vector<TreeValue>&& children, std::uint8_t flag) {
  if (bridge.failed->load()) {
    children.clear();
    return TreeValue::none();
  }
  std::optional<PendingSpan> taken = std::exchange(span, std::nullopt);
  const char* failure = nullptr;
  std::uint32_t value_slot = 0;
  std::uint64_t to_flush = 0;
  // Copied before the batch lock is taken: a copy of a Python value takes
  // the interpreter lock.
  std::vector<std::unique_ptr<TreeArena>> side_trees;
  if (bridge.route_masks) {
    for (const TreeValue& child : children) {
      if (child.is(TreeValueKind::Tree)) side_trees.push_back(copy_side_tree(arenas, child.tree()));
    }
  }
  {
    BatchState& batch = *bridge.batch;
    auto guard = batch.lock.lock();
    BatchSlot& slot = batch.current_slot();
    BatchSlotBody& body = slot.body;
    const std::size_t first = body.children.size();
    MetaRefTable meta_refs;
    std::uint32_t ordinal = 0;
    for (TreeValue& child : children) {
      switch (child.kind()) {
        case TreeValueKind::Token:
          body.tokens.push_back(token_at(arenas, child.token_index()));
          body.children.push_back({ChildKind::Token, static_cast<std::uint32_t>(body.tokens.size() - 1)});
          break;
        case TreeValueKind::None:
          body.children.push_back({ChildKind::None, 0});
          break;
        case TreeValueKind::Handle: {
          const std::uint32_t raw = child.handle();
          if (raw & kHandleSpliceFlag) {
            body.children.push_back({ChildKind::Spliced, raw & ~kHandleSpliceFlag});
          } else {
            body.children.push_back({ChildKind::Pending, raw});
          }
          break;
        }
        case TreeValueKind::Tree: {
          if (!bridge.route_masks) {
            failure = "transformer received an un-reduced tree child (unsupported inline-transform shape)";
            break;
          }
          const TreeNode& node = child.tree();
          body.side_trees.push_back(std::move(side_trees[ordinal]));
          body.children.push_back({ChildKind::SideTree, static_cast<std::uint32_t>(body.side_trees.size() - 1)});
          if (taken && node.meta != kAbsentIdx) meta_refs.emplace_back(node.meta, ordinal);
          ++ordinal;
          break;
        }
        case TreeValueKind::Splice:
        case TreeValueKind::Foreign:
          failure = "transformer received an un-reduced tree/splice child (unsupported inline-transform shape)";
          break;
      }
      if (failure != nullptr) break;
    }
    if (failure == nullptr && body.values.size() >= kSlotCeiling) {
      failure = "batched transform exceeded the slot-index ceiling";
    }
    if (failure == nullptr) {
      value_slot = static_cast<std::uint32_t>(body.values.size());
      body.values.emplace_back();
      std::int32_t stamp = -1;
      if (taken) {
        body.stamps.push_back({remap_plan_end(taken->start, meta_refs), remap_plan_end(taken->end, meta_refs)});
        stamp = static_cast<std::int32_t>(body.stamps.size() - 1);
      }
      body.entries.push_back({static_cast<std::int32_t>(display_id), static_cast<std::int32_t>(first),
                              static_cast<std::int32_t>(body.children.size() - first), value_slot, stamp,
                              EntryKind::Reduction, flag});
      to_flush = full_queue(bridge, batch, slot);
    }
  }
  children.clear();
  flush_full_queue(bridge, to_flush);
  if (failure != nullptr) {
    latch_batch_error(bridge, failure);
    return TreeValue::none();
  }
  return TreeValue::handle(value_slot);
}

std::pair<bool, std::uint32_t> queue_token(const TransformerBridge& bridge, const LexedToken& token) {
  if (bridge.failed->load()) return {false, 0};
  std::uint32_t value_slot = 0;
  bool queued = false;
  std::uint64_t to_flush = 0;
  {
    BatchState& batch = *bridge.batch;
    auto guard = batch.lock.lock();
    BatchSlot& slot = batch.current_slot();
    BatchSlotBody& body = slot.body;
    body.tokens.push_back(token);
    value_slot = static_cast<std::uint32_t>(body.values.size());
    if (body.values.size() < kSlotCeiling) {
      body.values.emplace_back();
      body.entries.push_back(
          {-1, static_cast<std::int32_t>(body.tokens.size() - 1), 0, value_slot, -1, EntryKind::Token, 0});
      to_flush = full_queue(bridge, batch, slot);
      queued = true;
    }
  }
  if (queued) {
    flush_full_queue(bridge, to_flush);
    return {true, value_slot};
  }
  latch_batch_error(bridge, "batched transform exceeded the slot-index ceiling");
  return {false, value_slot};
}

void queue_stamp(const TransformerBridge& bridge, std::uint32_t value_slot, PendingSpan span) {
  if (bridge.failed->load()) return;
  BatchState& batch = *bridge.batch;
  std::uint64_t to_flush = 0;
  {
    auto guard = batch.lock.lock();
    BatchSlot& slot = batch.current_slot();
    BatchSlotBody& body = slot.body;
    body.stamps.push_back({remap_plan_end(span.start, {}), remap_plan_end(span.end, {})});
    body.entries.push_back({-1, static_cast<std::int32_t>(body.children.size()), 0, value_slot,
                            static_cast<std::int32_t>(body.stamps.size() - 1), EntryKind::Stamp, 0});
    to_flush = full_queue(bridge, batch, slot);
  }
  flush_full_queue(bridge, to_flush);
}

namespace {

// The bridge as the LALR driver holds it.
class BridgeTransformer final : public EmbeddedTransformer {
 public:
  explicit BridgeTransformer(TransformerBridge bridge) : bridge_(std::move(bridge)) {}

  TreeValue queue_reduce(std::optional<PendingSpan>& span, const ReduceArenas& arenas, DisplayId display_id,
                         std::vector<TreeValue>&& children) override {
    return batched_reduce(bridge_, span, arenas, display_id, std::move(children), 0);
  }
  TreeValue queue_reduce_flagged(std::optional<PendingSpan>& span, const ReduceArenas& arenas, DisplayId display_id,
                                 std::vector<TreeValue>&& children) override {
    return batched_reduce(bridge_, span, arenas, display_id, std::move(children), 1);
  }
  bool bridge_failed() override { return bridge_.failed->load(); }
  std::shared_ptr<const RouteMasks> route_masks() override { return bridge_.route_masks; }
  std::pair<bool, std::uint32_t> queue_token(const LexedToken& token) override {
    return py::queue_token(bridge_, token);
  }
  void queue_stamp(std::uint32_t slot, PendingSpan span) override { py::queue_stamp(bridge_, slot, std::move(span)); }

 private:
  TransformerBridge bridge_;
};

}  // namespace

std::unique_ptr<EmbeddedTransformer> make_embedded_transformer(TransformerBridge bridge) {
  return std::make_unique<BridgeTransformer>(std::move(bridge));
}

}  // namespace quenvik::py
