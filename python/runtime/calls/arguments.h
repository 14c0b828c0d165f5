// Argument binding for methods and constructors, and the messages of failed
// conversions. CPython's own parsers word their errors differently from the
// binding's interface ("argument '{}': {}"), so parameters are bound here:
// positional-or-keyword, in the order of the signature, from either the
// vectorcall form (METH_FASTCALL | METH_KEYWORDS) or a tuple and a dict
// (tp_new).
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "python/runtime/objects/py_ref.h"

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

// Binds a signature of one parameter followed by **kwargs, from a tuple and a
// dict: the parameter by position or by name into `value` (borrowed), every
// other keyword into `rest` (a new dict; null when none was given). False
// with TypeError set on a binding error.
bool bind_one_with_kwargs(const char* function, const char* parameter, PyObject* args, PyObject* kwargs,
                          PyObject*& value, PyRef& rest);

// A str as UTF-8 (valid while the str lives); nullopt with the conversion
// TypeError for another type, or the encoding error.
std::optional<std::string_view> str_utf8(PyObject* value);

// A str argument as UTF-8 (valid while the str lives); nullopt with TypeError
// "argument '{}': ..." for another type, or the encoding error.
std::optional<std::string_view> str_argument(PyObject* value, std::string_view parameter);

// An int argument from `low` to `high` (objects with __index__ included);
// nullopt with TypeError or OverflowError naming the parameter.
std::optional<long long> ranged_int_argument(PyObject* value, std::string_view parameter, long long low,
                                             long long high);

// An int argument from 0 to 4294967295 (objects with __index__ included);
// nullopt with TypeError or OverflowError naming the parameter.
std::optional<std::uint32_t> u32_argument(PyObject* value, std::string_view parameter);

// An int argument from -2**63 to 2**63-1 (objects with __index__ included);
// nullopt with TypeError or OverflowError naming the parameter.
std::optional<std::int64_t> i64_argument(PyObject* value, std::string_view parameter);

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
