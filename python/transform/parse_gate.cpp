// Holding and handing on an instance's parse gate (see parse_gate.h).
#include "python/transform/parse_gate.h"

#include <chrono>
#include <new>

#include "engine/base/common.h"
#include "python/runtime/boundary.h"
#include "python/runtime/gil.h"
#include "python/runtime/interpreter_exit.h"
#include "python/runtime/main_thread.h"
#include "python/transform/batch_state.h"

namespace quenvik::py {
namespace {

// How often a waiting thread other than the main one looks whether the
// interpreter's exit has begun; it has no signal handlers to run.
constexpr std::uint64_t kExitLookNs = 50'000'000;
// How long a waiter waits before the next turn is kept for it: long beside a
// small parse (a kept turn idles the gate while its thread gets the
// interpreter lock back), short beside a big one.
constexpr std::uint64_t kTurnAfterNs = 50'000'000;

}  // namespace

bool ParseGate::claim() {
  const std::uint64_t self = current_thread_id();
  std::lock_guard<std::mutex> lock(mutex_);
  if (busy_ && owner_ == self) throw InternalError("parse gate: re-entered by its holder");
  if (busy_) return false;
  // (At the exit the thread whose turn it is may have stopped for good.)
  if (turn_for_ != 0 && turn_for_ != self && !exit_has_begun()) return false;
  busy_ = true;
  owner_ = self;
  if (turn_for_ == self) turn_for_ = 0;
  return true;
}

bool ParseGate::wait_for_turn(std::uint64_t wait_ns) {
  const std::uint64_t self = current_thread_id();
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, std::chrono::nanoseconds(wait_ns),
                        [&] { return !busy_ && (turn_for_ == 0 || turn_for_ == self || exit_has_begun()); });
}

void ParseGate::keep_next_turn(std::uint64_t since) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (turn_for_ != 0 && turn_since_ <= since) return;
  turn_for_ = current_thread_id();
  turn_since_ = since;
}

void ParseGate::give_turn_back() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (turn_for_ != current_thread_id()) return;
    turn_for_ = 0;
  }
  wake_.notify_all();
}

void ParseGate::reset_after_fork(std::uint64_t survivor) noexcept {
  // Another thread may have been inside the mutex's short sections (no
  // section calls Python, so the survivor was not); whoever the turn was
  // kept for waits in the parent.
  new (&mutex_) std::mutex;
  new (&wake_) std::condition_variable;
  turn_for_ = 0;
  if (!busy_ || owner_ == survivor) return;
  busy_ = false;
  owner_ = 0;
  // The holder's parse never ends here: its batch slot is left to the
  // deferred drains, and nothing is current. (The batch lock itself is a
  // short one, which the fork waited for.)
  if (batch_) batch_->current = -1;
}

void take_parse_gate(ParseGate& gate, std::optional<ParseGateHold>& hold) {
  if (!gate.claim()) {
    // The exit waits for this thread to park rather than leave it inside
    // the gate's wait, whose gate the exit may free.
    ExitCountedRun counted;
    const bool answers_signals = on_main_thread();
    const std::uint64_t slice = answers_signals ? switch_interval_ns() : kExitLookNs;
    const std::uint64_t since = now_ns();
    std::uint64_t exit_seen = 0;
    // A waiter that leaves without the gate (what a signal handler raised)
    // gives its kept turn back.
    struct TurnGivenBack {
      ParseGate& gate;
      ~TurnGivenBack() { gate.give_turn_back(); }
    } turn_given_back{gate};
    for (;;) {
      {
        // Once the exit has begun, taking the lock back parks a thread that
        // the exit stops.
        ReleasedGil released;
        for (;;) {
          if (now_ns() - since >= kTurnAfterNs) gate.keep_next_turn(since);
          if (gate.wait_for_turn(slice)) break;
          if (answers_signals || exit_has_begun()) break;
        }
      }
      // Claimed only now, with the lock: a thread that claimed a free gate
      // and then waited for the lock would keep every other waiter behind
      // its wait. Another thread that holds the lock may have claimed it
      // first; then this one waits again.
      if (gate.claim()) break;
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
  // Every waiter looks: one woken alone that then left (a signal handler
  // raised) would leave the others asleep beside a free gate.
  gate_->wake_.notify_all();
}

}  // namespace quenvik::py
