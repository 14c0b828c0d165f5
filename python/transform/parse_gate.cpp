// Holding and handing on an instance's parse gate (see parse_gate.h).
#include "python/transform/parse_gate.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>
#include <vector>

#include "engine/base/common.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/objects/interpreter_exit.h"
#include "python/runtime/threads/gil.h"
#include "python/runtime/threads/main_thread.h"
#include "python/transform/batch_state.h"

namespace quenvik::py {
namespace {

// How often a waiting thread other than the main one looks whether the
// interpreter finalizes; it has no signal handlers to run.
constexpr std::uint64_t kExitLookNs = 50'000'000;
// How long a waiter waits before the next turn is kept for it: long beside a
// small parse (a kept turn idles the gate while its thread gets the
// interpreter lock back), short beside a big one.
constexpr std::uint64_t kTurnAfterNs = 50'000'000;
// How long code run by the finalizing interpreter (a finaliser) waits for a
// gate before it takes the holder for a thread that the finalization
// stopped, which never lets go.
constexpr std::uint64_t kStoppedHolderNs = 1'000'000'000;

// How many gate waits this thread has begun: a hold leads only to the waits
// that its thread began after taking it (see parse_gate.h).
constinit thread_local std::uint64_t waits_begun = 0;

constexpr const char* kGatesWaitMessage =
    "parse() on an instance with an embedded transformer= would wait for ever: the thread that holds its "
    "transformer waits, itself or through other threads, for a parse that this thread holds";

// The gates that waiting threads wait for (see parse_gate.h), one listing
// per wait. A thread waits inside a wait when a signal handler run by the
// wait parses and waits in turn: the handler's wait is listed after the one
// it runs in, and ends before it. A waiter keeps its gate alive for as long
// as it is listed. Its mutex is a short one, taken with the interpreter lock
// held and held across no wait, pause or Python code; under it a gate's own
// mutex may be taken (holder()), never the other way round. A forked child
// finds it free and only the forking thread's waits listed: the ones it is
// inside, which end there as they would have here.
class GateWaits final : public ForkResettable {
 public:
  // Lists this thread as waiting for `gate`; false, listing nothing, when
  // the wait would close a circle of waits.
  bool begin(ParseGate& gate, std::uint64_t self) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Wait& wait : waits_) wait.followed = false;
    if (leads_back(gate, self)) return false;
    waits_.push_back({self, &gate, ++waits_begun});
    return true;
  }

  // Unlists the wait that ends: this thread's latest, as the waits begun
  // inside it have ended before it.
  void end(std::uint64_t self) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto latest =
        std::find_if(waits_.rbegin(), waits_.rend(), [&](const Wait& wait) { return wait.thread == self; });
    if (latest != waits_.rend()) waits_.erase(std::next(latest).base());
  }

  void reset_after_fork(std::uint64_t survivor) noexcept override {
    new (&mutex_) std::mutex;
    std::erase_if(waits_, [&](const Wait& wait) { return wait.thread != survivor; });
  }

 private:
  struct Wait {
    std::uint64_t thread;
    ParseGate* gate;
    std::uint64_t number;   // its thread's count of waits begun, this one included
    bool followed = false;  // by the circle search under way
  };

  // Whether the holder of `gate` waits, itself or through other threads,
  // for a gate that `self` holds. Each wait that the holder began after
  // taking the gate is followed, not only its innermost, the one it is
  // blocked in now: it lets go of the gate only once each has ended, the
  // outer ones after the handlers return. A thread that closed a circle
  // through an outer wait while a handler's wait went on would else wait
  // for ever, as nobody looks again when the handler's wait ends. A wait
  // begun before the gate was taken is one that a signal handler holding
  // the gate interrupted, and resumes only once the handler has let the gate
  // go. Each listing is followed once: a circle that does not come back to
  // this thread was closed by others, the last of which saw it. The gates
  // still to look at are kept in a list, not in frames: a chain is as long
  // as the threads that wait in it.
  bool leads_back(ParseGate& first, std::uint64_t self) {
    std::vector<ParseGate*> to_look_at{&first};
    while (!to_look_at.empty()) {
      const ParseGate::Holder held_by = to_look_at.back()->holder();
      to_look_at.pop_back();
      if (held_by.thread == self) return true;
      if (held_by.thread == 0) continue;
      for (Wait& wait : waits_) {
        if (wait.thread != held_by.thread || wait.number <= held_by.waits_before || wait.followed) continue;
        wait.followed = true;
        to_look_at.push_back(wait.gate);
      }
    }
    return false;
  }

  std::mutex mutex_;
  std::vector<Wait> waits_;
  ForkResetRegistration fork_registration_{*this};  // last: see fork_reset.h
};

// Made as the module loads, before any thread can wait; never destroyed:
// threads may wait at the exit.
GateWaits* const waits = new GateWaits;

// This thread's listing as a waiter, for one wait.
class ListedWait {
 public:
  explicit ListedWait(ParseGate& gate) : self_(current_thread_id()) {
    if (waits->begin(gate, self_)) return;
    raise_exception(map_parse_error(ParseError::unsupported(kGatesWaitMessage), "", true));
    throw StoppedByPython(fetch_exception());
  }
  ListedWait(const ListedWait&) = delete;
  ListedWait& operator=(const ListedWait&) = delete;
  ~ListedWait() { waits->end(self_); }

 private:
  std::uint64_t self_;
};

}  // namespace

ParseGate::Holder ParseGate::holder() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!busy_) return {};
  return {owner_, owner_waits_};
}

bool ParseGate::claim() {
  const std::uint64_t self = current_thread_id();
  std::lock_guard<std::mutex> lock(mutex_);
  if (busy_ && owner_ == self) throw InternalError("parse gate: re-entered by its holder");
  if (busy_) return false;
  // (At the exit the thread whose turn it is may have stopped for good.)
  if (turn_for_ != 0 && turn_for_ != self && !interpreter_finalizing()) return false;
  busy_ = true;
  owner_ = self;
  owner_waits_ = waits_begun;
  if (turn_for_ == self) turn_for_ = 0;
  return true;
}

bool ParseGate::wait_for_turn(std::uint64_t wait_ns) {
  const std::uint64_t self = current_thread_id();
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, std::chrono::nanoseconds(wait_ns),
                        [&] { return !busy_ && (turn_for_ == 0 || turn_for_ == self || interpreter_finalizing()); });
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
    // The waiters of a busy gate are woken when it is let go.
    if (busy_) return;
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
    ListedWait listed(gate);
    const bool answers_signals = on_main_thread();
    const std::uint64_t slice = answers_signals ? switch_interval_ns() : kExitLookNs;
    const std::uint64_t since = now_ns();
    const auto keep_turn_when_due = [&] {
      if (now_ns() - since >= kTurnAfterNs) gate.keep_next_turn(since);
    };
    std::uint64_t exit_seen = 0;
    // A waiter that leaves without the gate (what a signal handler raised)
    // gives its kept turn back.
    struct TurnGivenBack {
      ParseGate& gate;
      ~TurnGivenBack() { gate.give_turn_back(); }
    } turn_given_back{gate};
    for (;;) {
      {
        // Once the interpreter finalizes, taking the lock back parks this
        // thread.
        ReleasedGil released;
        for (;;) {
          keep_turn_when_due();
          if (gate.wait_for_turn(slice)) break;
          if (answers_signals || interpreter_finalizing()) break;
        }
      }
      // Claimed only now, with the lock: a thread that claimed a free gate
      // and then waited for the lock would keep every other waiter behind
      // its wait. Another thread that holds the lock may have claimed it
      // first; then this one waits again.
      if (gate.claim()) break;
      // A turn is kept only for a thread that waits at the gate. The signal
      // handlers run here may wait elsewhere (at another gate, or for what a
      // thread waiting here would give), and the gate let go meanwhile but
      // kept for this thread would close a circle of waits that nobody
      // sees. The turn is kept again, in this wait's place, before the lock
      // is given up.
      gate.give_turn_back();
      raise_pending_signals();
      keep_turn_when_due();
      if (!interpreter_finalizing()) continue;
      // Here the interpreter finalizes on this thread (a finaliser runs):
      // the holder may be a thread that parked, which never lets go.
      const std::uint64_t now = now_ns();
      if (exit_seen == 0) exit_seen = now;
      if (now - exit_seen >= kStoppedHolderNs) {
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
