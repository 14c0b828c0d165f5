// Tolm.parse: one whole parse in the engine, with the interpreter lock
// released for the native work, into a ParseTree.
//
// The call checks its arguments, counts itself against the per-thread
// nesting limit, reads the text's UTF-8 in place (the str is held by the
// caller for the whole call, so no copy is made) and runs the instance's
// parse without the lock. Parses without an embedded transformer take no
// instance-wide lock here, so several threads may parse with one object at
// once. A failed parse raises what the error mapping makes of the engine's
// error; the "accepts" of an unexpected token are reported for LALR only.
#include <optional>
#include <string_view>

#include "python/arguments.h"
#include "python/boundary.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/parse_nesting.h"
#include "python/parse_tree.h"
#include "python/text.h"
#include "python/tolm_object.h"

namespace quenvik::py {
namespace {

// Stands in for the on_error bridge where the engine refuses a callback
// before it would ever consult it (the Earley parser).
class RefusedOnError final : public OnErrorHook {
 public:
  bool call(const ParseError&, RecoveryParser&) override { return false; }
};

PyObject* parse_text(TolmObject& object, PyObject* text_object, std::optional<std::string_view> start,
                     PyObject* on_error) {
  const TolmState& state = object.state;
  if (state.resolved_lexer == ResolvedLexer::Custom) {
    PyErr_SetString(PyExc_NotImplementedError, "parsing with a custom lexer is not available yet in this build of quenvik");
    return nullptr;
  }
  if (!PyUnicode_Check(text_object)) {
    raise_conversion_error(text_object, "str");
    return nullptr;
  }
  auto text = utf8_view(text_object);
  if (!text) return nullptr;
  RefusedOnError refused;
  OnErrorHook* hook = nullptr;
  if (on_error != nullptr) {
    if (state.parser == ParserKind::Lalr) {
      PyErr_SetString(PyExc_NotImplementedError, "on_error is not available yet in this build of quenvik");
      return nullptr;
    }
    hook = &refused;
  }
  const TolmInstance& instance = *state.instance;
  auto parsed = without_gil([&] { return instance.parse(*text, start, hook); });
  if (!parsed) {
    return raise_exception(map_parse_error(std::move(parsed.error()), *text, state.parser == ParserKind::Lalr));
  }
  return new_parse_tree(std::move(parsed->result), std::move(parsed->tables), state.name_cache, state.fast_tokens,
                        false);
}

}  // namespace

const char* const kTolmParseDoc =
    "parse($self, text, start=None, on_error=None)\n--\n\n"
    "Parses `text` and gives the result as a ParseTree. `start` names the start symbol when the\n"
    "grammar declares several.";

PyObject* tolm_parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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
    auto nesting = ParseNesting::enter();
    if (!nesting) return nullptr;
    return parse_text(object, bound[0], start, on_error);
  });
}

}  // namespace quenvik::py
