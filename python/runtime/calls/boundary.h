// The edge between C++ and CPython. No C++ exception may unwind through an
// interpreter frame, so every slot, method and callback entry runs its body
// through `guarded`: a broken invariant (InternalError) surfaces as
// SystemError with the engine's text, an allocation failure as MemoryError,
// a thread's stack whose bounds could not be read (StackUnread) as the
// error of what its readings met (threads/parse_nesting.h), a recursion of
// the engine without stack room for its next level (StackExhausted,
// engine/base/stack_room.h) as RecursionError, a run stopped by Python code
// (StoppedByPython) as that code's exception. The exception in flight is
// moved with objects/exception_in_flight.h.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <utility>

#include "python/runtime/objects/exception_in_flight.h"
#include "python/runtime/objects/interpreter_exit.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/stopped_by_python.h"

namespace quenvik::py {

// Sets the Python exception for the C++ exception being handled; call it only
// inside a catch block.
void raise_current_cpp_exception() noexcept;

// Runs `body`; when it throws, sets the matching Python exception and gives
// `failure` (null, -1, ...). A thread that the interpreter's exit ends inside
// the body parks here, the last native frame (interpreter_exit.h).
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

}  // namespace quenvik::py
