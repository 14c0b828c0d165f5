// Tolm.parse: one whole parse in the engine into a ParseTree, as one native
// run that gives the interpreter lock up when that pays (gil.h).
//
// The call counts itself against the per-thread nesting limit, checks its
// arguments, reads the text's UTF-8 in place (the str is held by the
// caller for the whole call, so no copy is made) and runs the instance's
// parse as a native run. Parses without an embedded
// transformer take no instance-wide lock here, so several threads may parse
// with one object at once. An exception that a lexer callback or a Python
// post-lexer raised during a failed run is raised as itself; otherwise a
// failed parse raises what the error mapping makes of the engine's error
// (the "accepts" of an unexpected token are reported for LALR only). With a
// custom lexer class the tokens come from Python, and the tree's leaves are
// its token objects; such a parse keeps the lock throughout, since each
// token is a call into Python that would take it back at once. With
// `on_error` the engine consults the callback at each recoverable error of
// an LALR run (on_error_bridge.h); what the callback leaves to raise comes
// after the lexer callbacks' and the post-lexer's exceptions.
#include "python/tolm/tolm_parse.h"

#include <optional>
#include <string_view>

#include "python/lexing/custom_lexer.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/threads/gil.h"
#include "python/runtime/threads/parse_nesting.h"
#include "python/tolm/on_error_bridge.h"
#include "python/tolm/tolm_object.h"
#include "python/transform/transformed_parse.h"
#include "python/tree/parse_tree.h"

namespace quenvik::py {
namespace {

// Stands in for the on_error bridge where the engine refuses a callback
// before it would ever consult it (the Earley parser).
class RefusedOnError final : public OnErrorHook {
 public:
  bool call(const ParseError&, RecoveryParser&) override { return false; }
};

// The exception that Python code called by the run raised, which the caller
// sees instead of the engine's outcome: a lexer callback's, then a
// post-lexer's. Both slots are emptied; after a successful run what they hold
// was caught by Python code and is dropped.
PyRef take_kept_exception(const TolmState& state, bool failed) {
  PyRef from_callbacks = state.lexer_callback_error_slot ? state.lexer_callback_error_slot->take() : PyRef();
  PyRef from_postlex = state.postlex_error_slot ? state.postlex_error_slot->take() : PyRef();
  if (!failed) return {};
  return from_callbacks ? std::move(from_callbacks) : std::move(from_postlex);
}

// What ends a parse with a Python exception, in this order: a lexer
// callback's or the post-lexer's (only when the run failed), then the one
// the on_error callback left.
PyRef take_raised(const TolmState& state, bool failed, CallbackErrorSlot& callback_errors) {
  PyRef kept = take_kept_exception(state, failed);
  PyRef from_on_error = callback_errors.take();
  return kept ? std::move(kept) : std::move(from_on_error);
}

// The on_error hook of one parse: the bridge for an LALR parse, the stand-in
// that the engine refuses for Earley, or none.
struct OnErrorChoice {
  std::optional<PyOnErrorHook> bridge;
  RefusedOnError refused;
  OnErrorHook* hook = nullptr;

  // `text`: the parse text, or the text object of a custom lexer.
  template <typename Text>
  OnErrorChoice(const TolmState& state, CallbackErrorSlot& slot, PyObject* on_error, Text text,
                TransformedParse* transformed) {
    if (on_error == nullptr) return;
    if (state.parser != ParserKind::Lalr) {
      hook = &refused;
      return;
    }
    hook = &bridge.emplace(slot, state.postlex_error_slot.get(), on_error, text);
    bridge->deliver_transformer_work_first(transformed);
  }
};

// A parse over the tokens of the instance's custom lexer: its tree's leaves
// are the token objects the lexer yielded.
PyObject* parse_custom(const TolmState& state, PyObject* text_object, std::optional<std::string_view> start,
                       PyObject* on_error, TransformedParse* transformed) {
  if (!state.custom_lexer) throw InternalError("internal: resolved Custom retains the lexer instance");
  const TolmInstance& instance = *state.instance;
  auto source = start_custom_source(state.custom_lexer.get(), text_object, instance.tables);
  if (!source) return nullptr;
  auto guarded_source = std::make_shared<GuardedCustomSource>(source);
  CallbackErrorSlot callback_errors;
  OnErrorChoice choice(state, callback_errors, on_error, text_object, transformed);
  auto parsed = instance.parse_custom(guarded_source, start, choice.hook);
  if (PyRef latched = transformed ? transformed->settle(parsed) : PyRef()) {
    take_raised(state, false, callback_errors);
    return raise_exception(std::move(latched));
  }
  if (PyRef kept = take_raised(state, !parsed, callback_errors)) return raise_exception(std::move(kept));
  if (!parsed) {
    std::string_view text;
    if (PyUnicode_Check(text_object)) {
      if (auto utf8 = utf8_view(text_object)) {
        text = *utf8;
      } else {
        PyErr_Clear();
      }
    }
    return raise_exception(map_parse_error(std::move(parsed.error()), text, state.parser == ParserKind::Lalr));
  }
  if (guarded_source->poisoned()) throw InternalError("internal: token source mutex");
  auto leaves = std::make_shared<const LeafObjects>(
      match_custom_tokens(parsed->result->tokens, *parsed->tables, source->yielded()));
  return new_parse_tree(std::move(parsed->result), std::move(parsed->tables), state.name_cache, state.fast_tokens,
                        transformed != nullptr, std::move(leaves));
}

PyObject* parse_text(TolmObject& object, PyObject* text_object, std::optional<std::string_view> start,
                     PyObject* on_error) {
  const TolmState& state = object.state;
  std::unique_ptr<TransformedParse> transformed;
  if (state.transformer) {
    transformed = TransformedParse::begin(*state.transformer, *state.instance);
    if (!transformed) return nullptr;
  }
  // What an abandoned run left parked must not be raised by this one.
  if (state.postlex_error_slot) state.postlex_error_slot->clear();
  if (state.lexer_callback_error_slot) state.lexer_callback_error_slot->clear();
  if (state.resolved_lexer == ResolvedLexer::Custom) {
    return parse_custom(state, text_object, start, on_error, transformed.get());
  }
  if (!PyUnicode_Check(text_object)) {
    raise_conversion_error(text_object, "str");
    return nullptr;
  }
  auto text = utf8_view(text_object);
  if (!text) return nullptr;
  const TolmInstance& instance = *state.instance;
  CallbackErrorSlot callback_errors;
  OnErrorChoice choice(state, callback_errors, on_error, *text, transformed.get());
  auto parsed = run_native(state.rates->parse, text->size(), [&] { return instance.parse(*text, start, choice.hook); });
  // The exception a transformer callback latched wins over every other.
  if (PyRef latched = transformed ? transformed->settle(parsed) : PyRef()) {
    take_raised(state, false, callback_errors);
    return raise_exception(std::move(latched));
  }
  if (PyRef kept = take_raised(state, !parsed, callback_errors)) return raise_exception(std::move(kept));
  if (!parsed) {
    return raise_exception(map_parse_error(std::move(parsed.error()), *text, state.parser == ParserKind::Lalr));
  }
  return new_parse_tree(std::move(parsed->result), std::move(parsed->tables), state.name_cache, state.fast_tokens,
                        transformed != nullptr);
}

// The body of parse, run under the level that the method takes first
// (parse_nesting.h).
PyObject* parse_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature signature{"parse", {"text", "start", "on_error"}, 1};
    PyObject* bound[3];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    TolmObject& object = tolm_object(self);
    auto use = object.borrow.share();
    if (!use) return nullptr;

    std::optional<std::string_view> start;
    if (bound[1] != nullptr && bound[1] != Py_None) {
      start = str_argument(bound[1], "start");
      if (!start) return nullptr;
    }
    PyObject* on_error = bound[2] == Py_None ? nullptr : bound[2];
    if (on_error != nullptr && object.state.parser == ParserKind::Lalr && !PyCallable_Check(on_error)) {
      PyErr_Format(PyExc_TypeError, "on_error must be callable, got %s", type_name(on_error).c_str());
      return nullptr;
    }
    return parse_text(object, bound[0], start, on_error);
  });
}

}  // namespace

const char* const kTolmParseDoc =
    "parse($self, text, start=None, on_error=None)\n--\n\n"
    "Parses `text` and gives the result as a ParseTree. `start` names the start symbol when the\n"
    "grammar declares several.";

PyObject* tolm_parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return enter_nested<kParseRoad, parse_body>(self, args, nargs, kwnames);
}

}  // namespace quenvik::py
