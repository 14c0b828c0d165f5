// Threads that the interpreter ends at its exit. Once the interpreter
// finalizes, it refuses the interpreter lock to every thread but the one
// that finalizes: on 3.11 to 3.13 a thread that asks for the lock is ended
// on the spot by a forced unwind (pthread_exit) that runs through every
// frame on its stack. CPython's own frames let it pass; a native frame that
// may not unwind (noexcept, a destructor) aborts the process, and a
// destructor that releases a Python object or the lock on the way touches
// an interpreter that this thread no longer holds. So the binding catches
// that unwind only to park the thread (block it for good, holding no lock),
// and the process ends around it as CPython's own abandoned threads end.
//
// Whether a thread parks is the interpreter's answer, never a guess:
// - a thread that asks for the lock (the door, threads/gil.h) parks where
//   the interpreter refuses it, in the catch around the take;
// - a thread that holds the lock never parks: the finalizing thread holds
//   it throughout, and nothing else can hold it once finalization began;
// - Python code that native code runs (a call; the release of a reference,
//   which may run a finalizer or a weak reference's callback; an allocation
//   that sets off a collection, which may run any finalizer; signal
//   handlers) may give the lock up and be refused it back, and the unwind
//   then comes out of the C API call into the native frame that made it.
//
// The rule for that last case, which every native frame keeps:
// - a frame that may not unwind (noexcept, every destructor) and calls
//   anything that can run Python code catches the unwind right there and
//   parks (park_on_thread_end, drop_reference);
// - other frames let it pass up, to a frame that parks: the edge where
//   Python called native code (guarded, calls/boundary.h) or the end of a
//   bridge into Python (AcquiredGil, threads/gil.h);
// - a destructor that meets the unwind on the way and would touch Python
//   (release an object, release the lock) asks first whether this thread
//   lost the lock to the exit, and parks instead (park_if_lock_lost);
// - no `catch (...)` swallows the unwind and goes on: it catches
//   abi::__forced_unwind first, to park or rethrow, or it rethrows;
// - the unwind is caught as `abi::__forced_unwind&` by that name (no alias
//   or macro), and its handler parks or rethrows on every path: a
//   `park_for_exit();` or `throw;` of its own, not inside an `if`, a loop
//   or an expression;
// - a lambda that may run Python code runs where it is written or in the
//   function that it is handed to; one kept for later (in a std::function
//   that a destructor calls, as a smart pointer's deleter) parks inside
//   itself, as a frame that may not unwind does.
// scripts/exit_rule_check.py (run by scripts/style.sh) checks this, and
// names what it cannot read: every `catch (...)`, every handler of the
// unwind and any other text that names it, every destructor, noexcept
// function and call operator of the binding that calls, with its own code,
// what may run Python code (its table), and every lambda that does so and
// is kept where such a frame may run it; its top says what it cannot see (a
// call of a function that does so, for one).
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <utility>

namespace quenvik::py {

namespace exit_detail {
// The interpreter's own answers, looked up at load (interpreter_exit.cpp):
// whether it finalizes (never null), and whether this thread holds the lock.
extern int (*is_finalizing)();
bool holds_lock() noexcept;
}  // namespace exit_detail

// Looks up the running interpreter's answers; at module load, once.
void learn_interpreter_answers() noexcept;

// Whether the interpreter finalizes (on whatever thread).
inline bool interpreter_finalizing() noexcept { return exit_detail::is_finalizing() != 0; }

// Whether this thread lost the lock to the exit: the interpreter finalizes
// and this thread, which believed it held the lock, does not (its thread
// state is not the current one). Only the unwind of a thread refused the
// lock inside Python code gets here with true. One call of the
// interpreter's until finalization begins.
inline bool lock_lost_to_exit() noexcept { return interpreter_finalizing() && !exit_detail::holds_lock(); }

// Blocks this thread for good; it holds no interpreter lock.
[[noreturn]] void park_for_exit() noexcept;

// For the destructors that would touch Python: parks a thread that the
// interpreter is unwinding out of Python code, without the lock.
inline void park_if_lock_lost() noexcept {
  if (lock_lost_to_exit()) [[unlikely]]
    park_for_exit();
}

// Runs `body`, which may run Python code, in a frame that may not unwind: a
// thread that the interpreter ends inside it parks here. Any other
// exception from `body` still ends the process, as it would in that frame.
template <typename F>
decltype(auto) park_on_thread_end(F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  }
}

}  // namespace quenvik::py
