// The embedded-transformer frame of Tolm.parse (see transformed_parse.h).
#include "python/transform/transformed_parse.h"

#include <string>

#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/transform/batch_flush.h"

namespace quenvik::py {

TransformedParse::TransformedParse(const TransformerBridge& bridge) : bridge_(bridge) {}

std::unique_ptr<TransformedParse> TransformedParse::begin(const TransformerBridge& bridge,
                                                          const TolmInstance& instance) {
  // Checked before the gate is taken: a re-entry would otherwise wait for a gate that its own
  // outer parse holds.
  if (batch_active_on_thread(*bridge.batch) || holds_transformer_hook(instance)) {
    raise_exception(map_parse_error(ParseError::unsupported(std::string(kRecursiveParseMessage)), "", true));
    return nullptr;
  }
  std::unique_ptr<TransformedParse> frame(new TransformedParse(bridge));
  take_parse_gate(*bridge.gate, frame->gate_);
  // The selection needs the handle's id, so the handle is opened first. If a later step throws,
  // the destructor gives back what the frame already has.
  frame->handle_.emplace(BatchHandle::open(bridge));
  frame->selection_.emplace(bridge, frame->handle_->id(), false);
  return frame;
}

PyRef TransformedParse::settle(std::expected<InstanceParse, ParseError>& parsed) {
  const std::uint64_t id = handle_->id();
  if (parsed) {
    // The flush puts its values into this result in place, so no other owner may be looking at it.
    if (parsed->result.use_count() != 1) {
      parsed->result.reset();
      PyErr_SetString(PyExc_SystemError, "parse result unexpectedly shared before the batch flush");
      return fetch_exception();
    }
    if (PyRef raised = finish_batched_transform(bridge_, *parsed->result, id)) return raised;
  } else {
    flush_batch_slot(bridge_, id);
  }
  // Reached after a failed run as well, so a callback's exception replaces the parse error.
  return take_latched_error(bridge_, id);
}

TransformedParse::~TransformedParse() {
  // The gate goes last, so that the next parse to get it finds the slot and the handle already
  // given back.
  selection_.reset();
  handle_.reset();
  gate_.reset();
}

}  // namespace quenvik::py
