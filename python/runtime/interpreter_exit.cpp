// Parking native runs when the interpreter exits (see interpreter_exit.h).
#include "python/runtime/interpreter_exit.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "engine/base/common.h"
#include "engine/instance/host_hooks.h"
#include "python/runtime/gil.h"
#include "python/runtime/py_ref.h"

namespace quenvik::py {
namespace exit_detail {

std::atomic<bool> begun{false};

}  // namespace exit_detail

namespace {

// The counts the exit waits on: runs alive on all threads, and those of
// them whose threads parked. Never destroyed: parked threads outlive every
// static destructor.
struct ExitState {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<std::int64_t> runs{0};
  std::int64_t parked_runs = 0;  // guarded by mutex
  std::atomic<std::uint64_t> exiting_thread{0};
};

ExitState& exit_state() {
  static ExitState* state = new ExitState;
  return *state;
}

// This thread's runs in progress (nested runs count each).
constinit thread_local std::int64_t runs_on_thread = 0;

// In a forked child only the forking thread's runs are left, and nothing is
// parked.
class ForkedChildRuns final : public ForkResettable {
 public:
  void reset_after_fork(std::uint64_t) noexcept override {
    ExitState& state = exit_state();
    new (&state.mutex) std::mutex;
    new (&state.changed) std::condition_variable;
    state.runs.store(runs_on_thread, std::memory_order_relaxed);
    state.parked_runs = 0;
  }

 private:
  ForkResetRegistration registration_{*this};
};

// Made with the module's first exit hook, never destroyed.
void watch_forks() {
  static ForkedChildRuns* watcher = new ForkedChildRuns;
  (void)watcher;
}

void notify_if_exiting() {
  if (!exit_detail::begun.load(std::memory_order_acquire)) return;
  ExitState& state = exit_state();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
  }
  state.changed.notify_all();
}

PyObject* at_exit(PyObject*, PyObject*) {
  ExitState& state = exit_state();
  state.exiting_thread.store(current_thread_id(), std::memory_order_relaxed);
  exit_detail::begun.store(true, std::memory_order_seq_cst);
  if (state.runs.load(std::memory_order_acquire) - runs_on_thread <= 0) Py_RETURN_NONE;
  // The other runs need the lock to reach their parking places; this thread
  // is not abandoned, so it takes the lock back plainly.
  PyThreadState* saved = give_gil();
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait_for(lock, std::chrono::nanoseconds(kExitWaitNs), [&] {
      return state.runs.load(std::memory_order_acquire) - runs_on_thread <= state.parked_runs;
    });
  }
  take_gil(saved);
  Py_RETURN_NONE;
}

PyMethodDef at_exit_def = {"_at_exit", at_exit, METH_NOARGS,
                           "Parks the native runs of other threads before the interpreter exits."};

}  // namespace

namespace exit_detail {

bool stops_this_thread_slow() noexcept {
  return exit_state().exiting_thread.load(std::memory_order_relaxed) != current_thread_id();
}

}  // namespace exit_detail

void park_for_exit() noexcept {
  // Signals go to the threads that still run.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  ExitState& state = exit_state();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.parked_runs += runs_on_thread;
  }
  state.changed.notify_all();
  for (;;) ::pause();
}

ExitCountedRun::ExitCountedRun() noexcept {
  ++runs_on_thread;
  exit_state().runs.fetch_add(1, std::memory_order_acq_rel);
}

ExitCountedRun::~ExitCountedRun() {
  --runs_on_thread;
  exit_state().runs.fetch_sub(1, std::memory_order_acq_rel);
  notify_if_exiting();
}

std::int64_t runs_in_progress() noexcept { return exit_state().runs.load(std::memory_order_relaxed); }

int install_exit_hook(PyObject* module) {
  watch_forks();
  exit_detail::begun.store(false, std::memory_order_relaxed);
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  PyRef hook = PyRef::steal(PyCFunction_NewEx(&at_exit_def, nullptr, module_name.get()));
  if (!hook) return -1;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return done ? 0 : -1;
}

}  // namespace quenvik::py
