// The interpreter's answers about its exit (see interpreter_exit.h).
#include "python/runtime/objects/interpreter_exit.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace quenvik::py {
namespace {

int never() { return 0; }
int always() { return 1; }

template <typename Function>
Function look_up(const char* name, Function fallback) noexcept {
  void* found = dlsym(RTLD_DEFAULT, name);
  return found != nullptr ? reinterpret_cast<Function>(found) : fallback;
}

}  // namespace

namespace exit_detail {

// Until the module loads nothing of ours runs Python code.
int (*is_finalizing)() = never;
int (*holds_lock)() = always;

}  // namespace exit_detail

// The module is built for the 3.11 stable ABI, which has neither answer:
// 3.13 added Py_IsFinalizing to it, 3.11 and 3.12 export _Py_IsFinalizing,
// and every version exports PyGILState_Check, outside the limited API.
// Linking to them would tie the module to the versions that have them, so
// the running interpreter's are looked up. Without them the interpreter is
// taken as never finalizing: only the catches around the takes and at the
// edges are left.
void learn_interpreter_answers() noexcept {
  exit_detail::is_finalizing =
      look_up<int (*)()>(Py_Version >= 0x030D0000 ? "Py_IsFinalizing" : "_Py_IsFinalizing", never);
  exit_detail::holds_lock = look_up<int (*)()>("PyGILState_Check", always);
}

void park_for_exit() noexcept {
  // Signals go to the threads that still run.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

}  // namespace quenvik::py
