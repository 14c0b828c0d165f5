// Test support for the binding's native helpers: an interpreter embedded in
// the test executable (started once, before the first test, with the module
// initialised in it as an import would, and held by the main thread), and
// small helpers that run Python snippets against objects the test made, so
// that checks read as Python.
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "python/runtime/objects/py_ref.h"

namespace quenvik::testing {

using py::PyRef;

// Names bound for a snippet; the objects are borrowed.
using Bindings = std::vector<std::pair<std::string, PyObject*>>;

// Runs `code` (statements) with `bindings` as its globals; an exception
// fails the current test with its text. Gives the globals afterwards.
PyRef run_python(const std::string& code, const Bindings& bindings = {});

// The value of a Python expression (null after an exception, which fails
// the current test).
PyRef eval_python(const std::string& expression, const Bindings& bindings = {});

}  // namespace quenvik::testing
