// Batch slots, the active-batch stack and the handles of parses (see
// batch_state.h). A handle's slot is drained when the handle goes; a slot
// that cannot be drained then (its lock is held) is named in the deferred
// list and drained by the next handle that opens or goes.
#include "python/transform/batch_state.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>

#include "engine/base/common.h"
#include "python/runtime/objects/interpreter_exit.h"
#include "python/transform/transformer_bridge.h"

namespace quenvik::py {
namespace {

// Cleared bodies kept for reuse, and the storage each keeps.
constexpr std::size_t kKeptBodies = 4;
constexpr std::size_t kKeptEntries = 4096;
constexpr std::size_t kKeptChildren = 8192;

// The innermost active-batch mark of this thread; each mark links to the
// one it encloses. Marks are scoped objects on the native stack, so the
// thread's record is a plain pointer: a thread-local with a destructor would
// be registered with the C library on its first use, which allocates and
// aborts the process when memory is short (a first use may be a dealloc).
constinit thread_local ActiveBatchMark* innermost_mark = nullptr;

template <typename T>
void shrink_to(std::vector<T>& items, std::size_t cap) {
  items.clear();
  if (items.capacity() > cap) {
    std::vector<T> smaller;
    smaller.reserve(cap);
    items.swap(smaller);
  }
}

// Everything of `body` that holds Python objects, into `out`.
void move_out_objects(BatchSlotBody& body, DrainedObjects& out) {
  for (PyRef& value : body.values) {
    if (value) out.objects.push_back(std::move(value));
  }
  body.values.clear();
  if (body.latched) out.objects.push_back(std::move(body.latched));
  body.clear_queued_work(out.side_trees);
}

// Empties the slot of `handle_id` (under the lock) into `out`.
void drain_slot(BatchState& state, std::uint64_t handle_id, DrainedObjects& out) {
  for (std::size_t i = 0; i < state.slots.size(); ++i) {
    auto& slot = state.slots[i];
    if (!slot || slot->handle_id != handle_id) continue;
    BatchSlotBody body = std::move(slot->body);
    slot.reset();
    if (state.current == static_cast<std::ptrdiff_t>(i)) state.current = -1;
    move_out_objects(body, out);
    if (state.free_bodies.size() >= kKeptBodies) return;
    body.failed = false;
    shrink_to(body.entries, kKeptEntries);
    shrink_to(body.children, kKeptChildren);
    shrink_to(body.tokens, kKeptEntries);
    shrink_to(body.stamps, kKeptEntries);
    shrink_to(body.side_trees, kKeptEntries);
    shrink_to(body.values, kKeptEntries);
    state.free_bodies.push_back(std::move(body));
    return;
  }
}

void drain_all_slots(BatchState& state, DrainedObjects& out) {
  for (auto& slot : state.slots) {
    if (slot) move_out_objects(slot->body, out);
  }
  state.slots.clear();
  state.current = -1;
}

// Drains the slots of the deferred ids (the state's lock held).
void drain_deferred(BatchState& state, DeferredRelease& deferred, DrainedObjects& out) {
  auto guard = lock_unless_broken(deferred.lock);
  if (!guard) return;
  for (std::uint64_t id : deferred.ids) drain_slot(state, id, out);
  deferred.ids.clear();
}

}  // namespace

void BatchSlotBody::clear_queued_work(std::vector<std::unique_ptr<TreeArena>>& dropped) {
  entries.clear();
  children.clear();
  tokens.clear();
  stamps.clear();
  for (auto& tree : side_trees) {
    if (tree) dropped.push_back(std::move(tree));
  }
  side_trees.clear();
}

BatchSlot* BatchState::find_slot(std::uint64_t handle_id) {
  for (auto& slot : slots) {
    if (slot && slot->handle_id == handle_id) return &*slot;
  }
  return nullptr;
}

std::size_t BatchState::find_or_insert_slot(std::uint64_t handle_id) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] && slots[i]->handle_id == handle_id) return i;
  }
  BatchSlot slot;
  if (!free_bodies.empty()) {
    slot.body = std::move(free_bodies.back());
    free_bodies.pop_back();
  }
  slot.handle_id = handle_id;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) {
      slots[i] = std::move(slot);
      return i;
    }
  }
  slots.push_back(std::move(slot));
  return slots.size() - 1;
}

BatchSlot& BatchState::current_slot() {
  if (current >= 0 && static_cast<std::size_t>(current) < slots.size() && slots[current]) return *slots[current];
  current = static_cast<std::ptrdiff_t>(find_or_insert_slot(0));
  return *slots[current];
}

std::uint64_t BatchState::current_handle_id() const {
  if (current >= 0 && static_cast<std::size_t>(current) < slots.size() && slots[current]) {
    return slots[current]->handle_id;
  }
  return 0;
}

bool batch_active_on_thread(const BatchState& state) {
  for (const ActiveBatchMark* mark = innermost_mark; mark != nullptr; mark = mark->outer_) {
    if (mark->state_ == &state) return true;
  }
  return false;
}

ActiveBatchMark::ActiveBatchMark(const BatchState& state) noexcept : state_(&state), outer_(innermost_mark) {
  innermost_mark = this;
}

ActiveBatchMark::~ActiveBatchMark() {
  // Scopes end innermost first; the walk only guards that assumption.
  for (ActiveBatchMark** link = &innermost_mark; *link != nullptr; link = &(*link)->outer_) {
    if (*link == this) {
      *link = outer_;
      return;
    }
  }
}

void release_collected(DrainedObjects& drained, const BatchState& state) {
  if (drained.objects.empty() && drained.side_trees.empty()) return;
  ActiveBatchMark mark(state);
  DrainedObjects releasing = std::move(drained);
  drained = DrainedObjects{};
  for (PyRef& object : releasing.objects) object = PyRef();
  for (auto& tree : releasing.side_trees) tree.reset();
}

BatchHandle::BatchHandle(const TransformerBridge& bridge, std::uint64_t id)
    : batch_(bridge.batch),
      active_handles_(bridge.active_handles),
      deferred_release_(bridge.deferred_release),
      id_(id) {}

BatchHandle::BatchHandle(BatchHandle&& other) noexcept
    : batch_(std::move(other.batch_)),
      active_handles_(std::move(other.active_handles_)),
      deferred_release_(std::move(other.deferred_release_)),
      id_(std::exchange(other.id_, 0)) {}

BatchHandle BatchHandle::open(const TransformerBridge& bridge) {
  BatchState& state = *bridge.batch;
  DrainedObjects drained;
  if (auto guard = state.lock.try_lock()) drain_deferred(state, *bridge.deferred_release, drained);
  release_collected(drained, state);
  if (bridge.active_handles->fetch_add(1) == 0) {
    {
      auto guard = state.lock.lock();
      drain_all_slots(state, drained);
      bridge.failed->store(false);
    }
    release_collected(drained, state);
  }
  std::uint64_t id = bridge.next_handle_id->fetch_add(1) + 1;
  while (id == 0) id = bridge.next_handle_id->fetch_add(1) + 1;
  return BatchHandle(bridge, id);
}

void BatchHandle::release() noexcept {
  if (!batch_) return;
  const bool last = active_handles_->fetch_sub(1) == 1;
  BatchState& state = *batch_;
  DrainedObjects drained;
  try {
    if (auto guard = state.lock.try_lock()) {
      drain_deferred(state, *deferred_release_, drained);
      drain_slot(state, id_, drained);
      if (last && active_handles_->load() == 0) drain_all_slots(state, drained);
    } else if (auto deferred = lock_unless_broken(deferred_release_->lock)) {
      deferred_release_->ids.push_back(id_);
    }
    release_collected(drained, state);
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  } catch (...) {
    // A poisoned lock: the slot stays behind, as the lock refuses everyone.
  }
  batch_.reset();
  active_handles_.reset();
  deferred_release_.reset();
}

SlotSelection::SlotSelection(const TransformerBridge& bridge, std::uint64_t handle_id, bool interactive)
    : batch_(bridge.batch.get()) {
  auto guard = lock_unless_broken(batch_->lock);
  if (!guard) return;
  const std::size_t index = batch_->find_or_insert_slot(handle_id);
  batch_->current = static_cast<std::ptrdiff_t>(index);
  BatchSlot& slot = *batch_->slots[index];
  slot.interactive = interactive;
  bridge.failed->store(slot.body.failed);
}

SlotSelection::~SlotSelection() {
  try {
    auto guard = lock_unless_broken(batch_->lock);
    if (!guard) return;
    batch_->current = -1;
  } catch (const std::exception&) {
    // Held by this thread (an InternalError), or no memory for saying so:
    // nothing to deselect from here.
  }
}

bool batch_slot_failed(const TransformerBridge& bridge, std::uint64_t handle_id) {
  auto guard = bridge.batch->lock.lock();
  const BatchSlot* slot = bridge.batch->find_slot(handle_id);
  return slot != nullptr && slot->body.failed;
}

PyRef take_latched_error(const TransformerBridge& bridge, std::uint64_t handle_id) {
  PyRef latched;
  {
    auto guard = bridge.batch->lock.lock();
    BatchSlot* slot = bridge.batch->find_slot(handle_id);
    if (slot != nullptr && slot->body.latched) {
      latched = std::move(slot->body.latched);
      slot->body.failed = false;
    }
  }
  return latched;
}

std::size_t slot_table_len(const TransformerBridge& bridge) {
  auto guard = bridge.batch->lock.try_lock();
  if (!guard) return 0;
  std::size_t total = 0;
  for (const auto& slot : bridge.batch->slots) {
    if (slot) total += slot->body.values.size();
  }
  return total;
}

int traverse_batch_values(const TransformerBridge& bridge, visitproc visit, void* arg,
                          std::optional<std::uint64_t> handle_id) {
  auto guard = bridge.batch->lock.try_lock();
  if (!guard) return 0;
  for (const auto& slot : bridge.batch->slots) {
    if (!slot) continue;
    if (handle_id ? slot->handle_id != *handle_id : slot->interactive) continue;
    for (const PyRef& value : slot->body.values) Py_VISIT(value.get());
  }
  return 0;
}

}  // namespace quenvik::py
