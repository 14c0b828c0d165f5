// The parse gate of an instance with an embedded transformer: one native
// parse or interactive step of the instance at a time, because they share
// the bridge's hooks and batch state (Tolm.parse, the steps of every
// InteractiveParser of the instance). A thread never waits for the gate
// while it holds the interpreter lock: it takes a free gate at once, and
// waits for a busy one with the lock released, since the holder may need the
// lock to finish. A thread that already holds the gate and asks again is a
// broken invariant, not a deadlock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quenvik::py {

struct ParseGate {
  std::mutex mutex;
  std::condition_variable wake;
  bool busy = false;
  std::uint64_t owner = 0;  // the holding thread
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
// at once when the gate is free, else after waiting for it with the lock
// released (taken back before this returns).
void take_parse_gate(ParseGate& gate, std::optional<ParseGateHold>& hold);

}  // namespace quenvik::py
