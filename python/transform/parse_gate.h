// The parse gate of an instance with an embedded transformer: one native
// parse or interactive step of the instance at a time, because they share the
// bridge's hooks and batch state (Tolm.parse, the steps of every
// InteractiveParser of the instance). A thread never waits for the gate while
// it holds the interpreter lock, since the holder may need the lock to
// finish, and never claims it without the lock: it takes a free gate at once,
// and else joins the gate's line of waiters and waits with the lock released
// until the gate is free for it, takes the lock back and claims it then
// (waiting again, in its place, when a thread that held the lock claimed it
// first). A thread that claimed the gate and then waited a switch interval
// for the lock would hold up every other waiter meanwhile: beside one thread
// running Python code, four threads sharing a parser got through a twentieth
// of what a parser each did. A gate let go wakes the first waiter in line
// alone, the one that has waited longest, whose turn it is: woken all, each
// waiter took the interpreter lock back to try, so each hand-on cost a trip
// through the lock per waiting thread, and 2,000 threads waiting at one
// parser took 0.5 to 27 s to drain, 4,000 from 12 s to over a minute, where
// at a threading.Lock they took 0.2 and 0.4 s (and now take 0.14 to 0.21 and
// 0.31 to 0.44 s). A waiter that leaves the line while the gate is free (what
// a signal handler raised) wakes the one after it. Once the first waiter has
// been first for kTurnAfterNs (since it came, or since the waiter before it
// took the gate) the next turn is kept for it: a thread that lets the gate go
// and asks again at once holds the interpreter lock and would else win every
// race, and beside big parses small ones that lost every race waited up to
// ten seconds. Counted from when each came, the turns of a line that had all
// waited that long were kept one after the other at once, each costing the
// gate the time its thread took to get the interpreter lock back, and the
// gate went round in bursts so short that one parse in a hundred waited a
// whole round: beside a thread running Python code, four threads sharing a
// parser (800-byte texts) had a 99th percentile of 36 to 50 ms, where they
// have 5.3 (the same as with a parser each). A thread that already holds the
// gate and asks again is a broken invariant (the callers refuse a parse
// re-entered on the holding thread before they ask).
//
// Gates can wait for each other: a callback of one parser's transformer that
// parses with a second parser, on a thread that holds the first gate, while
// a callback of the second parses with the first on another thread. A
// thread about to wait follows the gate's holder to the gates that holder
// waits for in the waits it began after taking the gate (each of them: a
// signal handler's wait runs inside the wait that ran the handler, and the
// gate is let go only once both have ended), and so on. A hold leads to no
// wait begun before it: a gate that a signal handler took is let go before
// the interrupted wait resumes. When a chain comes back to this thread
// the wait would never end, and the thread gets an UnsupportedError instead
// (as a parse re-entered on one thread does), holding nothing new. The
// chains are read under one registry of the waiting threads, with one
// listing per wait, so of the threads that close a circle by beginning
// their waits, the last to begin sees it. A gate let go closes none: it is
// free for whoever waits at it, or kept for a thread that is inside its
// wait at that gate, as a turn is kept only for such a thread. The main
// thread steps out of the line (keeping its place) before it runs signal
// handlers in its wait, and back in before it waits again: a handler that
// waits elsewhere (at another gate, or for anything that a thread waiting
// at this gate would give) would else leave the gate free but kept for a
// thread that does not come, and its waiters, the handler's among them
// maybe, waiting for ever.
//
// The wait answers what a waiting Python thread answers: the main thread
// takes the lock back every switch interval to run pending signal handlers,
// and leaves the wait (the gate as it was) with what a handler raised.
// Another waiting thread sleeps until its turn (4,000 waiters that looked for
// the exit every 50 ms used a core between them), as no thread inside a wait
// begun before the interpreter began to finalize can be the finalizing one:
// once the interpreter finalizes, a waiter woken for its turn asks for the
// lock back and parks where the interpreter refuses it, first in line for
// good, and the waiters behind it sleep on. The finalizing thread is refused
// nothing: a wait that it begins (a finalizer's) looks at the gate every so
// often, takes it free whoever's turn it is, and after a second takes the
// holder for a thread that the exit stopped (RuntimeError). A process forked
// while another thread holds the gate gets it free in the child: the holder
// does not exist there, nor do the other threads in line.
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
  std::uint64_t first_took_at_ = 0;  // when the first waiter in line last took the gate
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
