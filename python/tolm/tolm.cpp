// The Tolm class: its three constructors (grammar text, saved JSON text, a
// saved JSON file), its read-only attributes and repr, the collector's visit
// and clear of its state, and the method table (the methods of
// tolm_parse.h, tolm_interactive.h and tolm_introspection.h).
//
// A constructor counts itself against the per-thread nesting limit
// (parse_nesting.h), converts its one argument, reads the keyword options
// and builds; only a complete build makes an object.
#include "python/tolm/tolm.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/base/quoted.h"
#include "engine/instance/grammar_tooling.h"
#include "engine/instance/saved_grammar.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/class_registry.h"
#include "python/runtime/threads/gil.h"
#include "python/runtime/threads/parse_nesting.h"
#include "python/tolm/tolm_interactive.h"
#include "python/tolm/tolm_introspection.h"
#include "python/tolm/tolm_object.h"
#include "python/tolm/tolm_parse.h"
#include "python/transform/batch_state.h"

namespace quenvik::py {
namespace {

// Runs under the constructor's level.
PyObject* construct(PyTypeObject* type, GrammarSource source, PyObject* kwargs) {
  auto options = read_options(kwargs);
  if (!options) return nullptr;
  auto state = build_instance(std::move(source), std::move(*options));
  if (!state) return nullptr;
  return new_native_object<TolmObject>(type, std::move(*state));
}

// Binds (name, **kwargs) and converts the one argument to text.
std::optional<std::string> bind_text_argument(const char* function, const char* parameter, PyObject* args,
                                              PyObject* kwargs, PyRef& rest) {
  PyObject* value = nullptr;
  if (!bind_one_with_kwargs(function, parameter, args, kwargs, value, rest)) return std::nullopt;
  auto text = str_argument(value, parameter);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The bodies of the constructors, run under the levels that the constructors
// take first (parse_nesting.h).

PyObject* tolm_new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyRef rest;
    auto grammar = bind_text_argument("Tolm", "grammar", args, kwargs, rest);
    if (!grammar) return nullptr;
    return construct(type, {GrammarSource::Kind::Grammar, std::move(*grammar)}, rest.get());
  });
}

PyObject* from_json_str_body(PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyRef rest;
    auto json = bind_text_argument("from_json_str", "json", args, kwargs, rest);
    if (!json) return nullptr;
    return construct(native_class(NativeClass::Tolm), {GrammarSource::Kind::SavedJson, std::move(*json)}, rest.get());
  });
}

PyObject* tolm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return enter_nested<kBuildRoad, tolm_new_body>(type, args, kwargs);
}

PyObject* tolm_from_json_str(PyObject*, PyObject* args, PyObject* kwargs) {
  return enter_nested<kBuildRoad, from_json_str_body>(args, kwargs);
}

// The `path` argument: a str, or an os.PathLike whose path is a str. Dies
// under the lock: the file's read gives it up and takes it back inside the
// call.
struct PathArgument {
  PyRef text;          // the path as a str
  std::string system;  // its bytes for the file system (os.fsencode)
};

// Nullopt with the exception set (TypeError naming the parameter for another
// type).
std::optional<PathArgument> path_argument(PyObject* value) {
  PyRef text = PyUnicode_Check(value) ? PyRef::borrow(value) : fspath_str(value);
  if (!text) {
    if (!PyErr_Occurred()) {
      raise_conversion_error(value, "str");
      reraise_as_argument_error("path");
    }
    return std::nullopt;
  }
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(text.get()));
  if (!encoded) return std::nullopt;
  std::string system(PyBytes_AsString(encoded.get()), static_cast<std::size_t>(PyBytes_Size(encoded.get())));
  return PathArgument{std::move(text), std::move(system)};
}

// The OSError that Python's own open() raises for `error` on the path: the
// subclass that the error number picks (FileNotFoundError, PermissionError,
// IsADirectoryError, ...) with errno, strerror (the system's description
// unless one is given) and filename set.
void raise_file_error(int error, PyObject* filename, const char* description = nullptr) {
  PyRef text = new_message_str(description != nullptr ? description : std::strerror(error));
  if (!text) return;
  PyRef exception = PyRef::steal(PyObject_CallFunction(PyExc_OSError, "iOO", error, text.get(), filename));
  if (exception) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
}

// The whole file as UTF-8 text, read without the interpreter lock; nullopt
// with an OSError set. Only a regular file is read, as the import loaders
// do: a FIFO without a writer would block and a device may never end.
std::optional<std::string> read_json_file(const PathArgument& path) {
  // A read may block on the file system for any time: as Python's own file
  // reads do, it always gives the interpreter lock up.
  auto text = [&] {
    ReleasedGil released;
    return read_regular_file(path.system);
  }();
  if (text) return std::move(*text);
  using Kind = FileReadFailure::Kind;
  switch (text.error().kind) {
    case Kind::NulInPath:
      // What open() raises for such a name: no file can have it.
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      break;
    case Kind::System:
      raise_file_error(text.error().error, path.text.get());
      break;
    case Kind::NotRegular:
      // EINVAL (a path this call does not take) is what lets the error
      // carry errno and filename as the other file errors do: str() shows
      // filename only beside an errno. No subclass of OSError is made for it.
      raise_file_error(EINVAL, path.text.get(), "not a regular file");
      break;
    case Kind::NotUtf8:
      // EILSEQ (bytes that form no character) is what lets the error carry
      // the path as open()'s errors do: str() shows filename only beside an
      // errno. No subclass of OSError is made for it.
      raise_file_error(EILSEQ, path.text.get(), "stream did not contain valid UTF-8");
      break;
  }
  return std::nullopt;
}

PyObject* from_json_file_body(PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyRef rest;
    PyObject* value = nullptr;
    if (!bind_one_with_kwargs("from_json_file", "path", args, kwargs, value, rest)) return nullptr;
    auto path = path_argument(value);
    if (!path) return nullptr;
    auto json = read_json_file(*path);
    if (!json) return nullptr;
    return construct(native_class(NativeClass::Tolm), {GrammarSource::Kind::SavedJson, std::move(*json)}, rest.get());
  });
}

PyObject* tolm_from_json_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return enter_nested<kBuildRoad, from_json_file_body>(args, kwargs);
}

// --- attributes and repr ---

PyObject* get_parser(PyObject* self, void*) {
  return with_tolm_state(self, [](TolmState& s) { return new_str(parser_kind_name(s.parser)).release(); });
}

PyObject* get_starts(PyObject* self, void*) {
  return with_tolm_state(self, [](TolmState& s) { return new_str_list(s.starts).release(); });
}

PyObject* get_resolved_lexer(PyObject* self, void*) {
  return with_tolm_state(self, [](TolmState& s) { return new_str(lexer_option_name(s.resolved_lexer)).release(); });
}

PyObject* get_slot_table_len(PyObject* self, void*) {
  return with_tolm_state(self, [](TolmState& s) {
    // Without an embedded transformer there are no batch slots.
    const std::size_t held = s.transformer ? slot_table_len(*s.transformer) : 0;
    return PyLong_FromSize_t(held);
  });
}

PyObject* get_translate_python_regex(PyObject* self, void*) {
  return with_tolm_state(self, [](TolmState& s) { return PyBool_FromLong(s.instance->translate_python_regex); });
}

PyObject* get_source_path(PyObject* self, void*) {
  return with_tolm_state(self, [](TolmState& s) -> PyObject* {
    if (!s.source_path) Py_RETURN_NONE;
    return new_str(*s.source_path).release();
  });
}

PyObject* get_tree_class(PyObject* self, void*) {
  return with_tolm_state(self, [](TolmState& s) -> PyObject* {
    if (!s.tree_class) Py_RETURN_NONE;
    return s.tree_class.new_ref();
  });
}

PyObject* tolm_repr(PyObject* self) {
  return with_tolm_state(self, [](TolmState& s) {
    const std::string text = "<quenvik.Tolm: " + std::to_string(s.tables->display_names.size()) + " rules, " +
                             std::to_string(s.tables->id_to_token.size()) +
                             " terminals, start=" + debug_quoted_list(s.starts) + ">";
    return new_str(text).release();
  });
}

// --- object life ---

int traverse_tolm(TolmObject& object, visitproc visit, void* arg) {
  // A clear in progress owns the fields; visiting less only keeps objects
  // alive a little longer.
  if (object.borrow.held_exclusively()) return 0;
  const TolmState& state = object.state;
  Py_VISIT(state.custom_lexer.get());
  Py_VISIT(state.tree_class.get());
  if (state.postlex_shared) {
    if (int visited = state.postlex_shared->traverse(visit, arg)) return visited;
  }
  if (state.lexer_callbacks) {
    if (int visited = state.lexer_callbacks->traverse(visit, arg)) return visited;
  }
  if (state.transformer_table) {
    if (int visited = state.transformer_table->traverse(visit, arg)) return visited;
  }
  if (state.transformer) {
    if (int visited = traverse_batch_values(*state.transformer, visit, arg, std::nullopt)) return visited;
  }
  return 0;
}

int clear_tolm(TolmObject& object) {
  // Declared in the reverse of the release order.
  std::optional<TransformerBridge> transformer;
  std::shared_ptr<ThreadErrorSlot> postlex_error_slot;
  std::shared_ptr<ThreadErrorSlot> lexer_callback_error_slot;
  std::shared_ptr<LexerCallbackRecord> lexer_callbacks;
  std::shared_ptr<PostLexShared> postlex_shared;
  std::shared_ptr<const ResolvedTable> transformer_table;
  PyRef tree_class;
  PyRef custom_lexer;
  {
    auto use = object.borrow.take_exclusive();
    if (!use) return -1;
    TolmState& state = object.state;
    custom_lexer = std::move(state.custom_lexer);
    tree_class = std::move(state.tree_class);
    transformer_table = std::move(state.transformer_table);
    postlex_shared = std::move(state.postlex_shared);
    lexer_callbacks = std::move(state.lexer_callbacks);
    lexer_callback_error_slot = std::move(state.lexer_callback_error_slot);
    postlex_error_slot = std::move(state.postlex_error_slot);
    transformer = std::exchange(state.transformer, std::nullopt);
  }
  // Dropped once the object is usable again: a finaliser may call into it.
  return 0;
}

using TolmLifecycle = NativeLifecycle<TolmObject, traverse_tolm, clear_tolm>;

PyGetSetDef tolm_getset[] = {
    {"parser", get_parser, nullptr, "The parser algorithm: \"lalr\" or \"earley\".", nullptr},
    {"starts", get_starts, nullptr, "The start symbols the grammar declares.", nullptr},
    {"resolved_lexer", get_resolved_lexer, nullptr,
     "The lexer in use: \"basic\", \"contextual\", \"dynamic\", \"dynamic_complete\" or \"custom\".", nullptr},
    {"_slot_table_len", get_slot_table_len, nullptr,
     "The number of values held in the embedded transformer's batch slots.", nullptr},
    {"translate_python_regex", get_translate_python_regex, nullptr,
     "Whether terminal patterns are read as Python re patterns.", nullptr},
    {"source_path", get_source_path, nullptr, "The grammar's path, as given by source_path, or None.", nullptr},
    {"tree_class", get_tree_class, nullptr, "The tree_class option, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef tolm_methods[] = {
    {"from_json_str", method_function(tolm_from_json_str), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_json_str($cls, json, **kwargs)\n--\n\n"
     "Builds a parser from the text of a saved grammar (see to_json), with the same keyword options as Tolm."},
    {"from_json_file", method_function(tolm_from_json_file), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_json_file($cls, path, **kwargs)\n--\n\n"
     "Builds a parser from a file holding a saved grammar, with the same keyword options as Tolm.\n\n"
     "path is a str or an os.PathLike; only a regular file is read (anything else is an OSError)."},
    {"parse", method_function(tolm_parse), METH_FASTCALL | METH_KEYWORDS, kTolmParseDoc},
    {"lex", method_function(tolm_lex), METH_FASTCALL | METH_KEYWORDS, kTolmLexDoc},
    {"parse_interactive", method_function(tolm_parse_interactive), METH_FASTCALL | METH_KEYWORDS,
     kTolmParseInteractiveDoc},
    {"to_json", method_function(tolm_to_json), METH_NOARGS,
     "to_json($self)\n--\n\n"
     "The compiled grammar as canonical JSON text, which from_json_str loads back (LALR parsers only)."},
    {"get_terminal", method_function(tolm_get_terminal), METH_FASTCALL | METH_KEYWORDS,
     "get_terminal($self, name)\n--\n\n"
     "The compiled definition of the terminal `name`, as a TerminalDef; KeyError when there is none."},
    {"rule_names", method_function(tolm_rule_names), METH_NOARGS,
     "rule_names($self)\n--\n\nThe names of tree nodes, by display id."},
    {"token_names", method_function(tolm_token_names), METH_NOARGS,
     "token_names($self)\n--\n\nThe terminal names, by terminal id."},
    {"_route_mask", method_function(tolm_route_mask), METH_NOARGS,
     "_route_mask($self)\n--\n\n"
     "Per display id, whether the embedded transformer's callback builds the node; None when the\n"
     "transformer builds every node or there is no transformer."},
    {"used_files", method_function(tolm_used_files), METH_NOARGS,
     "used_files($self)\n--\n\n"
     "The grammar files that %import loaded, as (path, from_stdlib, text) tuples in load order, when\n"
     "the parser was built with collect_used_files=True. The record is handed out once: later calls,\n"
     "and parsers built without collection or from saved JSON, give None."},
    {"build_lexers_eagerly", method_function(tolm_build_lexers_eagerly), METH_NOARGS,
     "build_lexers_eagerly($self)\n--\n\n"
     "Builds every per-state lexer of a contextual lexer now instead of on first use."},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot tolm_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tolm_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(TolmLifecycle::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(TolmLifecycle::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(TolmLifecycle::clear)},
    {Py_tp_repr, reinterpret_cast<void*>(tolm_repr)},
    {Py_tp_getset, tolm_getset},
    {Py_tp_methods, tolm_methods},
};

}  // namespace

const ClassDefinition& tolm_class() {
  static const ClassDefinition definition{
      "quenvik._native.Tolm",
      "(grammar, **kwargs)",
      "",
      native_object_size<TolmObject>(),
      TolmLifecycle::kFlags,
      true,
      tolm_slots,
  };
  return definition;
}

}  // namespace quenvik::py
