// The batch machinery of an embedded transformer around one parse: the
// per-thread record of the batches a thread is working in (so that Python
// code run from inside a batch cannot start a parse that would wait for
// itself), the BatchState lock guard, the per-parse BatchHandle with its slot
// selection, the ParseGate, and the end-of-parse step that runs what is left
// of the queue and puts the Python results into the finished tree.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "python/transform/transformer_bridge.h"

namespace quenvik::py {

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

// A held BatchState lock with the batch on this thread's stack.
class BatchStateGuard {
 public:
  explicit BatchStateGuard(BatchState& state) : guard_(state.lock.lock()), mark_(state) {}

 private:
  OwnedLock::Guard guard_;
  ActiveBatchMark mark_;
};

// Releases objects drained from `state` (interpreter lock held), with the
// batch on this thread's stack meanwhile.
void release_collected(std::vector<PyRef>& objects, const BatchState& state);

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

// Holds an instance's parse gate. Acquire without the interpreter lock.
class ParseGateHold {
 public:
  explicit ParseGateHold(ParseGate& gate);
  ParseGateHold(const ParseGateHold&) = delete;
  ParseGateHold& operator=(const ParseGateHold&) = delete;
  ~ParseGateHold();

 private:
  ParseGate* gate_;
};

// The failed flag of the handle's slot (false when it has none).
bool batch_slot_failed(const TransformerBridge& bridge, std::uint64_t handle_id);
// The exception latched in the handle's slot, taken out; null when none.
PyRef take_latched_error(const TransformerBridge& bridge, std::uint64_t handle_id);

// Runs what is queued for the handle and swaps every Handle of `result` for
// the Python value it stands for (positions first, when propagated). Null on
// success, else the exception to raise. The interpreter lock is held.
PyRef finish_batched_transform(const TransformerBridge& bridge, TreeArena& result, std::uint64_t handle_id);

// Flushes the handle's queued work under the lock: what a parse does before
// it reports an error, or before it consults on_error. Interpreter lock held.
void flush_handle(const TransformerBridge& bridge, std::uint64_t handle_id);

// The number of value slots held by all slots; 0 when the lock is busy.
std::size_t slot_table_len(const TransformerBridge& bridge);
// Visits the values of the slots (only the non-interactive ones, or only the
// slot of `handle_id`); skips when the lock is busy.
int traverse_batch_values(const TransformerBridge& bridge, visitproc visit, void* arg,
                          std::optional<std::uint64_t> handle_id);

}  // namespace quenvik::py
