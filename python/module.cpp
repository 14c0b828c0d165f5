// The extension module quenvik._native: its entry point and the module body
// that adds the constants, functions, classes and tag sentinels in their
// fixed order (each name also appended to `__all__`).
//
// The module is made once per process (single-phase initialisation) and kept
// for good: a re-import after it was dropped from sys.modules gives the same
// object. It refuses to load into a second interpreter, because its
// process-wide state (class objects, tags, the error builder) belongs to the
// first. Nothing of the Python half is imported here; the Python half imports
// this module.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "python/runtime/boundary.h"
#include "python/runtime/class_registry.h"
#include "python/runtime/errors.h"
#include "python/runtime/py_ref.h"
#include "python/runtime/tags.h"
#include "python/token/str_forwarders.h"
#include "python/tolm/grammar_tooling.h"

namespace quenvik::py {
namespace {

constexpr long kSaveFormatVersion = 1;
// The position value that names the root of a parse tree: the largest
// unsigned 32-bit value.
constexpr unsigned long kCursorRoot = 4294967295ul;

std::atomic<std::int64_t> initialised_interpreter{-1};
// The module, kept for the life of the process.
PyObject* module_cell = nullptr;

PyMethodDef register_error_builder_def = {"register_error_builder", method_function(register_error_builder),
                                          METH_FASTCALL | METH_KEYWORDS, kRegisterErrorBuilderDoc};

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

int add_class(PyObject* module, const char* name, NativeClass which) {
  return add(module, name, PyRef::borrow(reinterpret_cast<PyObject*>(native_class(which))));
}

int fill_module(PyObject* module) {
  if (add(module, "SAVE_FORMAT_VERSION", PyRef::steal(PyLong_FromLong(kSaveFormatVersion))) < 0) return -1;
  if (add_function(module, &register_error_builder_def) < 0) return -1;
  if (add_function(module, &find_grammar_errors_def) < 0) return -1;
  if (add_function(module, &list_grammar_imports_def) < 0) return -1;
  if (add_class(module, "Tolm", NativeClass::Tolm) < 0) return -1;
  if (add_class(module, "InteractiveParser", NativeClass::InteractiveParser) < 0) return -1;
  if (add_class(module, "ParseTree", NativeClass::ParseTree) < 0) return -1;
  if (add_class(module, "CursorSubtrees", NativeClass::CursorSubtrees) < 0) return -1;
  if (add_class(module, "CursorTopdown", NativeClass::CursorTopdown) < 0) return -1;
  if (add_class(module, "CursorPostorder", NativeClass::CursorPostorder) < 0) return -1;
  if (add_class(module, "CursorLeaves", NativeClass::CursorLeaves) < 0) return -1;
  if (add(module, "CURSOR_ROOT", PyRef::steal(PyLong_FromUnsignedLong(kCursorRoot))) < 0) return -1;
  if (add_class(module, "FastToken", NativeClass::FastToken) < 0) return -1;
  if (install_str_forwarders(native_class(NativeClass::FastToken)) < 0) return -1;
  if (add_class(module, "TerminalDef", NativeClass::TerminalDef) < 0) return -1;
  if (add_class(module, "LexerConf", NativeClass::LexerConf) < 0) return -1;
  if (add_class(module, "RawBasicLexer", NativeClass::RawBasicLexer) < 0) return -1;
  if (add_class(module, "RawLexCursor", NativeClass::RawLexCursor) < 0) return -1;
  if (add_class(module, "ParserStateProxy", NativeClass::ParserStateProxy) < 0) return -1;
  if (add(module, "_TREE_TAG", tree_tag()) < 0) return -1;
  if (add(module, "_TOKEN_TAG", token_tag()) < 0) return -1;
  if (add(module, "_ETREE_TAG", etree_tag()) < 0) return -1;
  return 0;
}

PyObject* init_module() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) return nullptr;
  std::int64_t expected = -1;
  if (!initialised_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "quenvik._native does not support sub-interpreters: it is already loaded in another "
                    "interpreter of this process");
    return nullptr;
  }
  if (module_cell != nullptr) return Py_NewRef(module_cell);
  PyRef module = PyRef::steal(PyModule_Create2(&native_module, PYTHON_ABI_VERSION));
  if (!module || fill_module(module.get()) < 0) return nullptr;
  module_cell = module.new_ref();
  return module.release();
}

}  // namespace
}  // namespace quenvik::py

PyMODINIT_FUNC PyInit__native(void) {
  return quenvik::py::guarded<PyObject*>(nullptr, [] { return quenvik::py::init_module(); });
}
