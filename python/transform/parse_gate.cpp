// Holding and handing on an instance's parse gate (see parse_gate.h).
#include "python/transform/parse_gate.h"

#include "engine/common.h"
#include "python/runtime/gil.h"

namespace quenvik::py {

namespace {

// Marks the gate as this thread's when it is free (`wait`: once it is);
// false when it is busy and `wait` is false.
bool claim(ParseGate& gate, bool wait) {
  const std::uint64_t self = current_thread_id();
  std::unique_lock<std::mutex> lock(gate.mutex);
  if (gate.busy && gate.owner == self) throw InternalError("parse gate: re-entered by its holder");
  if (gate.busy) {
    if (!wait) return false;
    gate.wake.wait(lock, [&] { return !gate.busy; });
  }
  gate.busy = true;
  gate.owner = self;
  return true;
}

}  // namespace

void take_parse_gate(ParseGate& gate, std::optional<ParseGateHold>& hold) {
  if (!claim(gate, false)) without_gil([&] { claim(gate, true); });
  hold.emplace(gate, ParseGateHold::Taken{});
}

ParseGateHold::~ParseGateHold() {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->busy = false;
    gate_->owner = 0;
  }
  gate_->wake.notify_one();
}

}  // namespace quenvik::py
