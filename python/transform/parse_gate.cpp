// Holding and handing on an instance's parse gate (see parse_gate.h).
#include "python/transform/parse_gate.h"

#include <chrono>
#include <new>

#include "engine/base/common.h"
#include "python/runtime/boundary.h"
#include "python/runtime/gil.h"
#include "python/runtime/interpreter_exit.h"
#include "python/transform/batch_state.h"

namespace quenvik::py {
namespace {

// How often a waiting thread other than the main one looks whether the
// interpreter's exit has begun; it has no signal handlers to run.
constexpr std::uint64_t kExitLookNs = 50'000'000;

bool on_main_thread() {
  static const unsigned long main_thread = [] {
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
    PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred() != nullptr) PyErr_Clear();
    return value;
  }();
  return main_thread != 0 && PyThread_get_thread_ident() == main_thread;
}

}  // namespace

bool ParseGate::claim(std::uint64_t wait_ns) {
  const std::uint64_t self = current_thread_id();
  std::unique_lock<std::mutex> lock(mutex_);
  if (busy_ && owner_ == self) throw InternalError("parse gate: re-entered by its holder");
  if (busy_ && (wait_ns == 0 || !wake_.wait_for(lock, std::chrono::nanoseconds(wait_ns), [&] { return !busy_; })))
    return false;
  busy_ = true;
  owner_ = self;
  return true;
}

void ParseGate::reset_after_fork(std::uint64_t survivor) noexcept {
  if (busy_ && owner_ == survivor) return;
  new (&mutex_) std::mutex;
  new (&wake_) std::condition_variable;
  if (!busy_) return;
  busy_ = false;
  owner_ = 0;
  // The holder's parse never ends here: its batch slot is left to the
  // deferred drains, and nothing is current.
  if (batch_) {
    batch_->lock.reset_after_fork(survivor);
    batch_->current = -1;
  }
}

void take_parse_gate(ParseGate& gate, std::optional<ParseGateHold>& hold) {
  if (!gate.claim(0)) {
    // The exit waits for this thread to park rather than leave it inside
    // the gate's wait, whose gate the exit may free.
    ExitCountedRun counted;
    const bool answers_signals = on_main_thread();
    const std::uint64_t slice = answers_signals ? switch_interval_ns() : kExitLookNs;
    std::uint64_t exit_seen = 0;
    for (;;) {
      bool claimed = false;
      {
        // Once the exit has begun, taking the lock back parks a thread that
        // the exit stops.
        ReleasedGil released;
        do {
          claimed = gate.claim(slice);
        } while (!claimed && !answers_signals && !exit_has_begun());
      }
      if (claimed) break;
      raise_pending_signals();
      if (!exit_has_begun()) continue;
      // Here the exit runs on this thread (code at exit, a finaliser): the
      // holder may be a thread that the exit parked, which never lets go.
      const std::uint64_t now = now_ns();
      if (exit_seen == 0) exit_seen = now;
      if (now - exit_seen >= kExitWaitNs) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the parser's embedded transformer is held by a thread that stopped when the interpreter "
                        "began to exit");
        throw StoppedByPython(fetch_exception());
      }
    }
  }
  hold.emplace(gate, ParseGateHold::Taken{});
}

ParseGateHold::~ParseGateHold() {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex_);
    gate_->busy_ = false;
    gate_->owner_ = 0;
  }
  gate_->wake_.notify_one();
}

}  // namespace quenvik::py
