// The registry of the module's classes. Each class is described once by its
// file (a ClassDefinition: dotted name, text signature, docstring, layout,
// slots) and its type object is created from that on first use and then
// cached for the life of the process; everything that needs a class's type
// (the module body, the token factory, isinstance tests) asks here.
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
  unsigned int flags;                  // beyond Py_TPFLAGS_DEFAULT (Py_TPFLAGS_HAVE_GC)
  bool has_constructor;                // false: the registry installs the refusing tp_new
  std::span<const PyType_Slot> slots;  // without Py_tp_doc and the terminator
  // Sets class attributes once the type exists; -1 with an exception set.
  int (*finish)(PyTypeObject* type) = nullptr;
};

// Sets `exception` with `format` (one %U) filled with the bare name of
// `type`; gives null. For the tp_new of classes that refuse construction.
PyObject* refuse_construction_of(PyTypeObject* type, PyObject* exception, const char* format);

// Borrowed, cached for the life of the process; null with an exception set
// when the type cannot be created. Needs the interpreter lock.
PyTypeObject* native_class(NativeClass which);

// A new, zeroed instance of `type`, already tracked by the collector when the
// class takes part in it: its payload must be constructed in place before
// anything can run Python code. Null with an exception set.
PyObject* allocate_instance(PyTypeObject* type);
// For tp_dealloc, once the payload is destroyed: gives the memory back and
// drops the reference that every instance holds on its heap type.
void free_instance(PyObject* self);

// A method's C function as a PyMethodDef takes it, whatever its calling
// convention.
template <typename F>
PyCFunction method_function(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The definitions, each in its class's file.
const ClassDefinition& fast_token_class();
const ClassDefinition& tolm_class();
const ClassDefinition& parse_tree_class();
const ClassDefinition& interactive_parser_class();
const ClassDefinition& cursor_topdown_class();
const ClassDefinition& cursor_postorder_class();
const ClassDefinition& cursor_subtrees_class();
const ClassDefinition& cursor_leaves_class();
const ClassDefinition& terminal_def_class();
const ClassDefinition& lexer_conf_class();
const ClassDefinition& raw_basic_lexer_class();
const ClassDefinition& raw_lex_cursor_class();
const ClassDefinition& parser_state_proxy_class();
const ClassDefinition& py_upstream_class();

}  // namespace quenvik::py
