// The road that every step of an InteractiveParser which drives the engine
// takes (feed_next, feed_token, the commit of iter_parse, peek_next,
// peek_handle, exhaust_lexer, feed_eof, resume_parse), once, in this order:
//   1. entry (enter_step, begin_engine_step): a finishing step of a
//      finished parse gives its tree again; otherwise the parse's status
//      (refused once it failed or finished), the recursive-use check of a
//      feeding step, the step's own Python work (the commit gate's
//      decision), the retirement of the handles that a consuming step makes
//      stale, and the thread's error slots emptied;
//   2. the engine step in its frame (StepFrame): the lock policy, and for a
//      feeding step with an embedded transformer the instance's parse gate
//      with this parse's batch slot selected;
//   3. the routing of what went wrong (route_failure, and note_stopped_step
//      for an exception out of the engine): which exception the step raises
//      and where it leaves the parse, by the one rule of interrupted steps
//      (written in step_road.cpp);
//   4. the result, made by the step's own `deliver` (deliver_tree for the
//      finishing steps), still inside the frame.
// The method that calls the road has taken its nesting level first, in a
// frame of its own above the road's (parse_nesting.h): the refusals of the
// entry are made by the error builder, Python code that may step again. It
// has bound its arguments and taken its use of the object.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/interactive/interactive_state.h"
#include "python/runtime/threads/gil.h"
#include "python/transform/batch_state.h"
#include "python/transform/parse_gate.h"
#include "python/transform/transformer_bridge.h"

namespace quenvik::py {

// What the road does around a step's engine work.
struct StepKind {
  // Feeds tokens: refused from inside the instance's transformer work, and
  // run in the transformer's frame. (A peek takes no transformer hook.)
  bool feeds = false;
  // Lexes what is left of the text: one native run that gives the
  // interpreter lock up when that pays; a step of one token keeps it.
  bool lexes_rest = false;
  // Finishes the parse: once finished, gives the delivered tree again; keeps
  // the parse gate until its result is delivered, since the delivery runs
  // the rest of the transformer's queue.
  bool finishes = false;
  // Consumes the pending token: its handles are retired first.
  bool consumes = false;
};

inline constexpr StepKind kPeekStep{};
// feed_token of a token that is not a live handle: inserted ahead of the
// pending token, whose handles stay live.
inline constexpr StepKind kInsertStep{.feeds = true};
inline constexpr StepKind kFeedStep{.feeds = true, .consumes = true};
inline constexpr StepKind kExhaustStep{.feeds = true, .lexes_rest = true, .consumes = true};
// A failed end leaves the handles live unless the parse is over for good.
inline constexpr StepKind kFeedEofStep{.feeds = true, .finishes = true};
inline constexpr StepKind kResumeStep{.feeds = true, .lexes_rest = true, .finishes = true, .consumes = true};

// Station 1, once the step holds its nesting level: the status and the
// recursive-use check of a feeding step; false with the exception set.
bool enter_step(InteractiveParserData& data, const StepKind& kind);
// Station 1, once the step is decided: the handles that a consuming step
// makes stale, and the thread's error slots emptied.
void begin_engine_step(InteractiveParserData& data, const StepKind& kind);

// Station 3, for a failed outcome: raises the step's exception and moves the
// parse where the rule puts it; always null. `latched`: what a transformer
// callback latched during the step.
PyObject* route_failure(InteractiveParserData& data, ParseError error, PyRef latched);
// Station 3, for an exception out of the engine step (on its way out): the
// engine has marked the parse interrupted, or not (step_road.cpp).
void note_stopped_step(InteractiveParserData& data);

// Station 4 of a finishing step: the tree as a ParseTree, with an embedded
// transformer's queued work run into it, kept for the finishing steps that
// follow; null with the exception set.
PyObject* deliver_tree(InteractiveParserData& data, TreeArena result);

// The bytes of text that a step which lexes the rest of it has ahead.
inline std::uint64_t rest_of_text(const InteractiveParserData& data) {
  if (!data.input_text || !data.engine_parser) return 0;
  const std::uint64_t at = data.engine_parser->byte_pos();
  return data.input_text->size() > at ? data.input_text->size() - at : 0;
}

// Station 2: the frame of the engine step, which lives until the step's
// result is delivered; a local of the step's method, under the interpreter
// lock.
class StepFrame {
 public:
  template <typename Op>
  auto run(InteractiveParserData& data, const StepKind& kind, Op&& op) -> decltype(op()) {
    if (!kind.feeds || !data.transformer) return native(data, kind, std::forward<Op>(op));
    const TransformerBridge& bridge = *data.transformer;
    const std::uint64_t id = batch_id(data);
    const bool selects = data.batch.has_value();
    std::optional<ParseGateHold> step_gate;
    take_parse_gate(*bridge.gate, kind.finishes ? gate_ : step_gate);
    return native(data, kind, [&] {
      std::optional<SlotSelection> selection;
      if (selects) selection.emplace(bridge, id, true);
      auto outcome = op();
      if (!outcome) latched_ = take_latched_error(bridge, id);
      return outcome;
    });
  }

  // What a transformer callback latched in a failed step (null when none).
  PyRef take_latched() { return std::move(latched_); }

  // Lets a finishing step's gate go once its result is made: the handles
  // retired after it may run Python code that parses with the instance.
  void let_gate_go() { gate_.reset(); }

 private:
  template <typename Op>
  static auto native(InteractiveParserData& data, const StepKind& kind, Op&& op) -> decltype(op()) {
    if (!kind.lexes_rest) return std::forward<Op>(op)();
    return run_native(data.rates->parse, rest_of_text(data), std::forward<Op>(op));
  }

  std::optional<ParseGateHold> gate_;  // a finishing step's
  PyRef latched_;
};

// No Python work between the entry checks and the engine step.
inline std::optional<PyObject*> nothing_to_prepare() { return std::nullopt; }

// The road. `prepare()` is the Python work of the step that needs the entry
// checks made and the handles not yet retired (the commit gate's decision):
// nullopt to go on, or the step's result as it stands (null with the
// exception set). `op(engine)` is the engine step, giving a std::expected;
// `deliver(value)` (`deliver()` for a step without a value) makes the
// method's result from a successful outcome (null with an exception set).
template <typename Prepare, typename Op, typename Deliver>
PyObject* run_step(InteractiveParserData& data, const StepKind& kind, Prepare&& prepare, Op&& op, Deliver&& deliver) {
  if (kind.finishes && data.status == ParseStatus::Finished && data.result) return Py_NewRef(data.result.get());
  if (!enter_step(data, kind)) return nullptr;
  if (std::optional<PyObject*> settled = prepare()) return *settled;
  begin_engine_step(data, kind);
  OwnedInteractiveParser& engine = engine_of(data);
  StepFrame frame;
  auto outcome = [&] {
    try {
      return frame.run(data, kind, [&] { return op(engine); });
    } catch (abi::__forced_unwind&) {
      // The exit ends this thread, which no longer holds the lock: the parse
      // is left as it stands.
      throw;
    } catch (...) {
      note_stopped_step(data);
      throw;
    }
  }();
  PyObject* result = nullptr;
  if (!outcome) {
    result = route_failure(data, std::move(outcome.error()), frame.take_latched());
  } else if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) {
    result = deliver();
  } else {
    result = deliver(std::move(*outcome));
  }
  frame.let_gate_go();
  if (kind.finishes && (result != nullptr || data.status != ParseStatus::Open)) retire_handles(data);
  return result;
}

template <typename Op, typename Deliver>
PyObject* run_step(InteractiveParserData& data, const StepKind& kind, Op&& op, Deliver&& deliver) {
  return run_step(data, kind, nothing_to_prepare, std::forward<Op>(op), std::forward<Deliver>(deliver));
}

}  // namespace quenvik::py
