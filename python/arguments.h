// Argument binding for methods and constructors, and the messages of failed
// conversions. CPython's own parsers word their errors differently from the
// binding's interface ("argument '{}': {}"), so parameters are bound here:
// positional-or-keyword, in the order of the signature, from either the
// vectorcall form (METH_FASTCALL | METH_KEYWORDS) or a tuple and a dict
// (tp_new).
#pragma once

#include <Python.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quenvik::py {

struct Signature {
  const char* function;  // as shown in binding errors: "update", "FastToken"
  std::initializer_list<const char*> parameters;
  std::size_t required;  // the first `required` parameters must be given
};

// Fills `out` (one slot per parameter, borrowed, null when not given).
// False with TypeError set on a binding error.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out);
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// The name of an object's type: its `__name__` ("int"), or its qualified
// name. Never fails (gives "?" when the name cannot be read).
std::string type_name(PyObject* object);
std::string type_qualified_name(PyObject* object);

// Sets TypeError "'{}' object cannot be converted to '{}'" with the object's
// qualified type name and `expected` (as Python names it: "str", "int", ...).
void raise_conversion_error(PyObject* object, std::string_view expected);

// Rewrites the TypeError in flight as TypeError "argument '{}': {}" with the
// parameter's name and the original message; other exceptions pass
// unchanged. Always gives null.
PyObject* reraise_as_argument_error(std::string_view parameter);

}  // namespace quenvik::py
