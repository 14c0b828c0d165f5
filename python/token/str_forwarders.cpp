// The forwarder table and its installation. Forwarders are vectorcall
// methods (METH_FASTCALL | METH_KEYWORDS); each row has its own function,
// made from the row's index, so that it knows which str method to fetch. The
// str method is fetched from `str` on first use and cached for the process.
#include "python/token/str_forwarders.h"

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "python/runtime/calls/boundary.h"
#include "python/runtime/objects/class_registry.h"
#include "python/runtime/objects/once_cell.h"
#include "python/token/fast_token_data.h"

namespace quenvik::py {
namespace {

// Every public method of str but maketrans, sorted by name.
constexpr std::array<std::string_view, 46> kForwardedNames = {
    "capitalize",   "casefold",     "center",       "count",      "encode",     "endswith",    "expandtabs",
    "find",         "format",       "format_map",   "index",      "isalnum",    "isalpha",     "isascii",
    "isdecimal",    "isdigit",      "isidentifier", "islower",    "isnumeric",  "isprintable", "isspace",
    "istitle",      "isupper",      "join",         "ljust",      "lower",      "lstrip",      "partition",
    "removeprefix", "removesuffix", "replace",      "rfind",      "rindex",     "rjust",       "rpartition",
    "rsplit",       "rstrip",       "split",        "splitlines", "startswith", "strip",       "swapcase",
    "title",        "translate",    "upper",        "zfill",
};

// The cached unbound str methods; the process owns them.
std::array<OnceCell, kForwardedNames.size()>& method_cells() {
  static auto* cells = new std::array<OnceCell, kForwardedNames.size()>;
  return *cells;
}

PyObject* str_method(std::size_t row) {
  OnceCell& cell = method_cells()[row];
  if (PyObject* method = cell.get()) return method;
  const std::string name(kForwardedNames[row]);
  return cell.fill(PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), name.c_str())));
}

PyObject* forward(std::size_t row, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    PyObject* text = token_text_str(fast_token_data(self));
    if (text == nullptr) return nullptr;
    PyObject* method = str_method(row);
    if (method == nullptr) return nullptr;
    PyRef positional = PyRef::steal(PyTuple_New(nargs + 1));
    if (!positional) return nullptr;
    Py_INCREF(text);
    PyTuple_SetItem(positional.get(), 0, text);
    for (Py_ssize_t i = 0; i < nargs; ++i) {
      Py_INCREF(args[i]);
      PyTuple_SetItem(positional.get(), i + 1, args[i]);
    }
    PyRef keywords;
    if (kwnames != nullptr && PyTuple_Size(kwnames) > 0) {
      keywords = PyRef::steal(PyDict_New());
      if (!keywords) return nullptr;
      for (Py_ssize_t i = 0; i < PyTuple_Size(kwnames); ++i) {
        if (PyDict_SetItem(keywords.get(), PyTuple_GetItem(kwnames, i), args[nargs + i]) < 0) return nullptr;
      }
    }
    return PyObject_Call(method, positional.get(), keywords.get());
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  } catch (...) {
    const std::string message = "panic in FastToken." + std::string(kForwardedNames[row]) + " forwarder";
    PyErr_SetString(PyExc_SystemError, message.c_str());
    return nullptr;
  }
}

template <std::size_t Row>
PyObject* forwarder(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return forward(Row, self, args, nargs, kwnames);
}

// The method definitions live for the process: descriptors point at them.
template <std::size_t... Rows>
std::array<PyMethodDef, sizeof...(Rows)> make_definitions(std::index_sequence<Rows...>) {
  return {PyMethodDef{kForwardedNames[Rows].data(), method_function(forwarder<Rows>), METH_FASTCALL | METH_KEYWORDS,
                      nullptr}...};
}

}  // namespace

int install_str_forwarders(PyTypeObject* fast_token) {
  // The names are literals, so each data() is NUL-terminated.
  static auto* definitions =
      new std::array<PyMethodDef, kForwardedNames.size()>(make_definitions(std::make_index_sequence<46>{}));
  auto* type = reinterpret_cast<PyObject*>(fast_token);
  for (PyMethodDef& definition : *definitions) {
    PyRef descriptor = PyRef::steal(PyDescr_NewMethod(fast_token, &definition));
    if (!descriptor || PyObject_SetAttrString(type, definition.ml_name, descriptor.get()) < 0) return -1;
  }
  PyRef maketrans = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "maketrans"));
  if (!maketrans) return -1;
  return PyObject_SetAttrString(type, "maketrans", maketrans.get());
}

}  // namespace quenvik::py
