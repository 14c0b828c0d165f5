// The state of an interactive parse and its small shared helpers (see
// interactive_state.h).
#include "python/interactive/interactive_state.h"

#include <utility>

#include "python/runtime/calls/errors.h"
#include "python/runtime/objects/class_registry.h"

namespace quenvik::py {

OwnedInteractiveParser& engine_of(InteractiveParserData& data) {
  // Dereferencing an empty optional would be undefined behaviour; the throw turns a broken
  // invariant into an error that guarded can report.
  if (!data.engine_parser) throw InternalError("internal: interactive parser without its engine parser");
  return *data.engine_parser;
}

const OwnedInteractiveParser& engine_of(const InteractiveParserData& data) {
  if (!data.engine_parser) throw InternalError("internal: interactive parser without its engine parser");
  return *data.engine_parser;
}

bool check_parse_state(const InteractiveParserData& data) {
  if (data.status == ParseStatus::Open) return true;
  // Only a failed parse with a recorded text speaks in its own words; a finished one, or a failed
  // one whose text is empty, gets the finished-parse message.
  const std::string message =
      data.status == ParseStatus::Failed && !data.failure.empty() ? data.failure : std::string(kFinishedParseMessage);
  ErrorText no_text{std::string_view()};
  MappedError refusal = try_map_parse_error(ParseError::callback(message), no_text, true);
  // A mapping that failed gives what stopped it, which this cause did not.
  if (data.failure_cause && !refusal.failed) {
    // PyException_SetCause steals the reference it is given, so it gets a new one and
    // `failure_cause` stays available for the next refusal.
    PyException_SetCause(refusal.exception.get(), data.failure_cause.new_ref());
  }
  raise_exception(std::move(refusal.exception));
  return false;
}

void fail_parse(InteractiveParserData& data, std::string failure, PyRef cause) {
  // Comes before the status test, so the batch handle is released even when the parse had failed
  // already and its first failure is kept.
  data.batch.reset();
  if (data.status == ParseStatus::Failed) return;
  data.status = ParseStatus::Failed;
  data.failure = std::move(failure);
  data.failure_cause = std::move(cause);
}

void retire_handles(InteractiveParserData& data) {
  // The handles move into a local that dies on return, so finalisers run by their release already
  // see an empty list.
  std::vector<PyRef> retired = std::move(data.proposals);
  data.proposals.clear();
}

PyObject* py_token(InteractiveParserData& data, const LexedToken& token) {
  return make_py_token(*data.name_cache, token, data.fast_tokens);
}

std::vector<std::string> accepted_terminals(const InteractiveParserData& data) { return engine_of(data).accepts(); }

PyObject* new_interactive_parser(InteractiveParserData data) {
  // The data is moved into the new object's payload, which from then on owns the engine parser and
  // the text that it views.
  return new_native_object<InteractiveParserObject>(native_class(NativeClass::InteractiveParser), std::move(data));
}

}  // namespace quenvik::py
