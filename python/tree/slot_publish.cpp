// See slot_publish.h. The read and the store are the slot descriptor's own
// get and set functions, called directly: no attribute lookup (so no
// subclass hook), no allocation (so no collection), and the value replaced is
// None (so no finaliser).
#include "python/tree/slot_publish.h"

#include <string>

#include "python/runtime/calls/arguments.h"

namespace quenvik::py {

const char* const kPublishDoc =
    "_publish(slot, owner, value)\n--\n\n"
    "Sets the slot of owner to value unless it holds something other than\n"
    "None; gives what the slot holds then. slot is a slot (member) descriptor.";

PyObject* publish_slot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "_publish() takes 3 positional arguments but %zd were given", nargs);
    return nullptr;
  }
  PyObject* slot = args[0];
  PyObject* owner = args[1];
  PyObject* value = args[2];
  // (The member descriptor type cannot be subclassed: the exact type is the
  // whole test.)
  if (Py_TYPE(slot) != &PyMemberDescr_Type) {
    const std::string message = "_publish() needs a slot (member) descriptor, got " + type_name(slot);
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
  }
  auto* get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(&PyMemberDescr_Type, Py_tp_descr_get));
  auto* set = reinterpret_cast<descrsetfunc>(PyType_GetSlot(&PyMemberDescr_Type, Py_tp_descr_set));
  if (get == nullptr || set == nullptr) {
    PyErr_SetString(PyExc_SystemError, "internal: the member descriptor type has no get or set");
    return nullptr;
  }
  PyObject* held = get(slot, owner, reinterpret_cast<PyObject*>(Py_TYPE(owner)));
  if (held == nullptr || held != Py_None) return held;
  Py_DECREF(held);
  if (set(slot, owner, value) < 0) return nullptr;
  return Py_NewRef(value);
}

}  // namespace quenvik::py
