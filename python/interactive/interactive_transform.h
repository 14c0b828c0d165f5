// What an InteractiveParser adds around its native steps when the instance
// has an embedded transformer: the refusal of a step started from inside the
// instance's own transformer work, and the step frame. A step runs under the
// instance's parse gate (one native parse of the instance at a time,
// Tolm.parse included), with this parser's batch slot selected, as a native
// run that gives the interpreter lock up when that pays (gil.h); a failed
// step takes the exception a callback latched. The
// finishing steps (feed_eof, resume_parse) keep the gate until their result
// is delivered, since the delivery runs the rest of the queue.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "python/interactive/interactive_steps.h"
#include "python/runtime/gil.h"
#include "python/transform/batch_state.h"
#include "python/transform/parse_gate.h"
#include "python/transform/transformer_bridge.h"

namespace quenvik::py {

// The id of this parse's batch slot; 0 once its handle was released.
inline std::uint64_t batch_id(const InteractiveParserData& data) { return data.batch ? data.batch->id() : 0; }

// The parse is over for good: its handle is released and later steps refuse.
void fail_transformed_parse(InteractiveParserData& data);

// Raises the unsupported error (and gives false) when this thread is inside
// the instance's transformer work.
bool check_recursive_use(const InteractiveParserData& data);

// The bytes of text that a step which lexes the rest of it has ahead.
inline std::uint64_t rest_of_text(const InteractiveParserData& data) {
  if (!data.input_text || !data.engine_parser) return 0;
  const std::uint64_t at = data.engine_parser->byte_pos();
  return data.input_text->size() > at ? data.input_text->size() - at : 0;
}

// Runs `op` as one native run (gil.h) over the rest of the text when
// `lexes_rest`; a step that feeds one token, or the end, keeps the lock.
template <typename Op>
auto step_run(InteractiveParserData& data, bool lexes_rest, Op&& op) -> decltype(op()) {
  if (!lexes_rest) return std::forward<Op>(op)();
  return run_native(data.rates->parse, rest_of_text(data), std::forward<Op>(op));
}

// One native step (`lexes_rest`: it lexes what is left of the text; the
// others feed one token, or the end). With an embedded
// transformer it runs under the parse gate, inside the transformer frame. A
// failed outcome (an expected without a value) takes the latched exception
// into `latched`.
template <typename Op>
auto run_native_step(InteractiveParserData& data, PyRef& latched, bool lexes_rest, Op&& op) -> decltype(op()) {
  if (!data.transformer) return step_run(data, lexes_rest, std::forward<Op>(op));
  const TransformerBridge& bridge = *data.transformer;
  const std::uint64_t id = batch_id(data);
  const bool selects = data.batch.has_value();
  std::optional<ParseGateHold> gate;
  take_parse_gate(*bridge.gate, gate);
  return step_run(data, lexes_rest, [&] {
    std::optional<SlotSelection> selection;
    if (selects) selection.emplace(bridge, id, true);
    auto outcome = op();
    if (!outcome) latched = take_latched_error(bridge, id);
    return outcome;
  });
}

// The frame of a finishing step: the gate stays held until this object goes,
// after the result was delivered with the interpreter lock taken back.
class FinishingStep {
 public:
  template <typename Op>
  auto run(InteractiveParserData& data, bool lexes_rest, Op&& op) -> decltype(op()) {
    if (!data.transformer) return step_run(data, lexes_rest, std::forward<Op>(op));
    const TransformerBridge& bridge = *data.transformer;
    const std::uint64_t id = batch_id(data);
    const bool selects = data.batch.has_value();
    take_parse_gate(*bridge.gate, gate_);
    return step_run(data, lexes_rest, [&] {
      std::optional<SlotSelection> selection;
      if (selects) selection.emplace(bridge, id, true);
      return op();
    });
  }

 private:
  std::optional<ParseGateHold> gate_;
};

// The finished result of feed_eof or resume_parse with the transformer's
// work run into it: a ParseTree, or null with the exception set.
PyObject* deliver_transformed_result(InteractiveParserData& data, TreeArena result);

}  // namespace quenvik::py
