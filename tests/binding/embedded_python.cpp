// Starts the embedded interpreter for a binding test executable, with the
// module initialised in it, and runs Python snippets for the tests.
#include "embedded_python.h"

#include <gtest/gtest.h>

// The entry point of the module whose objects the test links (module.cpp).
PyMODINIT_FUNC PyInit__native(void);

namespace quenvik::testing {
namespace {

PyRef globals_for(const Bindings& bindings) {
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyDict_SetItemString(globals.get(), "__builtins__", builtins.get());
  for (const auto& [name, object] : bindings) PyDict_SetItemString(globals.get(), name.c_str(), object);
  return globals;
}

void fail_with_python_error(const std::string& code) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef text = PyRef::steal(value != nullptr ? PyObject_Repr(value) : nullptr);
  const char* message = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : "?";
  ADD_FAILURE() << "Python raised " << (message ? message : "?") << "\nin:\n" << code;
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Clear();
}

class PythonEnvironment : public ::testing::Environment {
 public:
  // The module's initialiser makes the native classes, as an import would.
  void SetUp() override {
    Py_Initialize();
    PyRef module = PyRef::steal(PyInit__native());
    if (!module) fail_with_python_error("PyInit__native()");
  }
  // The interpreter is left running: objects that the binding keeps for the
  // process (class objects, tags) must never outlive it.
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

PyRef evaluate(const std::string& code, const Bindings& bindings, int mode) {
  PyRef globals = globals_for(bindings);
  PyRef compiled = PyRef::steal(Py_CompileString(code.c_str(), "<test>", mode));
  PyRef result;
  if (compiled) result = PyRef::steal(PyEval_EvalCode(compiled.get(), globals.get(), globals.get()));
  if (!result) {
    fail_with_python_error(code);
    return {};
  }
  return mode == Py_eval_input ? std::move(result) : std::move(globals);
}

}  // namespace

PyRef run_python(const std::string& code, const Bindings& bindings) { return evaluate(code, bindings, Py_file_input); }

PyRef eval_python(const std::string& expression, const Bindings& bindings) {
  return evaluate(expression, bindings, Py_eval_input);
}

}  // namespace quenvik::testing
