// Threads inside native work when the interpreter exits. Once the
// interpreter finalizes, it abandons its daemon threads: one that asks for
// the interpreter lock afterwards is ended on the spot (pthread_exit on 3.11
// to 3.13, a forced unwind through every native frame on its stack, which
// aborts the process at the first frame that may not unwind and runs
// destructors that need the lock it no longer has). Native runs never let
// that happen to them: once the interpreter finalizes on another thread, a
// run's thread parks (blocks for good, holding no interpreter lock) at the
// next place where it would take the lock, call Python, or give a turn, and
// the process ends around it, as CPython's own abandoned threads end.
//
// Until then every thread runs on. The exit hooks run before the
// interpreter finalizes, last registered first, so a hook of the program's
// may run after this module's and stop and join threads that parse: they
// must be able to finish. Nothing parks while the hooks run, whoever runs
// them (the interpreter at its exit, or a program by hand).
//
// A thread inside Python code called from native frames when the
// interpreter finalizes (a callback) is caught there by the finalizing
// interpreter, and unwound out of it through the native frames below: the
// frames that call Python catch that unwind and park (boundary.h, gil.h),
// and on the way the destructors that would touch Python (PyRef,
// HeldObject, AcquiredGil) leave their objects to the ending process and
// park instead.
//
// The module's exit hook only tells that the exit may be near (until it
// has run, a look costs one relaxed load) and which thread will finalize.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace quenvik::py {

namespace exit_detail {
// Set when the exit hook runs, at the exit or by hand: from then on the
// slow checks below ask the interpreter whether it finalizes.
extern std::atomic<bool> near;
bool stops_this_thread_slow() noexcept;
bool has_begun_slow() noexcept;
}  // namespace exit_detail

// Whether this thread must park: the interpreter finalizes on another
// thread. This thread then neither holds the interpreter lock nor can take
// it, ever, and the objects it refers to may be freed under it.
inline bool exit_stops_this_thread() noexcept {
  return exit_detail::near.load(std::memory_order_relaxed) && exit_detail::stops_this_thread_slow();
}

// Whether the interpreter finalizes (on any thread).
inline bool exit_has_begun() noexcept {
  return exit_detail::near.load(std::memory_order_relaxed) && exit_detail::has_begun_slow();
}

// Blocks this thread for good; it holds no interpreter lock.
[[noreturn]] void park_for_exit() noexcept;

// For the destructors that would touch Python, which the finalizing
// interpreter may reach by unwinding this thread out of Python code.
inline void park_if_finalizing_elsewhere() noexcept {
  if (exit_stops_this_thread()) [[unlikely]]
    park_for_exit();
}

// Registers the module's exit hook with atexit; -1 with an exception set.
int install_exit_hook(PyObject* module);

}  // namespace quenvik::py
