// The LexerConf class: its payload, getters, copies and repr.
#include "python/token/lexer_conf.h"

#include <utility>

#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/native_object.h"
#include "python/runtime/objects/py_ref.h"
#include "python/token/terminal_def.h"

namespace quenvik::py {
namespace {

// Wraps a native PyLexerConf in a Python object that offers its contents for reading.
// new_py_lexer_conf moves a payload into a new object, and the container getters build fresh
// lists, dicts and TerminalDef objects on each read, so changing a result leaves the configuration
// as it was. Native code gets the payload back by calling is_lexer_conf first and lexer_conf_data
// second, since the latter makes no check of its own.
PyLexerConf& data_of(PyObject* self) { return payload_of<PyLexerConf>(self); }

// Serves both __copy__ and __deepcopy__, whose second argument it ignores. new_py_lexer_conf takes
// its payload by value, so passing the lvalue copies it and leaves this object intact.
PyObject* lexer_conf_copy(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] { return new_py_lexer_conf(data_of(self)); });
}

PyObject* get_terminals(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto& terminals = data_of(self).conf.terminals;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(terminals.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < terminals.size(); ++i) {
      PyObject* terminal = make_py_terminal_def(terminals[i]);
      // Returning with part of the list unfilled is fine: its remaining slots are null, and
      // releasing the list skips them.
      if (terminal == nullptr) return nullptr;
      // PyList_SetItem takes over the reference to `terminal`, so it must not be released here.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), terminal);
    }
    return list.release();
  });
}

PyObject* get_ignore(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] { return new_str_list(data_of(self).conf.ignore).release(); });
}

PyObject* get_g_regex_flags(PyObject* self, void*) { return PyLong_FromUnsignedLong(data_of(self).conf.g_regex_flags); }

PyObject* get_terminals_by_name(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const TerminalDef& terminal : data_of(self).conf.terminals) {
      PyRef key = new_str(terminal.name);
      if (!key) return nullptr;
      // PyDict_SetItem, unlike PyList_SetItem, takes references of its own, so key and value stay
      // in PyRefs that drop theirs. Should two terminals have the same name, the later one
      // replaces the earlier.
      PyRef value = PyRef::steal(make_py_terminal_def(terminal));
      if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* lexer_conf_repr(PyObject* self) {
  return PyUnicode_FromFormat("<quenvik.LexerConf: %zu terminals>", data_of(self).conf.terminals.size());
}

PyMethodDef lexer_conf_methods[] = {
    {"__copy__", lexer_conf_copy, METH_NOARGS,
     "__copy__($self, /)\n--\n\nA new LexerConf with the same contents (the lexer callbacks are shared)."},
    {"__deepcopy__", lexer_conf_copy, METH_O,
     "__deepcopy__($self, memo, /)\n--\n\nThe same copy as __copy__; the memo is not used."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only. The type's descriptors point into this table,
// so it must have static lifetime.
PyGetSetDef lexer_conf_getset[] = {
    {"terminals", get_terminals, nullptr, "The compiled terminal definitions, loader order", nullptr},
    {"ignore", get_ignore, nullptr, "`%ignore` terminal names", nullptr},
    {"g_regex_flags", get_g_regex_flags, nullptr, "The global regex-flag bitmask", nullptr},
    {"terminals_by_name", get_terminals_by_name, nullptr, "Name \xe2\x86\x92 terminal def", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot lexer_conf_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(NativeLifecycle<PyLexerConf>::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(lexer_conf_repr)},
    {Py_tp_methods, lexer_conf_methods},
    {Py_tp_getset, lexer_conf_getset},
};

}  // namespace

PyObject* new_py_lexer_conf(PyLexerConf data) {
  return new_native_object<PyLexerConf>(native_class(NativeClass::LexerConf), std::move(data));
}

bool is_lexer_conf(PyObject* object) {
  PyTypeObject* type = native_class(NativeClass::LexerConf);
  // If the class cannot be obtained, the answer is a plain false and the exception is cleared, so
  // callers need no error check.
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  // The exact type is required; an instance of a subclass would not match.
  return Py_TYPE(object) == type;
}

const PyLexerConf& lexer_conf_data(PyObject* conf) { return data_of(conf); }

const ClassDefinition& lexer_conf_class() {
  static const ClassDefinition definition{
      "quenvik._native.LexerConf",
      nullptr,
      "Opaque compiled lexer conf (terminals, `%ignore`, flags) a custom lexer class is instantiated with.",
      native_object_size<PyLexerConf>(),
      NativeLifecycle<PyLexerConf>::kFlags,
      false,
      lexer_conf_slots,
  };
  return definition;
}

}  // namespace quenvik::py
