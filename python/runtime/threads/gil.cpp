// The runs that share the interpreter lock (see gil.h, which holds the door).
#include "python/runtime/threads/gil.h"

#include <atomic>

#include "python/runtime/objects/exception_in_flight.h"
#include "python/runtime/threads/main_thread.h"
#include "python/runtime/threads/stopped_by_python.h"

namespace quenvik::py {
namespace {

// The threads inside runs, and this thread's runs in progress: a run begun
// inside another (a callback's parse) touches no shared counter.
constinit std::atomic<std::int64_t> runs{0};
constinit thread_local std::int64_t runs_on_thread = 0;

}  // namespace

std::int64_t runs_in_progress() noexcept { return runs.load(std::memory_order_relaxed); }

// Counts this thread once however many runs it has nested, so that the decrement by its outermost
// run brings the counter back to 0 in the child.
void forget_runs_of_other_threads() noexcept { runs.store(runs_on_thread > 0 ? 1 : 0, std::memory_order_relaxed); }

void raise_pending_signals() {
  if (PyErr_CheckSignals() < 0) throw StoppedByPython(fetch_exception());
}

NativeRun::NativeRun(WorkRate& rate, std::uint64_t units) noexcept
    : rate_(rate),
      units_(units),
      started_(now_ns()),
      held_since_(started_),
      quiet_since_(started_),
      answers_signals_(on_main_thread()),
      signals_seen_(started_),
      outer_(innermost_),
      pause_scope_(this) {
  innermost_ = this;
  if (runs_on_thread++ == 0) runs.fetch_add(1, std::memory_order_acq_rel);
  // A run whose expected work does not pay for a hand-back keeps the lock here, and may still give
  // it up at a later pause.
  if (worth_releasing(rate_.expected_ns(units_), started_)) give_up();
}

NativeRun::~NativeRun() {
  // Taking the lock back comes first, as it adds the wait to waited_, which the next line
  // subtracts: a run of 10 ms that waited 4 ms in all records 6 ms of work.
  if (saved_ != nullptr) take_back();
  rate_.record(units_, now_ns() - started_ - waited_);
  innermost_ = outer_;
  if (--runs_on_thread == 0) runs.fetch_sub(1, std::memory_order_acq_rel);
}

void NativeRun::give_up() noexcept { saved_ = give_gil(); }

void NativeRun::take_back() noexcept {
  const std::uint64_t asked = now_ns();
  take_gil(std::exchange(saved_, nullptr));
  const std::uint64_t now = now_ns();
  waited_ += now - asked;
  if (runs_in_progress() == 1) record_hand_back(now - asked, now);
  held_since_ = now;
}

void NativeRun::yield_turn(std::uint64_t now) noexcept {
  PyThreadState* state = give_gil();
  take_gil(state);
  const std::uint64_t back = now_ns();
  waited_ += back - now;
  if (runs_in_progress() == 1) record_hand_back(back - now, back);
  held_since_ = back;
}

void NativeRun::pause() {
  if (in_python_ > 0) return;  // a lexer run by a callback: not this run's point
  if (saved_ != nullptr) {
    if (answers_signals_) look_for_signals();
    return;
  }
  raise_pending_signals();
  const std::uint64_t now = now_ns();
  signals_seen_ = now;
  // A call into Python since the last pause restarts the quiet time here, at the pause that
  // notices it, so resting needs an unbroken stretch without callbacks.
  if (calls_ != calls_seen_) {
    calls_seen_ = calls_;
    quiet_since_ = now;
  }
  if (worth_resting(now - quiet_since_, now)) return give_up();
  const std::uint64_t interval = switch_interval_ns();
  if (now - held_since_ >= interval + interval / 2) yield_turn(now);
}

void NativeRun::look_for_signals() {
  const std::uint64_t now = now_ns();
  if (now - signals_seen_ < signal_look_spacing_ns(now)) return;
  take_back();
  // What a handler raised ends the run here, with the lock held.
  raise_pending_signals();
  // take_back set held_since_ to the moment the lock came back, so the spacing to the next look
  // leaves out the wait for it.
  signals_seen_ = held_since_;
  give_up();
}

void NativeRun::python_begins() noexcept {
  ++calls_;
  ++in_python_;
  // The run's own saved state has to be restored before AcquiredGil calls ensure_gil, which then
  // finds the lock held; the matching release leaves it held, and the run keeps it until a later
  // pause decides otherwise.
  if (saved_ != nullptr) take_back();
}

bool PythonTurns::turn_when_due() noexcept {
  // On failure the exception stays set for the caller, where raise_pending_signals fetches and
  // throws it.
  if (park_on_thread_end([] { return PyErr_CheckSignals(); }) < 0) return false;
  const std::uint64_t interval = switch_interval_ns();
  if (now_ns() - since_ < interval + interval / 2) return true;
  take_gil(give_gil());
  since_ = now_ns();
  return true;
}

AcquiredGil::AcquiredGil() noexcept : run_(NativeRun::innermost()) {
  if (run_ != nullptr) run_->python_begins();
  state_ = ensure_gil();
}

AcquiredGil::~AcquiredGil() {
  park_if_lock_lost();
  release_ensured_gil(state_);
  if (run_ != nullptr) run_->python_ends();
}

}  // namespace quenvik::py
