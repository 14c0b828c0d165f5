// Tolm.lex and Tolm.parse_interactive: the two ways to run a grammar besides
// a whole parse.
//
// `lex` gives the token list of a text as the basic lexer (and post-lexer)
// produce it, lexing as one native run (gil.h)
// and making the Python tokens afterwards. An exception a lexer callback or
// the Python post-lexer raised during a failed run is raised as itself.
// `parse_interactive` only sets an LALR parse up over its own copy of the
// text; tokens are lexed when the InteractiveParser is driven. Both count
// against the per-thread nesting limit (parse_nesting.h).
#include "python/tolm/tolm_interactive.h"

#include <optional>
#include <string_view>

#include "engine/instance/lex_text.h"
#include "python/interactive/interactive_state.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/threads/gil.h"
#include "python/runtime/threads/parse_nesting.h"
#include "python/tolm/tolm_object.h"

namespace quenvik::py {
namespace {

constexpr const char* kCustomSourceMessage =
    "interactive parsing over a custom token source is not supported (the source owns its own input)";
constexpr const char* kInteractiveLalrMessage = "interactive parsing requires the LALR parser";

// A bool argument (numpy's boolean included); nullopt with TypeError naming
// the parameter.
std::optional<bool> bool_argument(PyObject* value, const char* parameter) {
  if (PyBool_Check(value)) return value == Py_True;
  const std::string name = type_qualified_name(value);
  if (name == "numpy.bool_" || name == "numpy.bool") {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return std::nullopt;
    return truth != 0;
  }
  raise_conversion_error(value, "bool");
  reraise_as_argument_error(parameter);
  return std::nullopt;
}

// The bodies of lex and parse_interactive, run under the levels that the
// methods take first (parse_nesting.h).

PyObject* lex_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature signature{"lex", {"text", "dont_ignore"}, 1};
    PyObject* bound[2] = {nullptr, nullptr};
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    auto text = str_argument(bound[0], "text");
    if (!text) return nullptr;
    bool dont_ignore = false;
    if (bound[1] != nullptr) {
      auto flag = bool_argument(bound[1], "dont_ignore");
      if (!flag) return nullptr;
      dont_ignore = *flag;
    }
    TolmObject& object = tolm_object(self);
    auto use = object.borrow.share();
    if (!use) return nullptr;
    const TolmState& state = object.state;
    if (state.postlex_error_slot) state.postlex_error_slot->clear();
    if (state.lexer_callback_error_slot) state.lexer_callback_error_slot->clear();

    std::vector<LexedToken> tokens;
    auto lexed = run_native(state.rates->lex, text->size(),
                            [&] { return lex_text(*state.instance, *text, dont_ignore, tokens); });
    PyRef from_callbacks = state.lexer_callback_error_slot ? state.lexer_callback_error_slot->take() : PyRef();
    PyRef from_postlex = state.postlex_error_slot ? state.postlex_error_slot->take() : PyRef();
    if (!lexed) {
      if (from_callbacks) return raise_exception(std::move(from_callbacks));
      if (from_postlex) return raise_exception(std::move(from_postlex));
      return raise_exception(map_parse_error(std::move(lexed.error()), *text, false));
    }
    PythonTurns turns;
    return new_list_of(tokens.size(), [&](std::size_t i) {
      if (!turns.tick()) return static_cast<PyObject*>(nullptr);
      return make_py_token(*state.name_cache, tokens[i], state.fast_tokens);
    });
  });
}

PyObject* parse_interactive_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature signature{"parse_interactive", {"text", "start"}, 0};
    PyObject* bound[2] = {nullptr, nullptr};
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    std::string_view text;
    if (bound[0] != nullptr && bound[0] != Py_None) {
      auto given = str_argument(bound[0], "text");
      if (!given) return nullptr;
      text = *given;
    }
    std::optional<std::string_view> start;
    if (bound[1] != nullptr && bound[1] != Py_None) {
      start = str_argument(bound[1], "start");
      if (!start) return nullptr;
    }
    TolmObject& object = tolm_object(self);
    auto use = object.borrow.share();
    if (!use) return nullptr;
    const TolmState& state = object.state;
    const TolmInstance& instance = *state.instance;

    InteractiveParserData data;
    data.input_text = std::make_shared<const std::string>(text);
    auto refuse = [&](ParseError error) { return raise_exception(map_parse_error(std::move(error), text, false)); };
    if (state.resolved_lexer == ResolvedLexer::Custom) return refuse(ParseError::unsupported(kCustomSourceMessage));
    if (state.parser != ParserKind::Lalr) return refuse(ParseError::unsupported(kInteractiveLalrMessage));
    auto name = instance.resolve_start(start);
    if (!name) return refuse(std::move(name.error()));
    const LalrRunConfig config = instance.run_config(instance.lalr_token_source(), *data.input_text, *name);
    auto engine = OwnedInteractiveParser::open(config);
    if (!engine) return refuse(std::move(engine.error()));
    engine->attach_instance(state.instance);
    data.engine_parser.emplace(std::move(*engine));
    data.tables = instance.tables;
    data.name_cache = state.name_cache;
    data.postlex_error_slot = state.postlex_error_slot;
    data.lexer_callback_error_slot = state.lexer_callback_error_slot;
    data.fast_tokens = state.fast_tokens;
    data.rates = state.rates;
    if (state.transformer) {
      data.owner = PyRef::borrow(self);
      data.instance = state.instance;
      data.transformer = state.transformer;
      data.batch.emplace(BatchHandle::open(*state.transformer));
    }
    if (state.postlex_error_slot) state.postlex_error_slot->clear();
    return new_interactive_parser(std::move(data));
  });
}

}  // namespace

const char* const kTolmLexDoc =
    "lex($self, text, dont_ignore=False)\n--\n\n"
    "The tokens of `text` as the grammar's lexer (and post-lexer) produce them, without parsing.\n"
    "With `dont_ignore`, tokens of %ignore'd terminals are included.";

const char* const kTolmParseInteractiveDoc =
    "parse_interactive($self, text=None, start=None)\n--\n\n"
    "An InteractiveParser over `text` (None: an empty input, fed by hand), to be driven token by\n"
    "token. LALR parsers with the built-in lexers only.";

PyObject* tolm_lex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return enter_nested<kTolmLexRoad, lex_body>(self, args, nargs, kwnames);
}

PyObject* tolm_parse_interactive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Before the refusals of the body, which the error builder makes.
  return enter_nested<kParseRoad, parse_interactive_body>(self, args, nargs, kwnames);
}

}  // namespace quenvik::py
