// The per-thread parking place for a Python exception raised by Python code
// that the engine called (a lexer callback, a post-lexer, a raw cursor's
// callback). The bridge parks the exception under the current thread and
// hands the engine a plain error; the Python-facing method that started the
// native run takes the parked exception afterwards and raises it unchanged.
// Keying by thread keeps parses that share one instance on several threads
// apart. Every entry point clears its thread's entry before a run, so that an
// exception left by an abandoned run is never raised by a later one.
//
// A slot is shared (std::shared_ptr) by a Tolm object and everything made
// from it. Its operations need the interpreter lock only for the references
// they hand over; a replaced or cleared exception is released after the
// slot's lock is unlocked.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/held_object.h"
#include "python/runtime/threads/owned_lock.h"

namespace quenvik::py {

class ThreadErrorSlot {
 public:
  // Parks `exception` for the current thread, replacing an earlier one.
  void park(PyRef exception);
  // Removes the current thread's exception and gives it (null when none).
  PyRef take();
  // Removes and releases the current thread's exception.
  void clear();

 private:
  OwnedLock lock_{"thread error slot"};
  std::unordered_map<std::uint64_t, HeldObject> parked_;
};

}  // namespace quenvik::py
