// What Tolm.parse adds around the engine run when the instance has an
// embedded transformer: the refusal of a parse started from inside the
// instance's own transformer work, the parse gate, the batch handle and its
// slot selection, and afterwards the flush of what is still queued and the
// exception a callback latched, which wins over every other outcome.
#pragma once

#include <Python.h>

#include <expected>
#include <memory>
#include <optional>

#include "engine/instance/tolm.h"
#include "python/transform/batch_state.h"
#include "python/transform/parse_gate.h"
#include "python/transform/transformer_bridge.h"

namespace quenvik::py {

class TransformedParse {
 public:
  // Takes the gate (waiting without the interpreter lock), opens a handle and
  // selects its slot; null with the exception set when the parse is a
  // re-entry from this instance's own transformer work on this thread.
  static std::unique_ptr<TransformedParse> begin(const TransformerBridge& bridge, const TolmInstance& instance);

  // After the engine run, with the interpreter lock: on success runs what is
  // left of the queue and puts the Python values into the result; on failure
  // flushes the queue so that the callbacks for what was parsed have run.
  // Gives the exception to raise instead of the run's outcome (null: none).
  PyRef settle(std::expected<InstanceParse, ParseError>& parsed);

  // For the on_error bridge, which flushes this parse's queue before it
  // consults the callback (flush_batch_slot, batch_slot_failed).
  const TransformerBridge& bridge() const { return bridge_; }
  std::uint64_t handle_id() const { return handle_->id(); }

  // Gives the slot, the handle and the gate back, in that order.
  ~TransformedParse();

 private:
  TransformedParse(const TransformerBridge& bridge);
  const TransformerBridge& bridge_;
  std::optional<ParseGateHold> gate_;
  std::optional<BatchHandle> handle_;
  std::optional<SlotSelection> selection_;
};

}  // namespace quenvik::py
