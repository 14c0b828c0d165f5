// Wiring the post-lexer and the lexer callbacks of a Tolm build.
#include "python/lexing/lexer_wiring.h"

#include <utility>

#include "engine/base/common.h"
#include "engine/base/quoted.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/python_half.h"

namespace quenvik::py {
namespace {

// config[key]; null with the exception set.
PyRef item_of(PyObject* config, const char* key) {
  // The lookup goes through PyObject_GetItem, so the configuration can be any mapping, not just a
  // dict; a missing key normally shows up as KeyError.
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return {};
  return PyRef::steal(PyObject_GetItem(config, name.get()));
}

std::optional<std::string> str_item(PyObject* config, const char* key) {
  PyRef value = item_of(config, key);
  if (!value) return std::nullopt;
  auto utf8 = str_utf8(value.get());
  if (!utf8) return std::nullopt;
  // The characters are copied out here, while `value` still keeps the Python string alive.
  return std::string(*utf8);
}

// A sequence of strs; a single str (itself a sequence of strs) is refused.
std::optional<std::vector<std::string>> str_sequence_item(PyObject* config, const char* key) {
  PyRef value = item_of(config, key);
  if (!value) return std::nullopt;
  // Without the str test, "LPAR" would be read as the four names L, P, A and R. Sets and
  // generators fail the sequence test, as they have no access by index.
  if (PyUnicode_Check(value.get()) || !PySequence_Check(value.get())) {
    raise_conversion_error(value.get(), "Sequence");
    return std::nullopt;
  }
  // The size is read once. If the sequence shrinks during the loop, the item lookup fails and the
  // exception ends the read.
  const Py_ssize_t size = PySequence_Size(value.get());
  if (size < 0) return std::nullopt;
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value.get(), i));
    if (!item) return std::nullopt;
    auto utf8 = str_utf8(item.get());
    if (!utf8) return std::nullopt;
    names.emplace_back(*utf8);
  }
  return names;
}

// Accepts whatever has `__index__`, so True counts as 1, while a float raises TypeError. A
// negative value or one above 2**64 - 1 raises OverflowError.
std::optional<std::uint64_t> count_item(PyObject* config, const char* key) {
  PyRef value = item_of(config, key);
  if (!value) return std::nullopt;
  PyRef index = PyRef::steal(PyNumber_Index(value.get()));
  if (!index) return std::nullopt;
  const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
  if (PyErr_Occurred()) return std::nullopt;
  return count;
}

// config[key] for a key that a configuration may leave out: null without an
// exception when the mapping has no such key (KeyError), null with the
// exception set on any other failure.
PyRef optional_item_of(PyObject* config, const char* key) {
  PyRef value = item_of(config, key);
  if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
  return value;
}

// The keys past the six, which only Python's indenter gives: a user's own
// configuration without them reads as before.
bool read_python_rules(PyObject* config, IndentConfig& indenter) {
  // A null item has two meanings, and the `else if` separates them: with no exception the key is
  // absent and the field keeps its default, with one the read has failed.
  if (PyRef end = optional_item_of(config, "end_last_line")) {
    // Any object with a truth value will do, not just a bool; -1 means that finding the truth
    // value raised.
    const int truth = PyObject_IsTrue(end.get());
    if (truth < 0) return false;
    indenter.end_last_line = truth == 1;
  } else if (PyErr_Occurred()) {
    return false;
  }
  if (PyRef name = optional_item_of(config, "unterminated_long_string_type")) {
    auto utf8 = str_utf8(name.get());
    if (!utf8) return false;
    indenter.unterminated_long_string_type = std::string(*utf8);
  } else if (PyErr_Occurred()) {
    return false;
  }
  return true;
}

// All six keys here are required: the first one that is missing or has a wrong type ends the read
// with its exception. The values wait in locals until the last has been read.
std::optional<std::shared_ptr<IndentConfig>> read_indent_config(PyObject* config) {
  auto indenter = std::make_shared<IndentConfig>();
  auto nl_type = str_item(config, "nl_type");
  if (!nl_type) return std::nullopt;
  auto open_paren_types = str_sequence_item(config, "open_paren_types");
  if (!open_paren_types) return std::nullopt;
  auto close_paren_types = str_sequence_item(config, "close_paren_types");
  if (!close_paren_types) return std::nullopt;
  auto indent_type = str_item(config, "indent_type");
  if (!indent_type) return std::nullopt;
  auto dedent_type = str_item(config, "dedent_type");
  if (!dedent_type) return std::nullopt;
  auto tab_len = count_item(config, "tab_len");
  if (!tab_len) return std::nullopt;
  indenter->nl_type = std::move(*nl_type);
  indenter->open_paren_types = std::move(*open_paren_types);
  indenter->close_paren_types = std::move(*close_paren_types);
  indenter->indent_type = std::move(*indent_type);
  indenter->dedent_type = std::move(*dedent_type);
  indenter->tab_len = *tab_len;
  if (!read_python_rules(config, *indenter)) return std::nullopt;
  return indenter;
}

// The mapping from `core_indent_config()`, or None (also when the object has
// no usable `core_indent_config`); null with an exception set when the call
// or the lookup failed in a way that ends the build.
PyRef indent_config_of(PyObject* postlex) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(postlex, "core_indent_config"));
  if (!method) {
    // A failed lookup means "no indenter"; only interruptions and exits pass.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
    PyErr_Clear();
    return PyRef::borrow(Py_None);
  }
  if (!PyCallable_Check(method.get())) return PyRef::borrow(Py_None);
  // An exception from the call itself is not swallowed, unlike one from the lookup: it ends the
  // build. A returned None passes through and means that there is no indenter.
  return PyRef::steal(PyObject_CallNoArgs(method.get()));
}

std::optional<std::vector<std::string>> always_accept_names(PyObject* postlex) {
  PyRef names = PyRef::steal(PyObject_GetAttrString(postlex, "always_accept"));
  if (!names) return std::nullopt;
  PyRef iterator = PyRef::steal(PyObject_GetIter(names.get()));
  if (!iterator) return std::nullopt;
  std::vector<std::string> out;
  // The loop stops on null, which stands for the end as well as for an error; the check after it
  // tells the two apart and drops a partly read list.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    auto utf8 = str_utf8(item.get());
    if (!utf8) return std::nullopt;
    out.emplace_back(*utf8);
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

}  // namespace

// Picks one of two forms. An object with an indenter configuration becomes a native IndentConfig,
// and its process() is not looked up; any other object is wrapped in a PyPostLex that holds on to
// the Python object. Null with the exception set.
std::optional<WiredPostlex> wire_postlex(PyObject* postlex, bool has_lexer_callbacks) {
  WiredPostlex wired;
  wired.error_slot = std::make_shared<ThreadErrorSlot>();
  PyRef config = indent_config_of(postlex);
  if (!config) return std::nullopt;
  if (config.get() != Py_None) {
    auto indenter = read_indent_config(config.get());
    if (!indenter) return std::nullopt;
    // The names are read before the next line moves the indenter away. On this path `shared` stays
    // empty, which wire_lexer_callbacks takes as the sign that no Python post-lexer exists.
    wired.terminals_to_keep = (*indenter)->always_accept();
    wired.postlex = std::move(*indenter);
    return wired;
  }
  PyRef process = PyRef::steal(PyObject_GetAttrString(postlex, "process"));
  if (!process) {
    // Only a missing attribute is reworded as a TypeError. Another exception, for example one
    // raised by a property, stays as it is.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_SetString(PyExc_TypeError,
                      "postlex= object exposes no `process(stream)` method (expected a tolm PostLex \xe2\x80\x94 a "
                      "class with process() and always_accept)");
    }
    return std::nullopt;
  }
  auto always_accept = always_accept_names(postlex);
  if (!always_accept) return std::nullopt;
  PyRef token_class = lexer_module_attribute("Token");
  if (!token_class) return std::nullopt;
  wired.shared = std::make_shared<PostLexShared>();
  wired.shared->postlex = HeldObject(PyRef::borrow(postlex));
  wired.shared->token_class = HeldObject(std::move(token_class));
  // This has to be a copy, because the next statement moves the list into the post-lexer.
  wired.terminals_to_keep = *always_accept;
  wired.postlex =
      std::make_shared<PyPostLex>(std::move(*always_accept), wired.shared, wired.error_slot, has_lexer_callbacks);
  return wired;
}

// Builds one callback object per dict entry. All of them share the error slot, the terminal cell
// and, with fast tokens off, the token factory. The first bad entry ends the wiring with the
// exception set.
std::optional<WiredLexerCallbacks> wire_lexer_callbacks(PyObject* callbacks, bool fast_tokens,
                                                        const WiredPostlex* postlex) {
  WiredLexerCallbacks wired;
  std::shared_ptr<ThreadErrorSlot> slot;
  // With a Python post-lexer the callbacks park their exceptions in its slot, and
  // `wired.error_slot` stays null. Without a post-lexer, or with a native indenter, they get a
  // slot of their own.
  if (postlex != nullptr && postlex->shared) {
    slot = postlex->error_slot;
  } else {
    wired.error_slot = std::make_shared<ThreadErrorSlot>();
    slot = wired.error_slot;
  }
  wired.record = std::make_shared<LexerCallbackRecord>();
  if (!fast_tokens) {
    PyRef factory = lexer_module_attribute("_default_token_factory");
    if (!factory) return std::nullopt;
    wired.record->token_factory = std::make_shared<HeldObject>(std::move(factory));
  }
  // The cell is still empty here, because the terminal names come from the built instance;
  // set_callback_terminals fills it afterwards for all callbacks at once.
  wired.terminal_cell = std::make_shared<CallbackTerminalCell>();
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next hands out borrowed references and needs a dict whose keys do not change during the
  // loop.
  while (PyDict_Next(callbacks, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      raise_exception(configuration_error("lexer_callbacks keys must be terminal names (str), got " + type_name(key)));
      return std::nullopt;
    }
    auto name = utf8_view(key);
    if (!name) return std::nullopt;
    if (!PyCallable_Check(value)) {
      raise_exception(configuration_error("lexer_callbacks[" + debug_quoted(*name) + "] is not callable (got " +
                                          type_name(value) + ")"));
      return std::nullopt;
    }
    auto callback = std::make_shared<PyLexerCallback>(std::string(*name), PyRef::borrow(value), wired.terminal_cell,
                                                      slot, wired.record->token_factory);
    // The record and the map share each callback: the record keeps dict order for the
    // garbage-collector visit, the map finds a callback by terminal name. The pointer is copied
    // here first, since the next line moves it.
    wired.record->callbacks.push_back(callback);
    wired.callbacks[std::string(*name)] = std::move(callback);
  }
  return wired;
}

// Call this once the instance is built and before a callback has to retype a token or return a
// non-token for an ignored terminal; until then both end in an error.
void set_callback_terminals(CallbackTerminalCell& cell, const TolmInstance& instance) {
  if (!instance.tables || !instance.basic_lexer) throw InternalError("internal: a built instance without its tables");
  CallbackTerminalInfo info;
  info.tables = instance.tables;
  info.ignored = instance.basic_lexer->ignore_flags;
  const std::size_t count = instance.tables->id_to_token.size();
  // Terminals without a flag count as not ignored: 10 names with 8 flags gain two zeros. A longer
  // list is not cut, so there is at least one flag for every terminal name.
  if (info.ignored.size() < count) info.ignored.resize(count, 0);
  cell.set(std::move(info));
}

}  // namespace quenvik::py
