// The extension module quenvik._native: its entry point and the module body
// that adds the constants, functions, classes and tag sentinels in their
// fixed order (each name also appended to `__all__`). This is the one file
// that knows every class: it makes their type objects from the definitions in
// their files and leaves them with the class registry.
//
// The module is made once per process (single-phase initialisation) and kept
// for good: a re-import after it was dropped from sys.modules gives the same
// object, and an interpreter initialized again after Py_FinalizeEx is
// refused with ImportError. It loads in the main interpreter only and
// refuses every other, whichever imports first: its process-wide state
// (class objects, tags, the error builder) belongs to one interpreter, and
// the interpreter lock is taken through CPython's PyGILState calls, which
// serve the main interpreter alone (in a sub-interpreter they hang, or take
// the lock of the wrong interpreter). Nothing of the Python half is imported here; the
// Python half imports this module.
//
// The module leaves a mark in the dict of the interpreter that made it
// (PyInterpreterState_GetDict: a dict CPython keeps for each interpreter,
// releases at the end of its finalization and makes afresh for a new one),
// so a later PyInit that finds no mark in the current interpreter's dict
// serves another interpreter. That needs no registration that can fail
// (CPython's Py_AtExit table has 32 places, which an embedding program may
// have filled), no hook that must have run, and no look at anything of the
// finalized interpreter.
#include <Python.h>

#include <cstdint>

#include "python/interactive/interactive_parser.h"
#include "python/lexing/custom_lexer.h"
#include "python/lexing/postlex.h"
#include "python/lexing/raw_lexer.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/objects/class_registry.h"
#include "python/runtime/objects/interpreter_exit.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/objects/tags.h"
#include "python/runtime/threads/main_thread.h"
#include "python/token/fast_token.h"
#include "python/token/lexer_conf.h"
#include "python/token/str_forwarders.h"
#include "python/token/terminal_def.h"
#include "python/tolm/grammar_tooling.h"
#include "python/tolm/tolm.h"
#include "python/tree/parse_tree.h"
#include "python/tree/slot_publish.h"
#include "python/tree/tree_cursors.h"

namespace quenvik::py {
namespace {

constexpr long kSaveFormatVersion = 1;
// The position value that names the root of a parse tree: the largest
// unsigned 32-bit value.
constexpr unsigned long kCursorRoot = 4294967295ul;

// The module, kept for the life of the process.
PyObject* module_cell = nullptr;

// The key of the mark in the interpreter's dict.
constexpr const char* kLoaderMark = "quenvik._native made here";

PyMethodDef register_error_builder_def = {"register_error_builder", method_function(register_error_builder),
                                          METH_FASTCALL | METH_KEYWORDS, kRegisterErrorBuilderDoc};

// Not listed in __all__: a helper of the Python half's trees.
PyMethodDef publish_def = {"_publish", method_function(publish_slot), METH_FASTCALL, kPublishDoc};

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Appends `name` to __all__ and sets the attribute; takes over `value`.
int add(PyObject* module, const char* name, PyRef value) {
  if (!value) return -1;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ of quenvik._native is not a list");
    return -1;
  }
  PyRef name_str = PyRef::steal(PyUnicode_FromString(name));
  if (!name_str || PyList_Append(all.get(), name_str.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value.get());
}

int add_function(PyObject* module, PyMethodDef* definition) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  return add(module, definition->ml_name, PyRef::steal(PyCFunction_NewEx(definition, nullptr, module_name.get())));
}

// Creates the class from its definition and adds it.
int add_class(PyObject* module, const char* name, NativeClass which, const ClassDefinition& definition) {
  return add(module, name, PyRef::borrow(reinterpret_cast<PyObject*>(create_native_class(which, definition))));
}

int fill_module(PyObject* module) {
  learn_interpreter_answers();
  if (add(module, "SAVE_FORMAT_VERSION", PyRef::steal(PyLong_FromLong(kSaveFormatVersion))) < 0) return -1;
  if (add_function(module, &register_error_builder_def) < 0) return -1;
  if (add_function(module, &find_grammar_errors_def) < 0) return -1;
  if (add_function(module, &list_grammar_imports_def) < 0) return -1;
  if (add_class(module, "Tolm", NativeClass::Tolm, tolm_class()) < 0) return -1;
  if (add_class(module, "InteractiveParser", NativeClass::InteractiveParser, interactive_parser_class()) < 0) return -1;
  if (add_class(module, "ParseTree", NativeClass::ParseTree, parse_tree_class()) < 0) return -1;
  if (add_class(module, "CursorSubtrees", NativeClass::CursorSubtrees, cursor_subtrees_class()) < 0) return -1;
  if (add_class(module, "CursorTopdown", NativeClass::CursorTopdown, cursor_topdown_class()) < 0) return -1;
  if (add_class(module, "CursorPostorder", NativeClass::CursorPostorder, cursor_postorder_class()) < 0) return -1;
  if (add_class(module, "CursorLeaves", NativeClass::CursorLeaves, cursor_leaves_class()) < 0) return -1;
  if (add(module, "CURSOR_ROOT", PyRef::steal(PyLong_FromUnsignedLong(kCursorRoot))) < 0) return -1;
  if (add_class(module, "FastToken", NativeClass::FastToken, fast_token_class()) < 0) return -1;
  if (install_str_forwarders(native_class(NativeClass::FastToken)) < 0) return -1;
  if (add_class(module, "TerminalDef", NativeClass::TerminalDef, terminal_def_class()) < 0) return -1;
  if (add_class(module, "LexerConf", NativeClass::LexerConf, lexer_conf_class()) < 0) return -1;
  if (add_class(module, "RawBasicLexer", NativeClass::RawBasicLexer, raw_basic_lexer_class()) < 0) return -1;
  if (add_class(module, "RawLexCursor", NativeClass::RawLexCursor, raw_lex_cursor_class()) < 0) return -1;
  if (add_class(module, "ParserStateProxy", NativeClass::ParserStateProxy, parser_state_proxy_class()) < 0) return -1;
  if (add(module, "_TREE_TAG", tree_tag()) < 0) return -1;
  if (add(module, "_TOKEN_TAG", token_tag()) < 0) return -1;
  if (add(module, "_ETREE_TAG", etree_tag()) < 0) return -1;
  {
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    PyRef publish = PyRef::steal(PyCFunction_NewEx(&publish_def, nullptr, module_name.get()));
    if (!publish || PyObject_SetAttrString(module, publish_def.ml_name, publish.get()) < 0) return -1;
  }
  if (learn_main_thread() < 0) return -1;
  // Made here too, though not added: the registry only keeps what the
  // module makes.
  if (create_native_class(NativeClass::PyUpstream, py_upstream_class()) == nullptr) return -1;
  return 0;
}

PyObject* init_module() {
  PyInterpreterState* const interpreter = PyInterpreterState_Get();
  // CPython gives the main interpreter the id 0.
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1) return nullptr;
  if (id != 0) {
    PyErr_SetString(PyExc_ImportError,
                    "quenvik._native runs in the main interpreter only: it cannot be imported in a "
                    "sub-interpreter; run the application in the main interpreter");
    return nullptr;
  }
  // Null without an exception when the dict cannot be made.
  PyObject* dict = PyInterpreterState_GetDict(interpreter);
  if (dict == nullptr) return PyErr_NoMemory();
  PyRef mark = PyRef::steal(PyUnicode_FromString(kLoaderMark));
  if (!mark) return nullptr;
  if (module_cell != nullptr) {
    const int made_here = PyDict_Contains(dict, mark.get());
    if (made_here < 0) return nullptr;
    if (made_here) return Py_NewRef(module_cell);
    // The module's classes and state belong to the interpreter that was
    // finalized; a new one cannot be served by them.
    PyErr_SetString(PyExc_ImportError,
                    "quenvik._native cannot be loaded again in the same process after Py_FinalizeEx: the "
                    "interpreter that loaded it first was finalized; start a new process instead");
    return nullptr;
  }
  PyRef module = PyRef::steal(PyModule_Create2(&native_module, PYTHON_ABI_VERSION));
  if (!module || fill_module(module.get()) < 0) return nullptr;
  if (PyDict_SetItem(dict, mark.get(), Py_True) < 0) return nullptr;
  module_cell = module.new_ref();
  return module.release();
}

}  // namespace
}  // namespace quenvik::py

PyMODINIT_FUNC PyInit__native(void) {
  return quenvik::py::guarded<PyObject*>(nullptr, [] { return quenvik::py::init_module(); });
}
