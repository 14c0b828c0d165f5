// Parking native runs when the interpreter exits (see interpreter_exit.h).
#include "python/runtime/threads/interpreter_exit.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "engine/instance/host_hooks.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/gil.h"
#include "python/runtime/threads/main_thread.h"

namespace quenvik::py {
namespace exit_detail {

std::atomic<bool> near{false};

}  // namespace exit_detail

namespace {

// The thread that will finalize the interpreter (PyThread_get_thread_ident),
// which never parks.
std::atomic<unsigned long> exiting_thread{0};

// Whether the interpreter is finalizing. The module is built for the 3.11
// stable ABI, which has no such function: 3.13 added Py_IsFinalizing to it,
// and 3.11 and 3.12 export _Py_IsFinalizing, outside the limited API. Both
// read the runtime's finalizing thread state and need no lock. Linking to
// either would tie the module to the versions that have it, so the running
// interpreter's is looked up at load; without one, the interpreter is taken
// as never finalizing (only the forced unwind's catches are left).
using IsFinalizing = int (*)();
std::atomic<IsFinalizing> is_finalizing{nullptr};

void find_is_finalizing() {
  const char* name = Py_Version >= 0x030D0000 ? "Py_IsFinalizing" : "_Py_IsFinalizing";
  is_finalizing.store(reinterpret_cast<IsFinalizing>(dlsym(RTLD_DEFAULT, name)), std::memory_order_relaxed);
}

bool interpreter_finalizing() noexcept {
  const IsFinalizing function = is_finalizing.load(std::memory_order_relaxed);
  return function != nullptr && function() != 0;
}

// In a forked child the forking thread is the main thread (main_thread.h),
// the one that will finalize the child's interpreter, and the only one whose
// runs are left.
class ForkedChild final : public ForkResettable {
 public:
  void reset_after_fork(std::uint64_t) noexcept override {
    main_thread_detail::ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    forget_runs_of_other_threads();
    exiting_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
  }

 private:
  ForkResetRegistration registration_{*this};
};

// Made with the module's first exit hook, never destroyed.
void watch_forks() {
  static ForkedChild* watcher = new ForkedChild;
  (void)watcher;
}

// The thread that will finalize the interpreter: the one that runs the exit
// hooks at the interpreter's own exit, or the main thread when a program
// runs them by hand (atexit._run_exitfuncs, as test runners and servers do)
// and its threads go on. threading._shutdown, which the interpreter runs at
// its exit before the exit hooks, has marked the main thread stopped by
// then; by hand the hooks find it alive.
unsigned long finalizing_thread() {
  unsigned long finalizer = PyThread_get_thread_ident();
  PyRef name = PyRef::steal(PyUnicode_FromString("threading"));
  PyRef threading = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
  PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
  PyRef alive = main ? PyRef::steal(PyObject_CallMethod(main.get(), "is_alive", nullptr)) : PyRef();
  if (alive && PyObject_IsTrue(alive.get()) == 1) {
    const unsigned long main_ident = main_thread_detail::ident.load(std::memory_order_relaxed);
    if (main_ident != 0) finalizer = main_ident;
  }
  // A failure here is no failure of the exit: the hook's own thread is the
  // likeliest finalizer.
  PyErr_Clear();
  return finalizer;
}

PyObject* at_exit(PyObject*, PyObject*) {
  exiting_thread.store(finalizing_thread(), std::memory_order_relaxed);
  exit_detail::near.store(true, std::memory_order_seq_cst);
  Py_RETURN_NONE;
}

PyMethodDef at_exit_def = {"_at_exit", at_exit, METH_NOARGS,
                           "Tells native runs of other threads that the interpreter may soon finalize."};

}  // namespace

namespace exit_detail {

bool stops_this_thread_slow() noexcept {
  return interpreter_finalizing() && exiting_thread.load(std::memory_order_relaxed) != PyThread_get_thread_ident();
}

bool has_begun_slow() noexcept { return interpreter_finalizing(); }

}  // namespace exit_detail

void park_for_exit() noexcept {
  // Signals go to the threads that still run.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

int install_exit_hook(PyObject* module) {
  find_is_finalizing();
  watch_forks();
  exit_detail::near.store(false, std::memory_order_relaxed);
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
