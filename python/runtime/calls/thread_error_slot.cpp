// Parking and taking exceptions per thread.
#include "python/runtime/calls/thread_error_slot.h"

#include <utility>

#include "engine/base/common.h"

namespace quenvik::py {

// Keeps at most one exception per thread id, reaching the map only under the lock. Displaced
// objects are moved to locals declared outside the locked block, so their release comes after
// unlocking.
void ThreadErrorSlot::park(PyRef exception) {
  HeldObject replaced;
  {
    auto guard = lock_.lock();
    HeldObject& entry = parked_[current_thread_id()];
    replaced = std::move(entry);
    entry = HeldObject(std::move(exception));
  }
}

PyRef ThreadErrorSlot::take() {
  HeldObject taken;
  {
    auto guard = lock_.lock();
    auto it = parked_.find(current_thread_id());
    if (it == parked_.end()) return {};
    taken = std::move(it->second);
    // Erased, not just emptied, so finished threads leave no entry.
    parked_.erase(it);
  }
  return taken.take();
}

void ThreadErrorSlot::clear() { take(); }

}  // namespace quenvik::py
