// Holding and handing on an instance's parse gate (see parse_gate.h).
#include "python/transform/parse_gate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

// A wait of one thread at one gate, listed in the registry of gate waits
// (below) and kept on the waiting thread's stack while it is.
struct WaitListing {
  ParseGate* gate = nullptr;
  std::uint64_t number = 0;       // its thread's count of waits begun, this one included
  WaitListing* outer = nullptr;   // the wait of the same thread that this one runs inside
  std::uint64_t followed_in = 0;  // the latest circle search that followed it
};

namespace {

// How often code run by the finalizing interpreter (a finaliser) off the
// main thread looks whether the gate is free.
constexpr std::uint64_t kExitLookNs = 50'000'000;
// About how long a line of waiters takes to be served, each kept its turn in
// order: the first waiter is kept the next turn once it has been first for
// this divided by the waiters in line. Four and eight threads parsing small
// texts back to back waited at most 43 to 61 ms, once 65 on a loaded
// machine (with 50 ms here, up to 68 and 77 ms).
constexpr std::uint64_t kTurnAfterNs = 40'000'000;
// A kept turn idles the gate until its thread has the interpreter lock back:
// a few microseconds when no other thread runs Python code, 3 to 7 ms on
// average beside one that does (a switch interval, one time in two). The
// next kept turn comes no sooner than this many times the recent idle after
// the last was taken (as kIdleRoundNs allows), so that kept turns idle the
// gate for at most about a tenth of its time: kept every 13 ms beside a busy
// thread, they idled a quarter of it, and one parse in 80 of four threads
// sharing a parser waited a whole round (a 99th percentile of 60 ms, against
// 5 to 11 ms so).
constexpr std::uint64_t kKeptIdleTimes = 10;
// How long a line of waiters takes at most to be served, besides the idles
// of its kept turns: the recent idle spaces kept turns no further apart than
// this divided by the waiters in line. Beside a thread whose C calls hold
// the interpreter lock (a `re` search of 20 ms), each kept turn idles the
// gate for the rest of such a call, which no spacing shortens: spaced ten
// times that apart, eight threads parsing back to back at one parser waited
// up to 0.8 to 1.4 s, and 0.35 to 0.39 s so (medians of three runs on each
// CPython). A bound of 20 ms on the spacing, whatever the line's length,
// served them as soon, but doubled the parses of four threads beside a busy
// thread that waited a round.
constexpr std::uint64_t kIdleRoundNs = 100'000'000;
// The recent idle is a running mean, each kept turn weighing this fraction:
// one turn slow by chance (the machine's load) barely lengthens the next.
constexpr std::uint64_t kKeptIdleWeight = 8;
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

// This thread's latest gate wait still listed (null when none): the
// innermost, as a wait begun inside another (a signal handler's) ends before
// it. Read by other threads through the gates this thread holds.
constinit thread_local WaitListing* latest_listed = nullptr;

// The gates that waiting threads wait for (see parse_gate.h), one listing per
// wait, kept on the waiting thread's stack and chained to the waits it runs
// inside; a holder's listed waits are found through the gate it holds, so a
// wait is listed, unlisted and searched in time that the crowd waiting at the
// gates does not lengthen (in one list, searched whole as each wait ended,
// the listings took 5% of the time of 4,000 waiters' drain). A waiter keeps
// its gate alive for as long as it is listed. Its mutex is a short one, taken
// with the interpreter lock held and held across no wait, pause or Python
// code; under it a gate's own mutex may be taken (holder()), never the other
// way round. A forked child finds it free and only the forking thread's waits
// listed (the ones it is inside, which end there as they would have here):
// only that thread's chain is left, and the gates that other threads held are
// free.
class GateWaits final : public ForkResettable {
 public:
  // Lists `listing` as this thread's wait for `gate`; false, listing
  // nothing, when the wait would close a circle of waits.
  bool begin(WaitListing& listing, ParseGate& gate, std::uint64_t self) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (leads_back(gate, self)) return false;
    listing = {&gate, ++waits_begun, latest_listed};
    latest_listed = &listing;
    return true;
  }

  // Unlists the wait that ends: this thread's latest, as the waits begun
  // inside it have ended before it.
  void end() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_listed = latest_listed->outer;
  }

  void reset_after_fork(std::uint64_t /*survivor*/) noexcept override { new (&mutex_) std::mutex; }

 private:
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
    const std::uint64_t search = ++searches_;
    std::vector<ParseGate*> to_look_at{&first};
    while (!to_look_at.empty()) {
      const ParseGate::Holder held_by = to_look_at.back()->holder();
      to_look_at.pop_back();
      if (held_by.thread == self) return true;
      for (WaitListing* wait = held_by.latest_wait; wait != nullptr && wait->number > held_by.waits_before;
           wait = wait->outer) {
        if (wait->followed_in == search) continue;
        wait->followed_in = search;
        to_look_at.push_back(wait->gate);
      }
    }
    return false;
  }

  std::mutex mutex_;
  std::uint64_t searches_ = 0;                      // circle searches made, numbering each
  ForkResetRegistration fork_registration_{*this};  // last: see fork_reset.h
};

// Made as the module loads, before any thread can wait; never destroyed:
// threads may wait at the exit.
GateWaits* const waits = new GateWaits;

// This thread's listing as a waiter, for one wait.
class ListedWait {
 public:
  explicit ListedWait(ParseGate& gate) {
    if (waits->begin(listing_, gate, current_thread_id())) return;
    raise_exception(map_parse_error(ParseError::unsupported(kGatesWaitMessage), "", true));
    throw StoppedByPython(fetch_exception());
  }
  ListedWait(const ListedWait&) = delete;
  ListedWait& operator=(const ListedWait&) = delete;
  ~ListedWait() { waits->end(); }

 private:
  WaitListing listing_;
};

}  // namespace

// A thread inside its wait at a gate: its place in the gate's line, and
// what wakes it alone. Lives on the waiting thread's stack, in line from the
// start of its wait to its end (for good when the exit parks the thread).
struct GateWaiter {
  std::uint64_t thread = current_thread_id();
  std::uint64_t since = now_ns();
  std::condition_variable wake;
  bool aside = false;  // the main thread running signal handlers
  GateWaiter* before = nullptr;
  GateWaiter* after = nullptr;
};

ParseGate::Holder ParseGate::holder() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!busy_) return {};
  // The holder's thread lives while it holds the gate.
  return {owner_, owner_waits_, *owner_listed_};
}

GateWaiter* ParseGate::next_in_line() const noexcept {
  GateWaiter* waiter = first_;
  while (waiter != nullptr && waiter->aside) waiter = waiter->after;
  return waiter;
}

void ParseGate::call_next() noexcept {
  // The next alone: woken all, each waiter took the interpreter lock back to
  // try, and a crowd drained many times slower than at a threading.Lock.
  if (busy_) return;
  // Woken under the mutex: once it is let go, the waiter may find the gate
  // free by itself (a wait that timed out) and end.
  if (GateWaiter* next = next_in_line()) next->wake.notify_one();
}

bool ParseGate::claim() {
  const std::uint64_t self = current_thread_id();
  std::lock_guard<std::mutex> lock(mutex_);
  if (busy_ && owner_ == self) throw InternalError("parse gate: re-entered by its holder");
  if (busy_) return false;
  if (const GateWaiter* next = next_in_line()) {
    const std::uint64_t now = now_ns();
    if (next->thread == self) {
      // The gate idled from when its turn was first kept for it.
      if (kept_at_ != 0) {
        const std::uint64_t idle = now - kept_at_;
        kept_idle_ = kept_idle_ - kept_idle_ / kKeptIdleWeight + idle / kKeptIdleWeight;
        kept_at_ = 0;
      }
      first_took_at_ = now;
    } else if (now - std::max(next->since, first_took_at_) >=
                   std::max(kTurnAfterNs / in_line_, std::min(kKeptIdleTimes * kept_idle_, kIdleRoundNs / in_line_)) &&
               !interpreter_finalizing()) {
      if (kept_at_ == 0) kept_at_ = now;
      // (At the exit the thread whose turn it is may have stopped for good.)
      return false;
    }
  }
  busy_ = true;
  owner_ = self;
  owner_waits_ = waits_begun;
  owner_listed_ = &latest_listed;
  return true;
}

void ParseGate::join_line(GateWaiter& waiter) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  waiter.before = last_;
  (last_ != nullptr ? last_->after : first_) = &waiter;
  last_ = &waiter;
  ++in_line_;
}

void ParseGate::unlink(GateWaiter& waiter) noexcept {
  (waiter.before != nullptr ? waiter.before->after : first_) = waiter.after;
  (waiter.after != nullptr ? waiter.after->before : last_) = waiter.before;
  if (!waiter.aside) --in_line_;
  kept_at_ = 0;
}

void ParseGate::leave_line(GateWaiter& waiter) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  unlink(waiter);
  call_next();
}

void ParseGate::step_aside(GateWaiter& waiter, bool aside) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  waiter.aside = aside;
  if (aside) {
    --in_line_;
    call_next();
  } else {
    ++in_line_;
  }
}

void ParseGate::wait_for_turn(GateWaiter& waiter, std::uint64_t wait_ns) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto free_for_it = [&] { return !busy_ && (next_in_line() == &waiter || interpreter_finalizing()); };
  if (wait_ns == 0)
    waiter.wake.wait(lock, free_for_it);
  else
    waiter.wake.wait_for(lock, std::chrono::nanoseconds(wait_ns), free_for_it);
}

void ParseGate::reset_after_fork(std::uint64_t survivor) noexcept {
  // Another thread may have been inside the mutex's short sections (no
  // section calls Python, so the survivor was not); of the line only the
  // survivor's waits are left (a signal handler's wait, and the one it runs
  // in), whose wakes another thread may have been signalling. The line is
  // whole: only a thread that holds the interpreter lock joins or leaves it,
  // and a fork made from Python holds that lock.
  new (&mutex_) std::mutex;
  for (GateWaiter* waiter = first_; waiter != nullptr; waiter = waiter->after) {
    if (waiter->thread != survivor) {
      unlink(*waiter);  // keeps waiter->after
    } else {
      new (&waiter->wake) std::condition_variable;
    }
  }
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
    // A thread that begins to wait while the interpreter finalizes is the
    // finalizing one (no other is given the lock): it looks for a holder that
    // stopped for good. Any other waiter off the main thread sleeps until its
    // turn, as none inside a wait begun before the interpreter finalizes can
    // be the finalizing one: once it finalizes, a waiter woken for its turn
    // parks where the interpreter refuses it the lock, first in line for
    // good, and those behind it sleep on (looking for the exit now and then,
    // a crowd of waiters would use a core between them).
    const std::uint64_t slice = answers_signals ? switch_interval_ns() : (interpreter_finalizing() ? kExitLookNs : 0);
    // In line for the wait, and out of it (waking the next when the gate is
    // free) however the wait ends.
    struct InLine {
      ParseGate& at;
      GateWaiter waiter;
      explicit InLine(ParseGate& gate) : at(gate) { at.join_line(waiter); }
      InLine(const InLine&) = delete;
      InLine& operator=(const InLine&) = delete;
      ~InLine() { at.leave_line(waiter); }
    } in_line(gate);
    std::uint64_t exit_seen = 0;
    for (;;) {
      {
        // Once the interpreter finalizes, taking the lock back parks this
        // thread.
        ReleasedGil released;
        gate.wait_for_turn(in_line.waiter, slice);
      }
      // Claimed only now, with the lock: a thread that claimed a free gate
      // and then waited for the lock would keep every other waiter behind
      // its wait. Another thread that holds the lock may have claimed it
      // first; then this one waits again, first in line still.
      if (gate.claim()) break;
      if (answers_signals) {
        // A turn is kept only for a thread that waits at the gate. The
        // signal handlers run here may wait elsewhere (at another gate, or
        // for what a thread waiting here would give), and the gate let go
        // meanwhile but kept for this thread would close a circle of waits
        // that nobody sees.
        gate.step_aside(in_line.waiter, true);
        raise_pending_signals();
        gate.step_aside(in_line.waiter, false);
      }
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
  std::lock_guard<std::mutex> lock(gate_->mutex_);
  gate_->busy_ = false;
  gate_->owner_ = 0;
  gate_->call_next();
}

}  // namespace quenvik::py
