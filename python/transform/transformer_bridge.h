// The embedded transformer's native side: what a Tolm instance built with
// `transformer=` keeps between parses, and the queue through which a parse
// hands its shifted tokens and reductions to Python.
//
// The transformer is bound once, at build (transformer_resolve.cpp): its reply
// to `_quenvik_resolve` becomes an immutable ResolvedTable of callables by
// display id and terminal id, plus the route masks that decide which work goes
// to Python at all (route_plan.h). While the engine parses without the
// interpreter lock, the bridge's hooks only queue work in the parse's
// BatchSlot and give the driver Handle values standing for the results to
// come (bridge_hooks.cpp, batched_reduce.cpp); every `batch_size` entries, and
// at the end of the parse, the queue is run in Python (batch_flush.cpp) and
// the results are stored in the slot's value table, from which the finished
// tree takes them (batch_state.cpp).
//
// Lock order: interpreter lock released, then the ParseGate, then the
// BatchState lock, then the deferred-release list. A flush started by a hook
// takes the interpreter lock while it holds the BatchState lock; every other
// holder of the interpreter lock only try-locks the BatchState, or holds the
// gate (which keeps the hooks of other parses out). Python objects taken out
// of the state are released after its lock is unlocked.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/lalr/parse_table.h"
#include "engine/lalr/reduce.h"
#include "engine/tree/model.h"
#include "python/runtime/held_object.h"
#include "python/runtime/owned_lock.h"
#include "python/runtime/py_ref.h"
#include "python/token/token_factory.h"

namespace quenvik::py {

enum class CallingConvention : std::uint8_t { List = 0, Spread = 1, Wrapper = 2, Default = 3 };

struct ResolvedEntry {
  CallingConvention convention = CallingConvention::Default;
  PyRef wrapper;   // Wrapper only
  PyRef callable;  // any object
  PyRef name;      // the display name, interned
};

// The transformer's callables, bound to one grammar. Immutable once built;
// its Python references are released with the interpreter lock taken.
struct ResolvedTable {
  std::vector<ResolvedEntry> entries;  // by display id
  std::vector<PyRef> token_callables;  // by terminal id; null: no callback
  // The terminal names (shared with the tokens made from them) and their strs.
  std::shared_ptr<PyNameCache> names;
  std::shared_ptr<const ParseTable> tables;
  PyRef side_tree_callable;
  PyRef tree_class;     // quenvik.tree.Tree, exactly when positions are propagated
  PyRef token_class;    // quenvik.lexer.Token, with tree_class
  PyRef token_factory;  // quenvik.lexer._default_token_factory, with fast tokens off
  bool fast_tokens = true;

  ResolvedTable() = default;
  ResolvedTable(const ResolvedTable&) = delete;
  ResolvedTable& operator=(const ResolvedTable&) = delete;
  ~ResolvedTable();

  bool propagates_positions() const { return static_cast<bool>(tree_class); }
  // Visits every Python object of the table (for the owner's collector slot).
  int traverse(visitproc visit, void* arg) const;
};

// A finished Python value inside a tree: one owned reference, released with
// the interpreter lock taken. Every arena holds its own HostObject per value.
class HostObject final : public ForeignObject {
 public:
  explicit HostObject(PyRef object) noexcept : object_(std::move(object)) {}
  PyObject* get() const noexcept { return object_.get(); }

 private:
  HeldObject object_;
};

// The host object of a Foreign value, or null for any other payload.
inline const HostObject* host_object_of(const TreeValue& value) {
  if (!value.is(TreeValueKind::Foreign)) return nullptr;
  return dynamic_cast<const HostObject*>(value.foreign().get());
}

// A point of a span: line, column and offset, each kAbsentPos when unknown.
using Point = TextPos;

// One end of a queued reduction's span.
struct PlanEnd {
  enum class Kind : std::uint8_t { Resolved, Absent, Sources, Opaque };
  Kind kind = Kind::Absent;
  Point point;                      // Resolved
  std::vector<SpanSource> sources;  // Sources: Slot, MetaRef (a side-tree ordinal) or Known
};

struct SpanPlan {
  PlanEnd start;
  PlanEnd end;
};

enum class EntryKind : std::uint8_t { Reduction = 0, Token = 1, Stamp = 2 };

struct BatchEntry {
  std::int32_t rule = -1;
  std::int32_t first = 0;
  std::int32_t count = 0;
  std::uint32_t slot = 0;
  std::int32_t stamp = -1;
  EntryKind kind = EntryKind::Reduction;
  std::uint8_t flag = 0;
};

enum class ChildKind : std::uint32_t { Token = 0, None = 1, Pending = 2, Spliced = 3, SideTree = 4 };

struct ChildRecord {
  ChildKind kind = ChildKind::None;
  std::uint32_t value = 0;
};

// The pending work and results of one handle. Values and the latched
// exception are released only with the interpreter lock held: whoever empties
// a body moves them out first.
struct BatchSlotBody {
  std::vector<BatchEntry> entries;
  std::vector<ChildRecord> children;
  std::vector<LexedToken> tokens;
  std::vector<SpanPlan> stamps;
  std::vector<std::unique_ptr<TreeArena>> side_trees;  // null once taken
  std::vector<PyRef> values;                           // null: empty value slot
  PyRef latched;
  bool failed = false;

  // Empties the queue (entries and their records); values and the latch stay.
  void clear_queued_work();
};

struct BatchSlot {
  std::uint64_t handle_id = 0;
  bool interactive = false;
  BatchSlotBody body;
};

struct BatchState {
  OwnedLock lock{"batch state"};
  std::vector<std::optional<BatchSlot>> slots;
  std::vector<BatchSlotBody> free_bodies;
  std::ptrdiff_t current = -1;

  // The first occupied slot of `handle_id`; null when none.
  BatchSlot* find_slot(std::uint64_t handle_id);
  // The hooks' slot: the current one, else handle 0's (which becomes current).
  BatchSlot& current_slot();
  std::size_t find_or_insert_slot(std::uint64_t handle_id);
  // The handle id of the current slot; 0 when none is current.
  std::uint64_t current_handle_id() const;
};

// Locks `lock`, or gives none when it is poisoned: for the steps that skip
// their work on a broken state instead of failing.
inline std::optional<OwnedLock::Guard> lock_unless_broken(OwnedLock& lock) {
  if (lock.poisoned()) return std::nullopt;
  return lock.lock();
}

struct DeferredRelease {
  OwnedLock lock{"deferred release"};
  std::vector<std::uint64_t> ids;
};

// Admits one transformer-driven native parse of an instance at a time.
struct ParseGate {
  std::mutex mutex;
  std::condition_variable wake;
  bool busy = false;
  std::uint64_t owner = 0;  // the holding thread
};

// The bridge of one instance. Every member but `batch_size` is shared, so the
// copies held by the engine's hook, the Tolm object, parses and interactive
// parsers see one state.
struct TransformerBridge {
  std::shared_ptr<const ResolvedTable> table;
  std::shared_ptr<BatchState> batch;
  std::shared_ptr<std::atomic<bool>> failed;
  std::shared_ptr<std::atomic<std::uint64_t>> active_handles;
  std::shared_ptr<std::atomic<std::uint64_t>> next_handle_id;
  std::shared_ptr<DeferredRelease> deferred_release;
  std::shared_ptr<ParseGate> gate;
  std::size_t batch_size = 128;
  std::shared_ptr<const RouteMasks> route_masks;  // none: every reduction to Python, no token
};

// Binds `transformer` to the grammar of `tables`; nullopt with the Python
// exception set on failure. `defined_terminals`: 1 per terminal id that the
// grammar defines. Needs the interpreter lock.
std::optional<TransformerBridge> resolve_transformer(PyObject* transformer, std::shared_ptr<const ParseTable> tables,
                                                     std::size_t batch_size, bool fast_tokens, bool propagate_positions,
                                                     const std::vector<std::uint8_t>& defined_terminals,
                                                     std::span<const std::string> start_names);

// The rules byte vector when some display id is built natively; else none.
std::optional<std::vector<std::uint8_t>> partial_route_mask(const std::shared_ptr<const RouteMasks>& masks);

// The engine's view of the bridge (bridge_hooks.cpp).
std::unique_ptr<EmbeddedTransformer> make_embedded_transformer(TransformerBridge bridge);

}  // namespace quenvik::py
