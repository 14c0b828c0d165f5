// The stations of a step's road (see step_road.h), and the one rule of an
// interactive step that an exception stops.
//
// The rule. An exception raised while the step's next token was being made,
// before the token reached the parser, feeds nothing of that token: a lexer
// callback's exception (or a result of it that the lexer cannot take), or a
// signal handler's at the lexer's pause point. The lexer stands at the start
// of that token again, and the next step lexes it again, calling its
// callback again; tokens that the step fed before it stay fed. Every other
// exception leaves the parse refusing every later step with "this
// interactive parse already failed (...)":
// - a transformer callback's: it was called while the parser's stacks were
//   changing. So is a signal handler's KeyboardInterrupt raised inside the
//   callbacks, where a step with a transformer spends most of its time;
//   running the stopped batch again would not mend it: its flush ran from
//   inside a reduction whose children the engine had already taken off its
//   stacks (or, at the end, over arenas the finished parse gave up), and the
//   stopped callback had taken its children's values. The refusal names that
//   KeyboardInterrupt and raises it as its __cause__: the caller saw Ctrl-C,
//   not the transformer fail;
// - a Python post-lexer's, its own or one that came up through it from a
//   lexer callback: a process() generator that raised cannot be resumed,
//   and starting it again would lose what it held;
// - MemoryError, an internal error, or a signal handler's anywhere else: the
//   step was cut short at a place from which the stacks, the post-lexer's
//   queue and the lexer may be out of step (the engine marks the parse
//   interrupted, owned_interactive.h).
// Errors of the text itself (an unexpected token or characters, an
// unexpected end) are not stopped steps: they leave the parse usable where
// the error left it, as before.
//
// A step that has finished the parse delivers its tree once; the tree is
// kept, and a later feed_eof or resume_parse gives that same ParseTree
// again: a caller who lost the result (a KeyboardInterrupt raised as the
// call returned) asks again. Every other step of a finished parse refuses.
#include "python/interactive/step_road.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/transform/batch_flush.h"
#include "python/tree/parse_tree.h"

namespace quenvik::py {
namespace {

constexpr const char* kRecursiveUseMessage =
    "recursive use of this instance's parsers from inside a transformer callback is not supported (the running "
    "parse holds the transformer hook)";
constexpr const char* kFailedEarlierMessage = "embedded transformer failed earlier in this interactive parse";
constexpr const char* kTransformerFailedMessage =
    "this interactive parse already failed (the embedded transformer raised); start a new parse_interactive";
constexpr const char* kPostlexFailedMessage =
    "this interactive parse already failed (its post-lexer raised, and a post-lexer cannot go on after that); start "
    "a new parse_interactive";

// Raises the unsupported error (and gives false) when this thread is inside
// the instance's transformer work.
bool check_recursive_use(const InteractiveParserData& data) {
  if (!data.transformer) return true;
  const bool inside =
      batch_active_on_thread(*data.transformer->batch) || (data.instance && holds_transformer_hook(*data.instance));
  if (!inside) return true;
  raise_exception(map_parse_error(ParseError::unsupported(kRecursiveUseMessage), {}, true));
  return false;
}

// An error of the text that came up through the post-lexer, as every parse
// reports it.
bool is_text_error(const ParseError& error) {
  const ParseErrorKind kind = error.kind();
  return kind == ParseErrorKind::UnexpectedToken || kind == ParseErrorKind::UnexpectedCharacters ||
         kind == ParseErrorKind::UnexpectedEof;
}

PyRef take_parked(const std::shared_ptr<ThreadErrorSlot>& slot) { return slot ? slot->take() : PyRef(); }

// The parse is over because its transformer raised `raised` (null: nothing
// is left of it); a KeyboardInterrupt is named (see the rule).
void fail_by_transformer(InteractiveParserData& data, const PyRef& raised) {
  if (!raised || PyErr_GivenExceptionMatches(raised.get(), PyExc_KeyboardInterrupt) == 0) {
    fail_parse(data, kTransformerFailedMessage);
    return;
  }
  std::string named = type_name(raised.get());
  PyRef text = PyRef::steal(PyObject_Str(raised.get()));
  std::optional<std::string_view> utf8 = text ? utf8_view(text.get()) : std::nullopt;
  // What reading its text raised is dropped: the interrupt goes on, and the
  // refusal names its type.
  PyErr_Clear();
  if (utf8 && !utf8->empty()) named += ": " + std::string(*utf8);
  fail_parse(data,
             "this interactive parse already failed (the embedded transformer was stopped by " + named +
                 "); start a new parse_interactive",
             PyRef::borrow(raised.get()));
}

// The transformed result of a finishing step: the queued work run into it.
PyObject* deliver_transformed_tree(InteractiveParserData& data, TreeArena& result) {
  const TransformerBridge& bridge = *data.transformer;
  const std::uint64_t id = batch_id(data);
  PyRef flush_error = finish_batched_transform(bridge, result, id);
  PyRef latched = take_latched_error(bridge, id);
  const bool slot_failed = batch_slot_failed(bridge, id);
  data.batch.reset();
  if (latched || slot_failed) {
    fail_by_transformer(data, flush_error ? flush_error : latched);
    if (flush_error) return raise_exception(std::move(flush_error));
    if (latched) return raise_exception(std::move(latched));
    PyErr_SetString(PyExc_SystemError, kFailedEarlierMessage);
    return nullptr;
  }
  if (flush_error) {
    // The transformer's values failed to give their positions.
    fail_by_transformer(data, flush_error);
    return raise_exception(std::move(flush_error));
  }
  return new_parse_tree(std::make_shared<const TreeArena>(std::move(result)), data.tables, data.name_cache,
                        data.fast_tokens, true);
}

}  // namespace

bool enter_step(InteractiveParserData& data, const StepKind& kind) {
  if (!check_parse_state(data)) return false;
  return !kind.feeds || check_recursive_use(data);
}

void begin_engine_step(InteractiveParserData& data, const StepKind& kind) {
  if (kind.consumes) retire_handles(data);
  if (data.lexer_callback_error_slot) data.lexer_callback_error_slot->clear();
  if (data.postlex_error_slot) data.postlex_error_slot->clear();
}

PyObject* route_failure(InteractiveParserData& data, ParseError error, PyRef latched) {
  PyRef from_callback = take_parked(data.lexer_callback_error_slot);
  PyRef from_postlex = take_parked(data.postlex_error_slot);
  if (latched) {
    fail_by_transformer(data, latched);
  } else if (from_postlex && !is_text_error(error)) {
    fail_parse(data, kPostlexFailedMessage);
  }
  // Without a transformer's or a post-lexer's exception, a lexer callback's
  // leaves the parse open: the lexer went back to the token's start.
  if (from_callback) return raise_exception(std::move(from_callback));
  if (from_postlex) return raise_exception(std::move(from_postlex));
  if (latched) return raise_exception(std::move(latched));
  return raise_exception(map_parse_error(std::move(error), *data.input_text, true));
}

void note_stopped_step(InteractiveParserData& data) {
  if (data.engine_parser && data.engine_parser->interrupted()) fail_parse(data, kInterruptedParseMessage.data());
}

PyObject* deliver_tree(InteractiveParserData& data, TreeArena result) {
  PyObject* tree = data.transformer ? deliver_transformed_tree(data, result)
                                    : new_parse_tree(std::make_shared<const TreeArena>(std::move(result)), data.tables,
                                                     data.name_cache, data.fast_tokens, false);
  if (tree == nullptr) {
    // The engine's parse is over: only a failure can say what happened.
    fail_parse(data, kInterruptedParseMessage.data());
    return nullptr;
  }
  data.status = ParseStatus::Finished;
  data.result = PyRef::borrow(tree);
  return tree;
}

}  // namespace quenvik::py
