// Releasing a held Python object from any thread.
#include "python/runtime/held_object.h"

namespace quenvik::py {

void HeldObject::reset() noexcept {
  PyObject* object = std::exchange(object_, nullptr);
  if (object == nullptr) return;
  // After the interpreter has shut down there is no lock to take and nothing
  // left to free the object into: it is left alone.
  if (!Py_IsInitialized()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  Py_DECREF(object);
  PyGILState_Release(state);
}

}  // namespace quenvik::py
