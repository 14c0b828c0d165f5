// Releasing a held Python object from any thread.
#include "python/runtime/objects/held_object.h"

#include "python/runtime/threads/gil.h"

namespace quenvik::py {

void HeldObject::reset() noexcept {
  PyObject* object = std::exchange(object_, nullptr);
  if (object == nullptr) return;
  // After the interpreter has shut down there is no lock to take and nothing
  // left to free the object into: it is left alone.
  if (!Py_IsInitialized()) return;
  // Once the interpreter finalizes on another thread, the take parks.
  AcquiredGil gil;
  Py_DECREF(object);
}

}  // namespace quenvik::py
