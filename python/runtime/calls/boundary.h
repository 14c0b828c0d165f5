// The edge between C++ and CPython. No C++ exception may unwind through an
// interpreter frame, so every slot, method and callback entry runs its body
// through `guarded`: a broken invariant (InternalError) surfaces as
// SystemError with the engine's text, an allocation failure as MemoryError.
// Also the fetching and re-raising of the Python exception in flight, which
// the binding parks and raises again unchanged.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "python/runtime/objects/held_object.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/interpreter_exit.h"

namespace quenvik::py {

PyObject* raise_exception(PyRef exception) noexcept;

// A Python exception that ends a native run by unwinding it, to be raised
// by the call as it stands: what a signal handler raised at one of the
// run's pause points (gil.h). Safe to drop on any thread.
class StoppedByPython {
 public:
  explicit StoppedByPython(PyRef exception);
  // The exception; needs the interpreter lock.
  PyRef exception() const;

 private:
  std::shared_ptr<HeldObject> exception_;
};

// Sets the Python exception for the C++ exception being handled; call it only
// inside a catch block.
void raise_current_cpp_exception() noexcept;

// Runs `body`; when it throws, sets the matching Python exception and gives
// `failure` (null, -1, ...). A thread that the interpreter's exit ends by
// unwinding it parks here (interpreter_exit.h): no frame above is native.
template <typename R, typename F>
R guarded(R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const StoppedByPython& stopped) {
    raise_exception(stopped.exception());
    return failure;
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  } catch (...) {
    raise_current_cpp_exception();
    return failure;
  }
}

// Takes the exception in flight off the thread as one normalised exception
// object with its traceback attached; null when none is set.
PyRef fetch_exception() noexcept;

// For the places that read a failed lookup as "absent": clears the
// exception in flight when it is an ordinary failure (an Exception) and
// gives true. A KeyboardInterrupt, SystemExit or other BaseException stays
// set, to propagate at once: gives false. True when nothing is in flight.
bool discard_ordinary_exception() noexcept;

// Raises `exception` (an exception instance) again unchanged, with the
// traceback it carries. Gives null, for `return raise_exception(...)`.
PyObject* raise_exception(PyRef exception) noexcept;

// Sets SystemError(message): a broken invariant that the binding reports
// itself. Gives null, for `return raise_system_error(...)`.
std::nullptr_t raise_system_error(const char* message) noexcept;

}  // namespace quenvik::py
