// The parse gate of an instance with an embedded transformer: one native
// parse or interactive step of the instance at a time, as they share the
// bridge's hooks and batch state.
//
// States: free; held by one thread; or free but kept for the first waiter in
// line. The line holds, in the order they came, the threads inside a wait at
// the gate; the main thread steps out of it, keeping its place, while it
// runs signal handlers in its wait.
//
// Rules. A thread asks with the interpreter lock held, and never waits for
// the gate holding it. It takes the gate when it is free and not kept for
// another thread; else it joins the line and sleeps, the lock released,
// until the gate is free and it is the first in line, then takes the lock
// back and asks again, waiting again in its place if a thread that held the
// lock took the gate meanwhile. A gate let go wakes the first waiter alone,
// and so does a waiter that leaves the line, or steps out, while the gate is
// free. The first waiter is kept the next turn once it has been first (since
// it came, or since the waiter before it took the gate) for kTurnAfterNs
// divided by the waiters in line, and for ten times as long as kept turns
// lately idled the gate or kIdleRoundNs divided by the waiters in line,
// whichever is shorter (parse_gate.cpp). A wait that would close a circle
// of gate waits (callbacks of two parsers parsing with each other) is
// refused with UnsupportedError; the main thread's wait also ends with what
// a signal handler raised, the gate as it was.
//
// Who goes first. Turns are kept, and waiters woken, in the line's order.
// Until the turn is kept, a thread that holds the interpreter lock may take
// the free gate ahead of the line: one that lets it go and asks again at
// once, one that asks anew, and the main thread, which takes the lock back
// every switch interval to run handlers and then asks, passing any waiters
// before it. So the line goes round within about kTurnAfterNs, whatever its
// length, when kept turns are taken at once; else within kIdleRoundNs and
// the idles of its kept turns.
//
// At the exit: the finalizing thread takes a free gate whoever's turn it is,
// and after a second takes the holder for a thread that the exit stopped
// (RuntimeError). A forked child finds the gate free (its holder and the
// other waiters do not exist there) unless the forking thread held it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/instance/host_hooks.h"

namespace quenvik::py {

struct BatchState;
class ParseGateHold;
struct GateWaiter;
struct WaitListing;

class ParseGate final : public ForkResettable {
 public:
  // `batch`: the batch state of the same bridge.
  explicit ParseGate(std::shared_ptr<BatchState> batch) : batch_(std::move(batch)) {}

  void reset_after_fork(std::uint64_t survivor) noexcept override;

  // The thread that holds the gate (0 when free), how many gate waits it
  // had begun when it took it, and its latest wait still listed. Only under
  // the lock of the registry of gate waits (parse_gate.cpp), which keeps
  // that thread's listed waits as they are.
  struct Holder {
    std::uint64_t thread = 0;
    std::uint64_t waits_before = 0;
    WaitListing* latest_wait = nullptr;
  };
  Holder holder();

 private:
  friend class ParseGateHold;
  friend void take_parse_gate(ParseGate& gate, std::optional<ParseGateHold>& hold);
  // Marks the gate as this thread's when it is free and its turn is kept
  // for no other thread; false when not. Only with the interpreter lock held.
  bool claim();
  // Puts `waiter` last in line, or takes it out (waking the next when the
  // gate is free).
  void join_line(GateWaiter& waiter) noexcept;
  void leave_line(GateWaiter& waiter) noexcept;
  // Takes `waiter` out of the line, its own links left as they were.
  // Under mutex_.
  void unlink(GateWaiter& waiter) noexcept;
  // Steps `waiter` out of the line, keeping its place (waking the next when
  // the gate is free), or back in.
  void step_aside(GateWaiter& waiter, bool aside) noexcept;
  // Waits for the gate to be free for `waiter`, at most `wait_ns` when not
  // 0, without claiming it. Only with the interpreter lock released.
  void wait_for_turn(GateWaiter& waiter, std::uint64_t wait_ns);
  // The first waiter in line that has not stepped out (null when none), and
  // a wake for it when the gate is free. Under mutex_.
  GateWaiter* next_in_line() const noexcept;
  void call_next() noexcept;

  std::mutex mutex_;
  bool busy_ = false;
  std::uint64_t owner_ = 0;                     // the holding thread
  std::uint64_t owner_waits_ = 0;               // how many waits it had begun when it took the gate
  WaitListing* const* owner_listed_ = nullptr;  // where its thread keeps its latest listed wait
  GateWaiter* first_ = nullptr;                 // the line, the longest waiting first
  GateWaiter* last_ = nullptr;
  std::uint64_t in_line_ = 0;        // the waiters in line that have not stepped out
  std::uint64_t first_took_at_ = 0;  // when the first waiter in line last took the gate
  std::uint64_t kept_at_ = 0;        // when the gate, free, was first kept for the first waiter (0: not kept)
  std::uint64_t kept_idle_ = 0;      // how long kept turns lately idled the gate (a running mean)
  std::shared_ptr<BatchState> batch_;
  ForkResetRegistration fork_registration_{*this};  // last: see fork_reset.h
};

// Holds an instance's parse gate.
class ParseGateHold {
  struct Taken {};

 public:
  // Made by take_parse_gate only, once the gate is this thread's.
  ParseGateHold(ParseGate& gate, Taken) noexcept : gate_(&gate) {}
  ParseGateHold(const ParseGateHold&) = delete;
  ParseGateHold& operator=(const ParseGateHold&) = delete;
  ~ParseGateHold();

 private:
  friend void take_parse_gate(ParseGate& gate, std::optional<ParseGateHold>& hold);
  ParseGate* gate_;
};

// Takes `gate` into `hold`, with the interpreter lock held by the caller:
// at once when the gate is free, else after waiting for it (see above).
// What a signal handler raised meanwhile is thrown as StoppedByPython.
void take_parse_gate(ParseGate& gate, std::optional<ParseGateHold>& hold);

}  // namespace quenvik::py
