// Moving the exception in flight (see exception_in_flight.h).
#include "python/runtime/objects/exception_in_flight.h"

namespace quenvik::py {

// Takes the thread's exception off as one object, and raises it again by splitting it into the
// type, value and traceback that PyErr_Restore takes. These functions are noexcept, so the calls
// that may run Python code sit inside park_on_thread_end. An empty result of fetch_exception may
// be handed to raise_exception, which then keeps an exception already set or sets SystemError.
PyRef fetch_exception() noexcept {
  return park_on_thread_end([] {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return PyRef();
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return PyRef::steal(value);
  });
}

bool discard_ordinary_exception() noexcept {
  if (PyErr_Occurred() == nullptr) return true;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  park_on_thread_end([] { PyErr_Clear(); });
  return true;
}

PyObject* raise_exception(PyRef exception) noexcept {
  PyObject* value = exception.release();
  park_on_thread_end([value] {
    if (value == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "internal: no exception to raise");
      return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    // PyErr_Restore takes over all three references: the type's from the INCREF, the value's from
    // release(), and the new one, or null, from PyException_GetTraceback.
    PyErr_Restore(type, value, PyException_GetTraceback(value));
  });
  return nullptr;
}

std::nullptr_t raise_system_error(const char* message) noexcept {
  park_on_thread_end([message] { PyErr_SetString(PyExc_SystemError, message); });
  return nullptr;
}

}  // namespace quenvik::py
