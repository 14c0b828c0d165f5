// Holding and handing on an instance's parse gate (see parse_gate.h).
#include "python/transform/parse_gate.h"

#include "engine/common.h"

namespace quenvik::py {

ParseGateHold::ParseGateHold(ParseGate& gate) : gate_(&gate) {
  const std::uint64_t self = current_thread_id();
  std::unique_lock<std::mutex> lock(gate.mutex);
  if (gate.busy && gate.owner == self) throw InternalError("parse gate: re-entered by its holder");
  gate.wake.wait(lock, [&] { return !gate.busy; });
  gate.busy = true;
  gate.owner = self;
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
