// The interpreter's main thread (see main_thread.h).
#include "python/runtime/threads/main_thread.h"

#include "engine/instance/host_hooks.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/gil.h"

namespace quenvik::py {
namespace main_thread_detail {

// Zero means not learnt yet: on_main_thread() then answers false on every thread, until
// learn_main_thread() or a fork stores an ident.
std::atomic<unsigned long> ident{0};

}  // namespace main_thread_detail

namespace {

class ForkedChild final : public ForkResettable {
 public:
  void reset_after_fork(std::uint64_t) noexcept override {
    // The only thread in a forked child is the one that forked, and it runs this, so its own ident
    // is the answer and Python need not be asked.
    main_thread_detail::ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    forget_runs_of_other_threads();
  }

 private:
  ForkResetRegistration registration_{*this};
};

// Made as the module loads, never destroyed: a fork may come at any time.
[[maybe_unused]] ForkedChild* const watcher = new ForkedChild;

}  // namespace

int learn_main_thread() {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return -1;
  PyRef main = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return -1;
  PyRef ident = PyRef::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return -1;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  // The cast -1 is the conversion's error mark but could also be a real ident, so only a pending
  // exception makes it a failure.
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) return -1;
  main_thread_detail::ident.store(value, std::memory_order_relaxed);
  return 0;
}

}  // namespace quenvik::py
