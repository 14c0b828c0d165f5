// Releasing a held Python object from any thread.
#include "python/runtime/threads/held_object.h"

#include "python/runtime/objects/interpreter_exit.h"
#include "python/runtime/threads/gil.h"

namespace quenvik::py {

void HeldObject::reset() noexcept {
  PyObject* object = std::exchange(object_, nullptr);
  if (object == nullptr) return;
  // After the interpreter has shut down there is no lock to take and nothing
  // left to free the object into: it is left alone.
  if (!Py_IsInitialized()) return;
  // A thread that the exit refuses the lock parks in the take; one that the
  // exit ends inside the object's finalizer parks here.
  AcquiredGil gil;
  park_on_thread_end([object] { Py_DECREF(object); });
}

}  // namespace quenvik::py
