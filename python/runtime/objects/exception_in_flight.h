// The Python exception in flight on this thread, moved in and out of the
// thread state with the 3.11 limited API (which has no single-object fetch
// and restore): the binding parks an exception and raises it again
// unchanged. Each of these may run Python code (an exception's constructor
// when normalised, a finalizer of the exception it replaces or clears, a
// collection set off by an allocation), and parks a thread that the exit
// ends meanwhile (interpreter_exit.h).
#pragma once

#include <Python.h>

#include <cstddef>

#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {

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
