// Classes and functions of the module whose behaviour is not built yet. Each
// is registered with its final name, signature and docstring, so that the
// module's contents and order are already those of the finished module; the
// functions refuse to run with NotImplementedError. When a class's behaviour lands it
// moves to a file of its own and leaves this one.
#include <string>

#include "engine/common.h"

#include "python/class_registry.h"
#include "python/pending_entries.h"
#include "python/py_ref.h"

namespace quenvik::py {
namespace {

constexpr int kPendingSize = static_cast<int>(sizeof(PyObject));

ClassDefinition without_constructor(const char* dotted_name, const char* doc) {
  return {dotted_name, nullptr, doc, kPendingSize, 0, false, {}};
}

PyObject* refuse_call(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not available yet in this build of quenvik", name);
  return nullptr;
}

PyObject* find_grammar_errors(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return refuse_call("find_grammar_errors");
}

PyObject* list_grammar_imports(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return refuse_call("list_grammar_imports");
}

}  // namespace

PyMethodDef find_grammar_errors_def = {
    "find_grammar_errors", method_function(find_grammar_errors),
    METH_FASTCALL | METH_KEYWORDS,
    "find_grammar_errors(text, start=\"start\")\n--\n\n"
    "Lists the errors of a grammar text, at most one per line, as (exception, message) pairs."};

PyMethodDef list_grammar_imports_def = {
    "list_grammar_imports", method_function(list_grammar_imports),
    METH_FASTCALL | METH_KEYWORDS,
    "list_grammar_imports(grammar, import_paths=None)\n--\n\n"
    "Lists the grammar files that a grammar imports, as (path, from_stdlib) pairs."};

const ClassDefinition& pending_class(NativeClass which) {
  static const ClassDefinition interactive_parser = without_constructor("quenvik._native.InteractiveParser", "");
  static const ClassDefinition cursor_subtrees = without_constructor(
      "quenvik._native.CursorSubtrees",
      "Subtrees in the order of the tree class's iter_subtrees, with an optional native data\n"
      "filter (one data id or a mask of names). The walk is a snapshot taken when the cursor\n"
      "is made.");
  static const ClassDefinition cursor_topdown = without_constructor(
      "quenvik._native.CursorTopdown",
      "A live pre-order walk (the order of the tree class's iter_subtrees_topdown); the\n"
      "children of a node are pushed at the next call, so they can still be skipped.");
  static const ClassDefinition cursor_postorder = without_constructor(
      "quenvik._native.CursorPostorder", "A post-order depth-first walk, the order of a recursive visitor's visit.");
  static const ClassDefinition cursor_leaves = without_constructor(
      "quenvik._native.CursorLeaves",
      "The leaves that are not trees, in the order of the tree class's scan_values. Each hit\n"
      "is (parent_pos, parent_descriptor, child_idx); the value itself is read on the Python\n"
      "side from the parent's children, so it is the tree's own child and a Python predicate\n"
      "sees it live.");
  switch (which) {
    case NativeClass::InteractiveParser:
      return interactive_parser;
    case NativeClass::CursorSubtrees:
      return cursor_subtrees;
    case NativeClass::CursorTopdown:
      return cursor_topdown;
    case NativeClass::CursorPostorder:
      return cursor_postorder;
    case NativeClass::CursorLeaves:
      return cursor_leaves;
    default:
      throw InternalError("internal: a native class without a definition");
  }
}

}  // namespace quenvik::py
