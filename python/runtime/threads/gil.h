// The interpreter lock: the one door through which the binding gives it up
// and takes it, and the runs of native work that share it.
//
// The door (give_gil, take_gil, ensure_gil). Every take of the lock goes
// through here. Once the interpreter finalizes it refuses the lock to every
// thread but the finalizing one by ending the thread that asks
// (objects/interpreter_exit.h); the door catches that end around the take
// and parks the thread. Nothing asks before: the refusal is the answer.
//
// Runs (NativeRun). A call that runs the engine over text (a parse, lex,
// an interactive step, a grammar build or check) is one run. It starts
// with the lock held and gives it up when its expected work pays for
// getting the lock back (gil_policy.h). The engine's pause points
// (engine/threads/run_pause.h, about every 50 microseconds of lexing) come
// to the run, which there:
// - without the lock: goes on, and on the main thread, the only one that
//   runs signal handlers, takes the lock back now and then to run those
//   that are due (their exception ends the run, as below) and gives it up
//   again, so that Ctrl-C ends a long run within a fraction of a second
//   (signal_look_spacing_ns: each take may wait a switch interval beside a
//   busy thread). A run that the exit overtakes parks when it next asks for
//   the lock (at a callback, a look for signals, or its end);
// - with it (a short run, or one that took the lock back for a callback):
//   runs pending signal handlers, whose exception ends the run
//   (StoppedByPython, raised by the call as itself); gives the lock up for
//   the rest when the run has gone as long without calling Python as a
//   release pays for; and else gives other threads their turn once it has
//   held the lock for a switch interval and a half, as Python code does (a
//   waiting thread asks for the lock after one interval: a turn given
//   sooner would only restart its wait).
// A bridge into Python (AcquiredGil) takes the lock back for the run, which
// keeps it while callbacks keep coming: a hand-back for each token's
// callback would cost a switch interval each beside a busy thread.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <utility>

#include "engine/instance/host_hooks.h"
#include "python/runtime/objects/interpreter_exit.h"
#include "python/runtime/threads/gil_policy.h"

namespace quenvik::py {

// Gives the lock up; the thread's state is for take_gil. Never under an
// engine lock or an OwnedLock (engine/threads/run_pause.h): another thread
// could then take the lock and wait for that one.
inline PyThreadState* give_gil() noexcept {
  check_no_engine_lock("the interpreter lock given up");
  return PyEval_SaveThread();
}

// Takes it back; parks when the interpreter refuses it.
inline void take_gil(PyThreadState* state) noexcept {
  check_no_engine_lock("the interpreter lock taken");
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The interpreter ends a thread that asks for the lock after it began
    // to finalize by unwinding it; this frame is where that stops.
    park_for_exit();
  }
}

// PyGILState_Ensure and PyGILState_Release through the door. A thread that
// holds the lock already takes nothing; one that the interpreter refuses it
// parks. The rule's check comes after the take: a thread that held the lock
// already (PyGILState_LOCKED) waited for nothing, and the limited API has
// no way to ask before.
inline PyGILState_STATE ensure_gil() noexcept {
  PyGILState_STATE state;
  try {
    state = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  }
  if (state == PyGILState_UNLOCKED) check_no_engine_lock("the interpreter lock taken");
  return state;
}
// A release that deletes a thread state PyGILState_Ensure made clears it,
// which may run finalizers.
inline void release_ensured_gil(PyGILState_STATE state) noexcept {
  park_on_thread_end([state] { PyGILState_Release(state); });
}

// One run of native work on this thread (see above). Made and destroyed
// with the lock held; the engine work runs inside its scope.
class NativeRun final : public RunPause {
 public:
  // `units` of work of `rate`: bytes of text, or one build or tooling call.
  NativeRun(WorkRate& rate, std::uint64_t units) noexcept;
  NativeRun(const NativeRun&) = delete;
  NativeRun& operator=(const NativeRun&) = delete;
  ~NativeRun();

  void pause() override;

  // The run of this thread that a bridge into Python belongs to; null
  // outside runs.
  static NativeRun* innermost() noexcept { return innermost_; }

 private:
  friend class AcquiredGil;
  // A bridge begins or ends a call into Python on this thread.
  void python_begins() noexcept;
  void python_ends() noexcept { --in_python_; }

  void give_up() noexcept;
  void take_back() noexcept;
  void yield_turn(std::uint64_t now) noexcept;
  // Without the lock, on the main thread: runs due signal handlers when the
  // last look is long enough ago.
  void look_for_signals();

  WorkRate& rate_;
  std::uint64_t units_;
  PyThreadState* saved_ = nullptr;  // set while the run is without the lock
  std::uint64_t started_;
  std::uint64_t held_since_;   // since when the run holds the lock
  std::uint64_t quiet_since_;  // since when it has not called Python
  std::uint64_t waited_ = 0;   // spent getting the lock back: not work
  std::uint64_t calls_ = 0;
  std::uint64_t calls_seen_ = 0;
  int in_python_ = 0;           // bridges of this run now in Python code
  bool answers_signals_;        // on the main thread
  std::uint64_t signals_seen_;  // when due handlers last ran
  NativeRun* outer_;
  RunPauseScope pause_scope_;
  // A plain pointer: no thread-local with a destructor, which the C library
  // would register (and allocate for) on first use.
  static constinit inline thread_local NativeRun* innermost_ = nullptr;
};

// The threads inside native runs, which the lock policy reads (a take-back
// measured while only this thread runs costs only the wait for Python
// code).
std::int64_t runs_in_progress() noexcept;
// In a forked child, where only the forking thread's runs are left.
void forget_runs_of_other_threads() noexcept;

// Holds the lock for one scope: a bridge into Python, or the release of
// Python objects. A no-op beyond a count when this thread holds it already;
// inside a run that gave it up, takes it back for the run. When the
// interpreter's exit unwound the thread out of Python code inside the scope,
// it holds no lock to release, and parks: the bridge's end is where such an
// unwind stops at the latest.
class AcquiredGil {
 public:
  AcquiredGil() noexcept;
  AcquiredGil(const AcquiredGil&) = delete;
  AcquiredGil& operator=(const AcquiredGil&) = delete;
  ~AcquiredGil();

 private:
  NativeRun* run_;
  PyGILState_STATE state_;
};

// Gives the lock up for one scope that waits for something (the parse
// gate), taking it back at the end.
class ReleasedGil {
 public:
  ReleasedGil() noexcept : state_(give_gil()) {}
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() { take_gil(state_); }

 private:
  PyThreadState* state_;
};

// Gives other threads their turn while a loop of the binding makes Python
// objects for a long time (the tokens of a long text), as Python code would:
// a turn each time it has held the lock for a switch interval and a half;
// and runs due signal handlers every so many items, as the loop holds the
// lock for as long as it runs.
class PythonTurns {
 public:
  PythonTurns() noexcept : since_(now_ns()) {}
  // One item made; false with the exception set when a signal handler
  // raised, which ends the loop.
  [[nodiscard]] bool tick() noexcept {
    if (++count_ % 1024 == 0) [[unlikely]]
      return turn_when_due();
    return true;
  }

 private:
  bool turn_when_due() noexcept;
  std::uint64_t since_;
  std::uint64_t count_ = 0;
};

// Runs pending signal handlers; what one of them raised ends the call
// (thrown as StoppedByPython). Needs the lock.
void raise_pending_signals();

// Runs `work` as one run of `units` of `rate`. Work run without the lock
// touches no Python object other than through the bridges. Signal handlers
// that became due while the run was without the lock run at its next look
// for them, or when the caller's Python code goes on, right after the call.
template <typename F>
decltype(auto) run_native(WorkRate& rate, std::uint64_t units, F&& work) {
  NativeRun run(rate, units);
  return std::forward<F>(work)();
}

}  // namespace quenvik::py
