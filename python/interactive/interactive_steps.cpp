// The steps that the InteractiveParser's methods share (see
// interactive_steps.h): the entry checks, the handles' retirement, the
// routing of what went wrong in a step, feed_next's drive and peek, and the
// object's construction.
//
// Every step first makes its entry checks, then calls the engine with the
// interpreter lock held (Python callbacks of the lexers run inside it on this
// thread), then routes what went wrong: an exception a lexer callback parked
// wins over the step's own outcome, then an exception the Python post-lexer
// parked (kept, so that later steps failing on the post-lexer raise it
// again), and only then the engine error, mapped with the parser's text.
// A step leaves the parser usable after an engine error: the caller may feed
// another token, retry or finish.
#include "python/interactive/interactive_steps.h"

#include <string>
#include <utility>

#include "python/interactive/interactive_transform.h"
#include "python/runtime/boundary.h"
#include "python/runtime/class_registry.h"
#include "python/runtime/errors.h"

namespace quenvik::py {
namespace {

constexpr const char* kFailedMessage =
    "this interactive parse already failed (the embedded transformer raised); start a new parse_interactive";

}  // namespace

OwnedInteractiveParser& engine_of(InteractiveParserData& data) {
  if (!data.engine_parser) throw InternalError("internal: interactive parser without its engine parser");
  return *data.engine_parser;
}

const OwnedInteractiveParser& engine_of(const InteractiveParserData& data) {
  if (!data.engine_parser) throw InternalError("internal: interactive parser without its engine parser");
  return *data.engine_parser;
}

bool check_parse_state(const InteractiveParserData& data) {
  if (!data.failed && !data.finished) return true;
  // Without a transformer the engine parser refuses a finished parse itself,
  // in the same words.
  std::string message = data.failed ? kFailedMessage : std::string(kFinishedParseMessage);
  raise_exception(map_parse_error(ParseError::callback(std::move(message)), {}, true));
  return false;
}

std::optional<ParseNesting> enter_step(const InteractiveParserData& data, bool recursive_check) {
  if (!check_parse_state(data)) return std::nullopt;
  if (recursive_check && !check_recursive_use(data)) return std::nullopt;
  return ParseNesting::enter();
}

void retire_handles(InteractiveParserData& data) {
  std::vector<PyRef> retired = std::move(data.proposals);
  data.proposals.clear();
}

void clear_lexer_callback_slot(const InteractiveParserData& data) {
  if (data.lexer_callback_error_slot) data.lexer_callback_error_slot->clear();
}

PyRef take_lexer_callback_error(const InteractiveParserData& data) {
  return data.lexer_callback_error_slot ? data.lexer_callback_error_slot->take() : PyRef();
}

PyObject* deliver_step_error(InteractiveParserData& data, ParseError error, PyRef latched, bool look_for_latched) {
  if (data.postlex_error_slot) {
    if (PyRef parked = data.postlex_error_slot->take()) {
      if (latched) fail_transformed_parse(data);
      data.kept_error = PyRef::borrow(parked.get());
      return raise_exception(std::move(parked));
    }
  }
  if (error.kind() == ParseErrorKind::Postlex && data.kept_error) {
    if (latched) fail_transformed_parse(data);
    return raise_exception(PyRef::borrow(data.kept_error.get()));
  }
  if (!latched && look_for_latched && data.transformer) latched = take_latched_error(*data.transformer, batch_id(data));
  if (latched) {
    fail_transformed_parse(data);
    return raise_exception(std::move(latched));
  }
  return raise_exception(map_parse_error(std::move(error), *data.input_text, true));
}

DriveOutcome drive_feed_next(InteractiveParserData& data) {
  retire_handles(data);
  clear_lexer_callback_slot(data);
  PyRef latched;
  auto fed = run_native_step(data, latched, false, [&] { return engine_of(data).feed_next(); });
  if (PyRef kept = take_lexer_callback_error(data)) {
    if (latched) fail_transformed_parse(data);
    raise_exception(std::move(kept));
    return {std::nullopt, true};
  }
  if (!fed) {
    deliver_step_error(data, std::move(fed.error()), std::move(latched));
    return {std::nullopt, true};
  }
  return {std::move(*fed), false};
}

PyObject* py_token(InteractiveParserData& data, const LexedToken& token) {
  return make_py_token(*data.name_cache, token, data.fast_tokens);
}

std::vector<std::string> accepted_terminals(const InteractiveParserData& data) { return engine_of(data).accepts(); }

PyObject* feed_next_plain(InteractiveParserData& data) {
  DriveOutcome outcome = drive_feed_next(data);
  if (outcome.failed) return nullptr;
  if (!outcome.fed) Py_RETURN_NONE;
  return py_token(data, *outcome.fed);
}

PyObject* peek_pending(InteractiveParserData& data) {
  clear_lexer_callback_slot(data);
  auto front = engine_of(data).peek_next();
  if (PyRef kept = take_lexer_callback_error(data)) return raise_exception(std::move(kept));
  if (!front) return deliver_step_error(data, std::move(front.error()));
  if (*front == nullptr) Py_RETURN_NONE;
  return py_token(data, **front);
}

PyObject* new_interactive_parser(InteractiveParserData data) {
  return new_native_object<InteractiveParserObject>(native_class(NativeClass::InteractiveParser), std::move(data));
}

}  // namespace quenvik::py
