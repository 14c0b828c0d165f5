// The interpreter's answers about its exit (see interpreter_exit.h).
#include "python/runtime/objects/interpreter_exit.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace quenvik::py {
namespace {

int never() { return 0; }

template <typename Function>
Function look_up(const char* name) noexcept {
  return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

// The thread state that holds the lock: on 3.12 and later this thread's
// when it holds it, else null; on 3.11 whichever thread's holds it.
PyThreadState* (*current_state)() = nullptr;

}  // namespace

namespace exit_detail {

// Until the module loads nothing of ours runs Python code.
int (*is_finalizing)() = never;

// Its own state is the current one. (PyGILState_Check answers "yes" to
// every thread once the runtime has dropped its thread-state key at the very
// end of the exit, which is when a thread that waited for the lock all along
// is refused it.)
bool holds_lock() noexcept {
  PyThreadState* current = current_state();
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

}  // namespace exit_detail

// The module is built for the 3.11 stable ABI, which has neither answer:
// 3.13 added Py_IsFinalizing to it, 3.11 and 3.12 export _Py_IsFinalizing;
// the current thread state unchecked is _PyThreadState_UncheckedGet on 3.11
// and 3.12 and PyThreadState_GetUnchecked on 3.13, outside the limited API.
// Linking to them would tie the module to the versions that have them, so
// the running interpreter's are looked up. Without them the interpreter is
// taken as never finalizing: only the catches around the takes and at the
// edges are left.
void learn_interpreter_answers() noexcept {
  const bool newer = Py_Version >= 0x030D0000;
  const auto finalizing = look_up<int (*)()>(newer ? "Py_IsFinalizing" : "_Py_IsFinalizing");
  current_state = look_up<PyThreadState* (*)()>(newer ? "PyThreadState_GetUnchecked" : "_PyThreadState_UncheckedGet");
  // holds_lock() is asked only once the interpreter finalizes.
  if (finalizing != nullptr && current_state != nullptr) exit_detail::is_finalizing = finalizing;
}

void park_for_exit() noexcept {
  // Signals go to the threads that still run.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

}  // namespace quenvik::py
