// The parse gate of an instance with an embedded transformer: one native
// parse or interactive step of the instance at a time, because they share
// the bridge's hooks and batch state (Tolm.parse, the steps of every
// InteractiveParser of the instance). Waiting for the gate happens without
// the interpreter lock; a thread that already holds the gate and asks again
// is a broken invariant, not a deadlock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quenvik::py {

struct ParseGate {
  std::mutex mutex;
  std::condition_variable wake;
  bool busy = false;
  std::uint64_t owner = 0;  // the holding thread
};

// Holds an instance's parse gate. Acquire without the interpreter lock.
class ParseGateHold {
 public:
  explicit ParseGateHold(ParseGate& gate);
  ParseGateHold(const ParseGateHold&) = delete;
  ParseGateHold& operator=(const ParseGateHold&) = delete;
  ~ParseGateHold();

 private:
  ParseGate* gate_;
};

}  // namespace quenvik::py
