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
// at most kExitWaitNs) for every run of another thread to park or end, so
// that no run is inside Python code (a callback) when the threads are
// abandoned. A thread that misses that window (a callback that sleeps
// longer) parks where the lock is taken back (gil.h catches the forced
// unwind there).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace quenvik::py {

// How long the exit waits for runs to park or end.
inline constexpr std::uint64_t kExitWaitNs = 1'000'000'000;

namespace exit_detail {
extern std::atomic<bool> begun;
bool stops_this_thread_slow() noexcept;
}  // namespace exit_detail

// Whether this thread must park: the exit has begun and another thread runs
// it. One relaxed load while the interpreter lives.
inline bool exit_stops_this_thread() noexcept {
  return exit_detail::begun.load(std::memory_order_relaxed) && exit_detail::stops_this_thread_slow();
}

// Whether the exit has begun (on any thread).
inline bool exit_has_begun() noexcept { return exit_detail::begun.load(std::memory_order_relaxed); }

// Blocks this thread for good; it holds no interpreter lock.
[[noreturn]] void park_for_exit() noexcept;

// Counts one native run of this thread for the exit to wait for, for one
// scope.
class ExitCountedRun {
 public:
  ExitCountedRun() noexcept;
  ExitCountedRun(const ExitCountedRun&) = delete;
  ExitCountedRun& operator=(const ExitCountedRun&) = delete;
  ~ExitCountedRun();
};

// The native runs in progress on all threads (waits at a parse gate
// included).
std::int64_t runs_in_progress() noexcept;

// Registers the module's exit hook with atexit; -1 with an exception set.
int install_exit_hook(PyObject* module);

}  // namespace quenvik::py
