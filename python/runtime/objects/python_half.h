// The classes and functions of the package's Python half that native code
// calls: `quenvik.lexer`'s Token, _default_token_factory, LexerState and
// Terminal. They are imported when first needed (the Python half imports the
// native module, so the native module cannot import it at load time).
#pragma once

#include <Python.h>

#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {

// `quenvik.lexer.<name>`; null with the exception of the import or the
// attribute read set. Needs the interpreter lock.
inline PyRef lexer_module_attribute(const char* name) {
  PyRef module = PyRef::steal(PyImport_ImportModule("quenvik.lexer"));
  if (!module) return {};
  return PyRef::steal(PyObject_GetAttrString(module.get(), name));
}

}  // namespace quenvik::py
