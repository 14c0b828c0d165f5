// Threads inside native work when the interpreter exits. At exit the
// interpreter abandons daemon threads: one that asks for the interpreter
// lock afterwards is ended on the spot (pthread_exit on 3.11 to 3.13, a
// forced unwind through every native frame on its stack, which aborts the
// process at the first frame that may not unwind and runs destructors that
// need the lock it no longer has). Native runs therefore never let that
// happen to them: once the exit has begun, a run's thread parks (blocks for
// good, holding no interpreter lock) at the next place where it would take
// the lock, call Python, or give a turn, and the process ends around it, as
// CPython's own abandoned threads end.
//
// The exit begins in an atexit hook of this module, which the interpreter
// runs before it abandons the threads. The hook waits (the lock released,
// at most kExitWaitNs) for every counted run of another thread (every call
// that may be inside Python code called from native frames) to park or
// end, so that none is inside Python code when the threads are abandoned.
// Only the interpreter's own exit parks threads: a program may run the exit
// hooks by hand (atexit._run_exitfuncs), and its threads go on.
//
// A thread that misses the wait (a callback that sleeps longer) is caught
// by the finalizing interpreter inside Python code, and unwound out of it
// through native frames. From the moment the interpreter is finalizing, only
// the thread that finalizes can hold the lock, so on any other thread the
// destructors that would touch Python (PyRef, HeldObject, AcquiredGil) leave
// their objects to the ending process and park instead. The same holds when
// the exit hooks were run by hand before the real exit (which then runs no
// hook of ours): the finalizing interpreter alone tells the exit then.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace quenvik::py {

// How long the exit waits for runs to park or end.
inline constexpr std::uint64_t kExitWaitNs = 1'000'000'000;

namespace exit_detail {
// Set when the exit hook runs, at the exit or by hand: from then on the
// slow checks below tell what the exit asks of a thread.
extern std::atomic<bool> begun;
bool stops_this_thread_slow() noexcept;
bool has_begun_slow() noexcept;
bool finalizing_elsewhere_slow() noexcept;
}  // namespace exit_detail

// Whether this thread must park: the exit has begun and another thread runs
// it. One relaxed load while the interpreter lives.
inline bool exit_stops_this_thread() noexcept {
  return exit_detail::begun.load(std::memory_order_relaxed) && exit_detail::stops_this_thread_slow();
}

// Whether the exit has begun (on any thread).
inline bool exit_has_begun() noexcept {
  return exit_detail::begun.load(std::memory_order_relaxed) && exit_detail::has_begun_slow();
}

// Whether the interpreter is finalizing on another thread: this thread then
// neither holds the interpreter lock nor can take it, ever, and the objects
// it refers to may be freed under it. One relaxed load while the
// interpreter lives.
inline bool finalizing_elsewhere() noexcept {
  return exit_detail::begun.load(std::memory_order_relaxed) && exit_detail::finalizing_elsewhere_slow();
}

// Blocks this thread for good; it holds no interpreter lock.
[[noreturn]] void park_for_exit() noexcept;

// Counts one native run of this thread for the exit to wait for, for one
// scope. Made with the interpreter lock held; once the exit stops this
// thread, parks there instead (giving the lock up).
class ExitCountedRun {
 public:
  ExitCountedRun() noexcept;
  ExitCountedRun(const ExitCountedRun&) = delete;
  ExitCountedRun& operator=(const ExitCountedRun&) = delete;
  ~ExitCountedRun();
};

// The threads inside native runs (waits at a parse gate included).
std::int64_t runs_in_progress() noexcept;

// Parks when the interpreter is finalizing on another thread: for the
// destructors that would touch Python, which the finalizing interpreter may
// reach by unwinding this thread out of Python code.
inline void park_if_finalizing_elsewhere() noexcept {
  if (finalizing_elsewhere()) [[unlikely]]
    park_for_exit();
}

// Registers the module's exit hook with atexit; -1 with an exception set.
int install_exit_hook(PyObject* module);

}  // namespace quenvik::py
