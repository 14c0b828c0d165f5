// Binding call arguments to parameters, and the conversion messages.
#include "python/runtime/calls/arguments.h"

#include <limits>
#include <string>
#include <vector>

#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {
namespace {

// Returned by value, so callers use c_str() only inside the PyErr_Format call that builds it.
std::string function_label(const Signature& signature) { return std::string(signature.function) + "()"; }

// The index of the parameter called `name`, or -1.
Py_ssize_t parameter_index(const Signature& signature, PyObject* name) {
  Py_ssize_t i = 0;
  for (const char* parameter : signature.parameters) {
    // A key that is not a str matches nothing and ends as -1, so bind_keyword reports it as an
    // invalid keyword.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, parameter) == 0) return i;
    ++i;
  }
  return -1;
}

// Checks the count and empties the slots; each bind_arguments overload then copies the positionals
// itself, because the two call forms store them differently.
bool bind_positional(const Signature& signature, Py_ssize_t nargs, std::span<PyObject*> out) {
  const auto count = static_cast<Py_ssize_t>(signature.parameters.size());
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s takes at most %zd argument%s (%zd given)", function_label(signature).c_str(),
                 count, count == 1 ? "" : "s", nargs);
    return false;
  }
  // Null means "not given" to bind_keyword and check_required, so a stale pointer here would read
  // as a given argument.
  for (auto& slot : out) slot = nullptr;
  return true;
}

bool bind_keyword(const Signature& signature, PyObject* name, PyObject* value, std::span<PyObject*> out) {
  const Py_ssize_t index = parameter_index(signature, name);
  if (index < 0) {
    PyErr_Format(PyExc_TypeError, "%R is an invalid keyword argument for %s", name, function_label(signature).c_str());
    return false;
  }
  // Slots filled from the positionals are already non-null here, so f(1, a=2) with `a` first is
  // refused, naming position 1 (index 0 + 1).
  if (out[static_cast<std::size_t>(index)] != nullptr) {
    PyErr_Format(PyExc_TypeError, "argument for %s given by name (%R) and position (%zd)",
                 function_label(signature).c_str(), name, index + 1);
    return false;
  }
  out[static_cast<std::size_t>(index)] = value;
  return true;
}

bool check_required(const Signature& signature, std::span<PyObject*> out) {
  std::size_t i = 0;
  for (const char* parameter : signature.parameters) {
    // Only the first `required` slots are checked; later ones may stay null, and the caller
    // supplies their defaults.
    if (i < signature.required && out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s missing required argument '%s' (pos %zu)", function_label(signature).c_str(),
                   parameter, i + 1);
      return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out) {
  if (!bind_positional(signature, nargs, out)) return false;
  // bind_positional has ensured nargs is at most the parameter count, so with one slot per
  // parameter these writes stay in range.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // In the vectorcall form keyword values follow the positionals in `args`: for f(1, b=2),
      // nargs is 1, kwnames is ("b",) and its value is args[1].
      if (!bind_keyword(signature, PyTuple_GetItem(kwnames, i), args[nargs + i], out)) return false;
    }
  }
  return check_required(signature, out);
}

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
  if (!bind_positional(signature, nargs, out)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next gives borrowed references, so the slots stay valid only while the caller's tuple
    // and dict hold the values.
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (!bind_keyword(signature, name, value, out)) return false;
    }
  }
  return check_required(signature, out);
}

bool bind_one_with_kwargs(const char* function, const char* parameter, PyObject* args, PyObject* kwargs,
                          PyObject*& value, PyRef& rest) {
  const std::string label = std::string(function) + "()";
  const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "%s takes at most 1 positional argument (%zd given)", label.c_str(), nargs);
    return false;
  }
  value = nargs == 1 ? PyTuple_GetItem(args, 0) : nullptr;
  rest = {};
  if (kwargs != nullptr) {
    // A copy, because the parameter is removed from it below and the caller's dict must stay
    // unchanged. When the parameter is the only keyword, `rest` ends as an empty dict, not null.
    rest = PyRef::steal(PyDict_Copy(kwargs));
    if (!rest) return false;
    PyObject* named = PyDict_GetItemString(rest.get(), parameter);
    if (named != nullptr) {
      if (value != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument for %s given by name ('%s') and position (1)", label.c_str(),
                     parameter);
        return false;
      }
      // The dict copy keeps the value alive as long as the caller's dict does.
      value = PyDict_GetItemString(kwargs, parameter);
      if (PyDict_DelItemString(rest.get(), parameter) < 0) return false;
    }
  }
  // Reached with null when the parameter came neither by position nor by name.
  if (value == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s missing required argument '%s' (pos 1)", label.c_str(), parameter);
    return false;
  }
  return true;
}

std::optional<std::string_view> str_utf8(PyObject* value) {
  if (!PyUnicode_Check(value)) {
    raise_conversion_error(value, "str");
    return std::nullopt;
  }
  return utf8_view(value);
}

std::optional<std::string_view> str_argument(PyObject* value, std::string_view parameter) {
  auto utf8 = str_utf8(value);
  // Only a TypeError gains the argument prefix; an encoding error is a ValueError and passes
  // through as it is.
  if (!utf8) reraise_as_argument_error(parameter);
  return utf8;
}

std::optional<long long> ranged_int_argument(PyObject* value, std::string_view parameter, long long low,
                                             long long high) {
  // Takes ints and objects with __index__; a float or a str fails with TypeError, which then gets
  // the parameter's name.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    reraise_as_argument_error(parameter);
    return std::nullopt;
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a valid value, so only a pending exception marks a failure.
  if (number == -1 && PyErr_Occurred()) return std::nullopt;
  // On overflow the number is -1 with no exception set, so the flag must be tested too: with the
  // full 64-bit range, 2**63 would otherwise be accepted as -1.
  if (overflow != 0 || number < low || number > high) {
    const std::string message =
        "argument '" + std::string(parameter) + "': out of range integral type conversion attempted";
    PyErr_SetString(PyExc_OverflowError, message.c_str());
    return std::nullopt;
  }
  return number;
}

std::optional<std::uint32_t> u32_argument(PyObject* value, std::string_view parameter) {
  // The bounds make the cast below lossless: 4294967295 passes, while 4294967296 and -1 raise
  // OverflowError.
  auto number = ranged_int_argument(value, parameter, 0, 0xFFFFFFFFll);
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::optional<std::int64_t> i64_argument(PyObject* value, std::string_view parameter) {
  // These bounds exclude no long long, so only the overflow flag can refuse a value here.
  auto number = ranged_int_argument(value, parameter, std::numeric_limits<long long>::min(),
                                    std::numeric_limits<long long>::max());
  if (!number) return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

namespace {

// Copies the text, since `text` drops its reference on return. Any failure is cleared and replaced
// by the fallback, so the callers can build error messages without checking for one.
std::string utf8_or(PyRef text, const char* fallback) {
  if (text) {
    if (auto utf8 = utf8_view(text.get())) return std::string(*utf8);
  }
  PyErr_Clear();
  return fallback;
}

}  // namespace

std::string type_name(PyObject* object) { return utf8_or(PyRef::steal(PyType_GetName(Py_TYPE(object))), "?"); }

std::string type_qualified_name(PyObject* object) {
  return utf8_or(PyRef::steal(PyType_GetQualName(Py_TYPE(object))), "?");
}

void raise_conversion_error(PyObject* object, std::string_view expected) {
  const std::string message =
      "'" + type_qualified_name(object) + "' object cannot be converted to '" + std::string(expected) + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

PyObject* reraise_as_argument_error(std::string_view parameter) {
  // Needs an exception to be set already.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
  PyRef original = fetch_exception();
  PyRef text = PyRef::steal(PyObject_Str(original.get()));
  // If str() of the original fails, the exception it raised is the one left set.
  if (!text) return nullptr;
  const std::string prefix = "argument '" + std::string(parameter) + "': ";
  // For example, 5 passed to str_argument as `name` gives "argument 'name': 'int' object cannot be
  // converted to 'str'".
  PyErr_Format(PyExc_TypeError, "%s%U", prefix.c_str(), text.get());
  return nullptr;
}

}  // namespace quenvik::py
