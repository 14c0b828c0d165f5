// Reading and checking the keyword options of the Tolm constructors.
#include "python/tolm/tolm_options.h"

#include <array>
#include <string_view>

#include "engine/base/quoted.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"

namespace quenvik::py {
namespace {

// Every key the constructors know; the last six are accepted and never read.
constexpr std::array<std::string_view, 28> kKnownOptions = {
    "parser",
    "lexer",
    "ambiguity",
    "priority",
    "propagate_positions",
    "maybe_placeholders",
    "keep_all_tokens",
    "start",
    "g_regex_flags",
    "translate_python_regex",
    "ordered_sets",
    "use_bytes",
    "fast_tokens",
    "import_paths",
    "source_path",
    "postlex",
    "transformer",
    "tree_class",
    "batch_size",
    "collect_used_files",
    "lexer_callbacks",
    "edit_terminals",
    "debug",
    "strict",
    "cache",
    "cache_grammar",
    "regex",
    "_plugins",
};

// Raises the configuration error of the error builder; gives false.
bool refuse_configuration(std::string_view message) {
  raise_exception(configuration_error(message));
  // Every reader below returns false only with an exception set, so a refusal can be its return
  // expression.
  return false;
}

// The match is exact and case-sensitive: `Parser` is as unknown as a misspelt key.
bool is_known_option(std::string_view key) {
  for (std::string_view known : kKnownOptions) {
    if (known == key) return true;
  }
  return false;
}

// A new reference to the value, or null when the key is missing (no
// exception) or the lookup failed with a BaseException that must propagate
// (exception set). Ordinary lookup errors count as missing.
PyRef kwargs_get(PyObject* kwargs, const char* key) {
  // A constructor called without keywords may pass null here; each option then reads as missing
  // and keeps its default.
  if (kwargs == nullptr) return {};
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return {};
  PyObject* value = PyDict_GetItemWithError(kwargs, name.get());
  // MemoryError and TypeError derive from Exception and are cleared; KeyboardInterrupt does not,
  // so it stays set for the caller to find.
  if (value == nullptr && PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
  // The dict lends its reference only. Taking an own one keeps the value alive if Python code run
  // during a conversion changes the dict.
  return PyRef::borrow(value);
}

// The value, treating None like a missing key. `failed` tells a missing key
// from a lookup error that propagates. A local of the reading: dies under the
// lock.
struct Lookup {
  PyRef value;
  bool failed = false;
};
// Three outcomes: a value; no value and `failed` false for a missing key or None; no value and
// `failed` true with an exception pending. Readers therefore end early with `!found.failed`, which
// counts an absent option as success and leaves the default in place.
Lookup lookup(PyObject* kwargs, const char* key) {
  PyRef value = kwargs_get(kwargs, key);
  if (!value) return {{}, PyErr_Occurred() != nullptr};
  if (value.get() == Py_None) return {};
  return {std::move(value), false};
}

// The UTF-8 of a str option value; nullopt with the exception set.
std::optional<std::string> str_value(PyObject* value, const char* key) {
  auto utf8 = str_argument(value, key);
  if (!utf8) return std::nullopt;
  // The copy is needed because the caller's reference to the str ends with its reader, while the
  // options live on.
  return std::string(*utf8);
}

// Gathers the unknown names before refusing, so that one error lists them together, in the order
// of the dict. A key that is not a str ends the walk at once with a conversion error instead.
// `kwargs` must not be null here.
bool check_unknown_keys(PyObject* kwargs) {
  std::vector<std::string> unknown;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      raise_conversion_error(key, "str");
      return false;
    }
    auto name = utf8_view(key);
    if (!name) return false;
    if (!is_known_option(*name)) unknown.emplace_back(*name);
  }
  if (unknown.empty()) return true;
  return refuse_configuration("Unknown options: " + debug_quoted_list(unknown));
}

bool read_parser(PyObject* kwargs, TolmOptions& options) {
  // Read with kwargs_get and not lookup, because None is an error for this option and must not
  // pass as a missing key.
  PyRef value = kwargs_get(kwargs, "parser");
  if (!value) return !PyErr_Occurred();
  if (value.get() == Py_None) return refuse_configuration("Got 'None', expected one of ('earley', 'lalr')");
  auto text = str_value(value.get(), "parser");
  if (!text) return false;
  auto parser = parser_kind_named(*text);
  if (!parser) return refuse_configuration("Got '" + message_excerpt(*text) + "', expected one of ('earley', 'lalr')");
  options.engine.parser = *parser;
  return true;
}

bool read_lexer(PyObject* kwargs, TolmOptions& options) {
  Lookup found = lookup(kwargs, "lexer");
  if (!found.value) return !found.failed;
  // The type alone decides: a str must be one of the built-in names, and whatever else is given
  // counts as a custom lexer.
  if (!PyUnicode_Check(found.value.get())) {
    // A lexer class: called by the build, not examined here.
    options.engine.lexer = RequestedLexer::Custom;
    options.custom_lexer = std::move(found.value);
    return true;
  }
  auto text = str_value(found.value.get(), "lexer");
  if (!text) return false;
  // The text "custom" is filtered out before the name table is asked, so it is refused like a
  // wrong name. RequestedLexer::Custom can be reached only by passing an object, since it needs
  // `custom_lexer` to be filled as well.
  auto lexer = *text == "custom" ? std::nullopt : requested_lexer_named(*text);
  if (!lexer) {
    return refuse_configuration("Got '" + message_excerpt(*text) +
                                "', expected one of ('basic', 'contextual', 'dynamic', 'dynamic_complete')");
  }
  options.engine.lexer = *lexer;
  return true;
}

bool read_ambiguity(PyObject* kwargs, TolmOptions& options) {
  Lookup found = lookup(kwargs, "ambiguity");
  if (!found.value) return !found.failed;
  auto text = str_value(found.value.get(), "ambiguity");
  if (!text) return false;
  // "auto" is a synonym of "resolve"; the difference is not kept in the options.
  if (*text == "resolve" || *text == "auto") {
    options.engine.ambiguity = Ambiguity::Resolve;
  } else if (*text == "explicit") {
    options.engine.ambiguity = Ambiguity::Explicit;
  } else {
    return refuse_configuration("ambiguity=" + debug_quoted(*text) + " is not supported (use 'resolve' or 'explicit')");
  }
  return true;
}

bool read_priority(PyObject* kwargs, TolmOptions& options) {
  // None is a value of its own here: it selects PriorityMode::None, while a missing key keeps the
  // default mode. lookup would merge the two.
  PyRef value = kwargs_get(kwargs, "priority");
  if (!value) return !PyErr_Occurred();
  if (value.get() == Py_None) {
    options.engine.priority = PriorityMode::None;
    return true;
  }
  auto text = str_value(value.get(), "priority");
  if (!text) return false;
  auto mode = priority_mode_named(*text);
  if (!mode) return refuse_configuration("priority=" + debug_quoted(*text) + " is not a valid option");
  options.engine.priority = *mode;
  return true;
}

// False also with the exception set, when the lookup was interrupted.
bool is_numpy_bool(PyObject* value) {
  // Recognises the type by its module and name, which needs no import of numpy. Both spellings of
  // the scalar's name are accepted, but the module must be exactly "numpy".
  PyTypeObject* type = Py_TYPE(value);
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    // An interruption survives this call, which is why read_bool_option checks for a pending
    // exception after a false answer.
    discard_ordinary_exception();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  const std::string name = type_name(value);
  return name == "bool_" || name == "bool";
}

bool read_bools(PyObject* kwargs, TolmOptions& options) {
  struct Flag {
    const char* key;
    bool* out;
  };
  // The field's present value serves as the fallback, so a missing key or None writes the default
  // back unchanged.
  auto maybe = read_bool_option(kwargs, "propagate_positions", options.engine.propagate_positions);
  if (!maybe) return false;
  options.engine.propagate_positions = *maybe;
  {
    // Looked up beforehand so that a missing key or None leaves the field untouched. The fallback
    // `true` of the second read is a formality, as the value has just been seen.
    Lookup found = lookup(kwargs, "maybe_placeholders");
    if (found.failed) return false;
    if (found.value) {
      auto given = read_bool_option(kwargs, "maybe_placeholders", true);
      if (!given) return false;
      options.engine.maybe_placeholders = *given;
    }
  }
  const Flag rest[] = {
      {"keep_all_tokens", &options.engine.keep_all_tokens},
      {"ordered_sets", &options.engine.ordered_sets},
      {"translate_python_regex", &options.engine.translate_python_regex},
      {"use_bytes", &options.engine.use_bytes},
      {"fast_tokens", &options.fast_tokens},
      {"collect_used_files", &options.engine.collect_used_files},
  };
  // Stops at the first bad value. Flags earlier in the table are already written by then, which
  // does no harm because read_options drops the whole result on failure.
  for (const Flag& flag : rest) {
    auto value = read_bool_option(kwargs, flag.key, *flag.out);
    if (!value) return false;
    *flag.out = *value;
  }
  return true;
}

bool read_start(PyObject* kwargs, TolmOptions& options) {
  Lookup found = lookup(kwargs, "start");
  if (!found.value) return !found.failed;
  PyObject* value = found.value.get();
  // Must come before the sequence test: a str is a sequence too, and "expr" would otherwise become
  // the four start names e, x, p and r.
  if (PyUnicode_Check(value)) {
    auto name = str_value(value, "start");
    if (!name) return false;
    options.engine.start = {std::move(*name)};
    return true;
  }
  // Lists and tuples pass. Sets, generators and dicts do not, as they fail the sequence protocol's
  // check.
  if (!PySequence_Check(value)) {
    raise_conversion_error(value, "Sequence");
    reraise_as_argument_error("start");
    return false;
  }
  // The size is read once. If the sequence shrinks while its items are fetched, the IndexError of
  // the failing fetch propagates.
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return false;
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    auto name = str_value(item.get(), "start");
    if (!name) return false;
    names.push_back(std::move(*name));
  }
  // Stored only once each item has been converted. An empty sequence is accepted and gives an
  // empty list.
  options.engine.start = std::move(names);
  return true;
}

bool read_g_regex_flags(PyObject* kwargs, TolmOptions& options) {
  Lookup found = lookup(kwargs, "g_regex_flags");
  if (!found.value) return !found.failed;
  // Accepts int and types with `__index__`, which covers the flags of the `re` module; a float is
  // refused with a TypeError.
  PyRef index = PyRef::steal(PyNumber_Index(found.value.get()));
  if (!index) {
    reraise_as_argument_error("g_regex_flags");
    return false;
  }
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is both the error mark and a possible value. A real -1 has no exception set and falls
  // through to the range check; a number beyond 64 bits leaves here with Python's own
  // OverflowError.
  if (value == -1 && PyErr_Occurred()) return false;
  // The range is that of an unsigned 32-bit integer, so the cast below loses nothing: 4294967295
  // passes and 4294967296 raises.
  if (value < 0 || value > 0xFFFFFFFFll) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  options.engine.g_regex_flags = static_cast<std::uint32_t>(value);
  return true;
}

bool read_import_paths(PyObject* kwargs, TolmOptions& options) {
  Lookup found = lookup(kwargs, "import_paths");
  if (!found.value) return !found.failed;
  return read_import_path_entries(found.value.get(), options.import_paths);
}

bool read_source_path(PyObject* kwargs, TolmOptions& options) {
  Lookup found = lookup(kwargs, "source_path");
  if (!found.value) return !found.failed;
  if (PyUnicode_Check(found.value.get())) {
    auto text = utf8_view(found.value.get());
    if (!text) return false;
    options.engine.source_path = std::string(*text);
    return true;
  }
  PyRef path = PyRef::steal(PyOS_FSPath(found.value.get()));
  if (!path) return false;
  // `__fspath__` may also return bytes, which are refused here.
  if (!PyUnicode_Check(path.get())) {
    raise_conversion_error(path.get(), "str");
    reraise_as_argument_error("source_path");
    return false;
  }
  // The path as the file system sees it, read back as UTF-8: bytes that the
  // file-system encoding kept from undecodable names become U+FFFD.
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return false;
  // With a UTF-8 file system on POSIX, a name holding the byte 0xFF reaches Python as the
  // surrogate U+DCFF, is encoded back to 0xFF above, and is decoded to U+FFFD here.
  PyRef text =
      PyRef::steal(PyUnicode_DecodeUTF8(PyBytes_AsString(encoded.get()), PyBytes_Size(encoded.get()), "replace"));
  if (!text) return false;
  auto utf8 = utf8_view(text.get());
  if (!utf8) return false;
  options.engine.source_path = std::string(*utf8);
  return true;
}

bool read_lexer_callbacks(PyObject* kwargs, TolmOptions& options) {
  Lookup found = lookup(kwargs, "lexer_callbacks");
  if (!found.value) return !found.failed;
  if (!PyDict_Check(found.value.get())) {
    PyErr_SetString(PyExc_TypeError, "lexer_callbacks must be a dict of {terminal_name: callable}");
    return false;
  }
  // An empty dict leaves the option null, the same as a missing key. The caller's dict itself is
  // kept, not a copy, and its values are not checked here.
  if (PyDict_Size(found.value.get()) > 0) options.lexer_callbacks = std::move(found.value);
  return true;
}

bool read_edit_terminals(PyObject* kwargs) {
  PyRef value = kwargs_get(kwargs, "edit_terminals");
  if (!value) return !PyErr_Occurred();
  // Judged by truth, so None, False and an empty list are accepted as "not given". The test can
  // run Python code and raise.
  const int truth = PyObject_IsTrue(value.get());
  if (truth < 0) return false;
  if (truth == 0) return true;
  return refuse_configuration(
      "edit_terminals= is not supported in this quenvik release (not yet bridged in the native binding)");
}

bool read_batch_size(PyObject* kwargs, TolmOptions& options) {
  Lookup found = lookup(kwargs, "batch_size");
  if (!found.value) return !found.failed;
  auto refuse = [&](std::string shown) {
    return refuse_configuration("batch_size must be an integer >= 1 (got " + shown + ")");
  };
  long long value = -1;
  PyRef index = PyRef::steal(PyNumber_Index(found.value.get()));
  if (index) value = PyLong_AsLongLong(index.get());
  // Two failures meet here: a value that is no integer, such as 2.5 or "8", and an integer too
  // large for 64 bits. Both become the configuration error, which shows the value's own str()
  // because no usable number exists.
  if (!index || (value == -1 && PyErr_Occurred())) {
    // Only ordinary exceptions are replaced by the configuration error; an interruption goes on to
    // the caller.
    if (!discard_ordinary_exception()) return false;
    PyRef shown = PyRef::steal(PyObject_Str(found.value.get()));
    if (!shown) return false;
    auto text = utf8_view(shown.get());
    if (!text) return false;
    return refuse(std::string(*text));
  }
  // 0 and a real -1 end here, the latter because it has no exception set. True counts as 1 and is
  // accepted.
  if (value < 1) return refuse(std::to_string(value));
  options.batch_size = value;
  return true;
}

bool read_objects(PyObject* kwargs, TolmOptions& options) {
  struct Slot {
    const char* key;
    PyRef* out;
  };
  const Slot slots[] = {
      {"postlex", &options.postlex},
      {"transformer", &options.transformer},
      {"tree_class", &options.tree_class},
  };
  // The objects are taken as they are, without a type check; None and a missing key both leave the
  // slot null.
  for (const Slot& slot : slots) {
    Lookup found = lookup(kwargs, slot.key);
    if (found.failed) return false;
    *slot.out = std::move(found.value);
  }
  return true;
}

}  // namespace

// Null has two meanings, told apart by PyErr_Occurred: with no exception set, the value is not
// path-like or its path is bytes; with one set, the conversion failed or was interrupted.
// `__fspath__` is looked up on the type, as os.fspath does.
PyRef fspath_str(PyObject* value) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__fspath__"));
  if (!method) {
    discard_ordinary_exception();
    return {};
  }
  PyRef path = PyRef::steal(PyOS_FSPath(value));
  if (!path || PyUnicode_Check(path.get())) return path;
  return {};
}

bool read_import_path_entries(PyObject* value, std::vector<ImportPathEntry>& entries) {
  // A str is iterable, so "lib" would otherwise be read as the three directories l, i and b.
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "import_paths must be a list of directory path strings and/or loader callables, not a single "
                    "string");
    return false;
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    // The order of the tests decides mixed cases: an object that is callable and also has
    // `__fspath__` is taken as a loader, not as a path. On a failure, entries added so far stay in
    // the vector.
    if (PyUnicode_Check(item.get())) {
      auto path = utf8_view(item.get());
      if (!path) return false;
      entries.emplace_back(std::string(*path));
    } else if (PyCallable_Check(item.get())) {
      entries.emplace_back(std::move(item));
    } else if (PyRef path = fspath_str(item.get())) {
      auto text = utf8_view(path.get());
      if (!text) return false;
      entries.emplace_back(std::string(*text));
    } else {
      // An error raised by the path conversion is kept; the general message is only for entries of
      // a wrong type.
      if (PyErr_Occurred()) return false;
      PyErr_SetString(PyExc_TypeError,
                      "import_paths entries must be directory path strings or callables (e.g. FromPackageLoader)");
      return false;
    }
  }
  // PyIter_Next returns null both at the end and on an error, so the pending exception decides
  // which one ended the loop.
  return !PyErr_Occurred();
}

// Gives `fallback` for a missing key or None, and nullopt only with an exception set. The check is
// strict: the integers 0 and 1 are refused with a TypeError, not converted.
std::optional<bool> read_bool_option(PyObject* kwargs, const char* key, bool fallback) {
  Lookup found = lookup(kwargs, key);
  if (!found.value) {
    if (found.failed) return std::nullopt;
    return fallback;
  }
  PyObject* value = found.value.get();
  if (PyBool_Check(value)) return value == Py_True;
  if (is_numpy_bool(value)) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(value, "__bool__"));
    if (!method) {
      if (!discard_ordinary_exception()) return std::nullopt;
      PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion",
                   type_name(value).c_str());
      return std::nullopt;
    }
    PyRef result = PyRef::steal(PyObject_CallNoArgs(method.get()));
    if (!result) return std::nullopt;
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) return std::nullopt;
    return truth != 0;
  }
  // Catches an interruption left by is_numpy_bool, which the conversion error below would
  // otherwise replace.
  if (PyErr_Occurred()) return std::nullopt;
  raise_conversion_error(value, "bool");
  reraise_as_argument_error(key);
  return std::nullopt;
}

std::optional<TolmOptions> read_options(PyObject* kwargs) {
  TolmOptions options;
  // Unknown keys are reported before any value is examined, so a misspelt name wins over a bad
  // value elsewhere in the same call.
  if (kwargs != nullptr && !check_unknown_keys(kwargs)) return std::nullopt;
  // The chain stops at the first reader that fails, so no further reader runs with an exception
  // pending and the order here fixes which of several bad options is reported. A partly filled
  // result never leaves this function.
  const bool ok = read_parser(kwargs, options) && read_lexer(kwargs, options) && read_ambiguity(kwargs, options) &&
                  read_priority(kwargs, options) && read_bools(kwargs, options) && read_start(kwargs, options) &&
                  read_g_regex_flags(kwargs, options) && read_import_paths(kwargs, options) &&
                  read_source_path(kwargs, options) && read_lexer_callbacks(kwargs, options) &&
                  read_edit_terminals(kwargs) && read_batch_size(kwargs, options) && read_objects(kwargs, options);
  if (!ok) return std::nullopt;
  return options;
}

}  // namespace quenvik::py
