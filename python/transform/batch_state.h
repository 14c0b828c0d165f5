// The batch machinery of an embedded transformer: the queue through which a
// parse hands its shifted tokens and reductions to Python. While the engine
// parses (without the interpreter lock, for a long text), the hooks
// (batched_reduce.cpp) only queue work in the parse's BatchSlot and give the
// driver Handle values standing for the results to come; every `batch_size`
// entries, and at the end of the parse, the queue is run in Python
// (batch_flush.cpp) and the results are stored in the slot's value table.
//
// Here: the slot records and the BatchState that holds them, the
// per-thread record of the batches a thread is working in (so that Python
// code run from inside a batch cannot start a parse that would wait for
// itself), the BatchState lock guard, and the per-parse BatchHandle with its
// slot selection and the queries of its slot.
//
// Lock order: the parse gate (parse_gate.h: claimed with the interpreter
// lock held, and waited for with it released), then the interpreter lock,
// then the BatchState lock, then the deferred-release list. The BatchState
// lock is held for native work on the state only: never while waiting for
// the interpreter lock, nor while Python code runs (which may give the
// interpreter lock away and wait for it): a hook whose queue is full flushes
// it after giving the BatchState lock back, and a flush takes the slot's
// body out and puts it back (batch_flush.cpp). Python objects taken out of
// the state are released after its lock is unlocked.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/instance/lexing.h"
#include "engine/instance/parse_result.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/owned_lock.h"

namespace quenvik::py {

struct TransformerBridge;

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

// The pending work and results of one handle. Values, the latched exception
// and the side trees (whose foreign values hold Python objects) are released
// only after the batch lock is let go: whoever empties a body under the lock
// moves them out first. A body dies under the interpreter lock: in its
// BatchState, or as the local of a flush.
struct BatchSlotBody {
  std::vector<BatchEntry> entries;
  std::vector<ChildRecord> children;
  std::vector<LexedToken> tokens;
  std::vector<SpanPlan> stamps;
  std::vector<std::unique_ptr<TreeArena>> side_trees;  // null once taken
  std::vector<PyRef> values;                           // null: empty value slot
  PyRef latched;
  bool failed = false;

  // Empties the queue (entries and their records) and moves the side trees
  // not yet taken into `dropped`; values and the latch stay.
  void clear_queued_work(std::vector<std::unique_ptr<TreeArena>>& dropped);
};

struct BatchSlot {
  std::uint64_t handle_id = 0;
  bool interactive = false;
  BatchSlotBody body;
};

// Dies under the interpreter lock: its owners (bridges, handles, the gate)
// live in Tolm and InteractiveParser objects, in the instance those hold, and
// in frames of calls that hold the lock.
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

// True when this thread holds `state` or releases objects taken out of it.
bool batch_active_on_thread(const BatchState& state);

// Puts a batch on this thread's active-batch stack for one scope.
class ActiveBatchMark {
 public:
  explicit ActiveBatchMark(const BatchState& state) noexcept;
  ActiveBatchMark(const ActiveBatchMark&) = delete;
  ActiveBatchMark& operator=(const ActiveBatchMark&) = delete;
  ~ActiveBatchMark();

 private:
  friend bool batch_active_on_thread(const BatchState& state);
  const BatchState* state_;
  ActiveBatchMark* outer_;  // the mark this one encloses on the thread
};

// What is moved out of batch bodies under the batch lock, to be released
// after it; a local of a handle's opening or release, under the interpreter
// lock.
struct DrainedObjects {
  std::vector<PyRef> objects;
  std::vector<std::unique_ptr<TreeArena>> side_trees;
};

// Releases what was drained from `state` (interpreter lock held), with the
// batch on this thread's stack meanwhile.
void release_collected(DrainedObjects& drained, const BatchState& state);

// One parse's claim on a bridge: its own slot of the batch state, drained
// when the handle is released. Needs the interpreter lock to open and
// release (drained values are released then).
class BatchHandle {
 public:
  static BatchHandle open(const TransformerBridge& bridge);
  BatchHandle(BatchHandle&& other) noexcept;
  BatchHandle(const BatchHandle&) = delete;
  BatchHandle& operator=(const BatchHandle&) = delete;
  BatchHandle& operator=(BatchHandle&&) = delete;
  ~BatchHandle() { release(); }

  std::uint64_t id() const { return id_; }
  void release() noexcept;

 private:
  BatchHandle(const TransformerBridge& bridge, std::uint64_t id);
  std::shared_ptr<BatchState> batch_;
  std::shared_ptr<std::atomic<std::uint64_t>> active_handles_;
  std::shared_ptr<DeferredRelease> deferred_release_;
  std::uint64_t id_ = 0;
};

// Makes a handle's slot the hooks' current slot for one scope.
class SlotSelection {
 public:
  SlotSelection(const TransformerBridge& bridge, std::uint64_t handle_id, bool interactive);
  SlotSelection(const SlotSelection&) = delete;
  SlotSelection& operator=(const SlotSelection&) = delete;
  ~SlotSelection();

 private:
  BatchState* batch_;
};

// The failed flag of the handle's slot (false when it has none).
bool batch_slot_failed(const TransformerBridge& bridge, std::uint64_t handle_id);
// The exception latched in the handle's slot, taken out; null when none.
PyRef take_latched_error(const TransformerBridge& bridge, std::uint64_t handle_id);

// The number of value slots held by all slots; 0 when the lock is busy.
std::size_t slot_table_len(const TransformerBridge& bridge);
// Visits the values of the slots (only the non-interactive ones, or only the
// slot of `handle_id`); skips when the lock is busy.
int traverse_batch_values(const TransformerBridge& bridge, visitproc visit, void* arg,
                          std::optional<std::uint64_t> handle_id);

}  // namespace quenvik::py
