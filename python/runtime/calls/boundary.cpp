// Translating C++ exceptions into Python exceptions, and moving the exception
// in flight in and out of the thread state with the 3.11 limited API (which
// has no single-object fetch and restore).
#include "python/runtime/calls/boundary.h"

#include <exception>
#include <new>

#include "engine/base/common.h"
#include "python/runtime/calls/text.h"

namespace quenvik::py {

StoppedByPython::StoppedByPython(PyRef exception) : exception_(std::make_shared<HeldObject>(std::move(exception))) {}

PyRef StoppedByPython::exception() const { return exception_ ? exception_->ref() : PyRef(); }

void raise_current_cpp_exception() noexcept {
  try {
    throw;
  } catch (const InternalError& e) {
    raise_with_message(PyExc_SystemError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_with_message(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal: unknown native failure");
  }
}

PyRef fetch_exception() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

bool discard_ordinary_exception() noexcept {
  if (PyErr_Occurred() == nullptr) return true;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

PyObject* raise_exception(PyRef exception) noexcept {
  PyObject* value = exception.release();
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "internal: no exception to raise");
    return nullptr;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
  return nullptr;
}

std::nullptr_t raise_system_error(const char* message) noexcept {
  PyErr_SetString(PyExc_SystemError, message);
  return nullptr;
}

}  // namespace quenvik::py
