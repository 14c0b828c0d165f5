// Creating and caching the type objects of the module's classes.
#include "python/runtime/objects/class_registry.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {
namespace {

// Builds each native class's heap type from its definition at most once and keeps it in a
// process-wide table indexed by NativeClass. create_native_class fills a cell through
// create_class, and native_class only reads it, so creation has to come first. Both go through
// type_cell, which checks the index. The table has no lock of its own: callers hold the
// interpreter lock.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  return refuse_construction_of(type, PyExc_TypeError, "No constructor defined for %U");
}

// Owned by the process; never released.
std::array<PyTypeObject*, kNativeClassCount> types{};

// The type's cell; null with SystemError for a value outside the enumeration.
PyTypeObject** type_cell(NativeClass which) {
  const auto index = static_cast<std::size_t>(which);
  // PyUpstream, the last enumerator, is 13, so 14 is the first index refused.
  if (index >= types.size()) {
    PyErr_SetString(PyExc_SystemError, "internal: unknown native class");
    return nullptr;
  }
  return &types[index];
}

std::string class_doc(const ClassDefinition& def) {
  if (def.text_signature == nullptr) return def.doc;
  // For "quenvik._native.Tolm" the last dot leaves "Tolm", the name that must precede the
  // signature for CPython to split it off the docstring.
  const char* dot = std::strrchr(def.dotted_name, '.');
  const char* name = dot != nullptr ? dot + 1 : def.dotted_name;
  return std::string(name) + def.text_signature + "\n--\n\n" + def.doc;
}

PyTypeObject* create_class(const ClassDefinition& def) {
  const std::string doc = class_doc(def);
  std::vector<PyType_Slot> slots(def.slots.begin(), def.slots.end());
  // The slot borrows the local string, which must stay alive until PyType_FromSpec has copied it.
  slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  if (!def.has_constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(refuse_construction)});
  slots.push_back({0, nullptr});
  PyType_Spec spec{def.dotted_name, def.basic_size, 0, Py_TPFLAGS_DEFAULT | def.flags, slots.data()};
  PyRef type = PyRef::steal(PyType_FromSpec(&spec));
  if (!type) return nullptr;
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  // When finish fails, the PyRef drops the new type and the caller's cell stays null, so a later
  // create_native_class tries again.
  if (def.finish != nullptr && def.finish(type_object) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace

PyObject* refuse_construction_of(PyTypeObject* type, PyObject* exception, const char* format) {
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (name) PyErr_Format(exception, format, name.get());
  return nullptr;
}

PyTypeObject* create_native_class(NativeClass which, const ClassDefinition& definition) {
  PyTypeObject** cell = type_cell(which);
  if (cell == nullptr) return nullptr;
  if (*cell == nullptr) *cell = create_class(definition);
  return *cell;
}

PyTypeObject* native_class(NativeClass which) {
  PyTypeObject** cell = type_cell(which);
  if (cell == nullptr) return nullptr;
  if (*cell == nullptr) PyErr_SetString(PyExc_SystemError, "internal: native class used before the module made it");
  return *cell;
}

}  // namespace quenvik::py
