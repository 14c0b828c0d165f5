// The registry of the module's classes. Each class is described once by its
// file (a ClassDefinition: dotted name, text signature, docstring, layout,
// slots); the module initialiser (module.cpp), which knows every class,
// creates the type objects from the definitions, and the registry keeps them
// for the life of the process. Everything that needs a class's type (the
// token factory, isinstance tests, the makers of objects) asks here by the
// class's NativeClass, so no file below the module needs to know the class
// files.
//
// Conventions that every class shares, applied by the registry: the type
// name is dotted ("quenvik._native.Tolm"; a bare name makes CPython warn at
// import and leaves `__module__` unset), so `__name__` is the bare class
// name; a text signature goes into the doc as "{name}{signature}\n--\n\n{doc}",
// which Python shows as `__text_signature__` and a `__doc__` without it; a
// class without a constructor refuses `Class()` with TypeError "No
// constructor defined for {}"; no class is subclassable or has an instance
// dict or weak references.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace quenvik::py {

enum class NativeClass : std::uint8_t {
  Tolm,
  InteractiveParser,
  ParseTree,
  CursorSubtrees,
  CursorTopdown,
  CursorPostorder,
  CursorLeaves,
  FastToken,
  TerminalDef,
  LexerConf,
  RawBasicLexer,
  RawLexCursor,
  ParserStateProxy,
  // Not added to the module: the iterator a Python post-lexer reads.
  PyUpstream,
};
inline constexpr std::size_t kNativeClassCount = 14;

struct ClassDefinition {
  const char* dotted_name;     // static: CPython 3.11 keeps the pointer
  const char* text_signature;  // "(grammar, **kwargs)", or null
  const char* doc;
  int basic_size;
  unsigned int flags;                  // beyond Py_TPFLAGS_DEFAULT: the lifecycle's kFlags
  bool has_constructor;                // false: the registry installs the refusing tp_new
  std::span<const PyType_Slot> slots;  // without Py_tp_doc and the terminator
  // Sets class attributes once the type exists; -1 with an exception set.
  int (*finish)(PyTypeObject* type) = nullptr;
};

// Sets `exception` with `format` (one %U) filled with the bare name of
// `type`; gives null. For the tp_new of classes that refuse construction.
PyObject* refuse_construction_of(PyTypeObject* type, PyObject* exception, const char* format);

// Creates the type of `which` from `definition` once; later calls give the
// same type. Borrowed, kept for the life of the process; null with an
// exception set when the type cannot be created. Needs the interpreter lock.
PyTypeObject* create_native_class(NativeClass which, const ClassDefinition& definition);
// The type that create_native_class made (borrowed); null with SystemError
// set before it was made. Needs the interpreter lock.
PyTypeObject* native_class(NativeClass which);

// A method's C function as a PyMethodDef takes it, whatever its calling
// convention.
template <typename F>
PyCFunction method_function(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace quenvik::py
