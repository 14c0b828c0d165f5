// Classes and functions of the module whose behaviour is not built yet. Each
// is registered with its final name, signature and docstring, so that the
// module's contents and order are already those of the finished module; a
// class that will have a constructor refuses construction, and the functions
// refuse to run, with NotImplementedError. When a class's behaviour lands it
// moves to a file of its own and leaves this one.
#include <array>
#include <string>

#include "python/class_registry.h"
#include "python/pending_entries.h"
#include "python/py_ref.h"

namespace quenvik::py {
namespace {

PyObject* refuse_pending_construction(PyTypeObject* type, PyObject*, PyObject*) {
  return refuse_construction_of(type, PyExc_NotImplementedError, "%U is not available yet in this build of quenvik");
}

const PyType_Slot pending_constructor[] = {
    {Py_tp_new, reinterpret_cast<void*>(refuse_pending_construction)},
};

constexpr int kPendingSize = static_cast<int>(sizeof(PyObject));

ClassDefinition without_constructor(const char* dotted_name, const char* doc) {
  return {dotted_name, nullptr, doc, kPendingSize, 0, false, {}};
}

ClassDefinition with_pending_constructor(const char* dotted_name, const char* text_signature, const char* doc) {
  return {dotted_name, text_signature, doc, kPendingSize, 0, true, pending_constructor};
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
  static const std::array<ClassDefinition, kNativeClassCount> definitions = {
      // Tolm, ParseTree, FastToken and TerminalDef have files of their own;
      // their rows only keep the table whole.
      without_constructor("quenvik._native.Tolm", ""),
      without_constructor("quenvik._native.InteractiveParser", ""),
      without_constructor("quenvik._native.ParseTree", ""),
      without_constructor("quenvik._native.CursorSubtrees",
                          "Subtrees in the order of the tree class's iter_subtrees, with an optional native data\n"
                          "filter (one data id or a mask of names). The walk is a snapshot taken when the cursor\n"
                          "is made."),
      without_constructor("quenvik._native.CursorTopdown",
                          "A live pre-order walk (the order of the tree class's iter_subtrees_topdown); the\n"
                          "children of a node are pushed at the next call, so they can still be skipped."),
      without_constructor("quenvik._native.CursorPostorder",
                          "A post-order depth-first walk, the order of a recursive visitor's visit."),
      without_constructor("quenvik._native.CursorLeaves",
                          "The leaves that are not trees, in the order of the tree class's scan_values. Each hit\n"
                          "is (parent_pos, parent_descriptor, child_idx); the value itself is read on the Python\n"
                          "side from the parent's children, so it is the tree's own child and a Python predicate\n"
                          "sees it live."),
      without_constructor("quenvik._native.FastToken", ""),
      without_constructor("quenvik._native.TerminalDef", ""),
      without_constructor("quenvik._native.LexerConf",
                          "A compiled lexer configuration (terminals, %ignore, flags), opaque; a custom lexer\n"
                          "class is instantiated with one. Supports copy.copy and copy.deepcopy."),
      with_pending_constructor("quenvik._native.RawBasicLexer", "(conf)",
                               "A native basic lexer built from a LexerConf: the engine behind the Python-level\n"
                               "basic lexer that custom lexer classes use."),
      without_constructor("quenvik._native.RawLexCursor",
                          "Pulls one token at a time from a RawBasicLexer: next() gives the token's descriptor\n"
                          "tuple, or None at the end of the input, and raises the unexpected-characters error\n"
                          "exactly as Tolm.lex does."),
      without_constructor("quenvik._native.ParserStateProxy",
                          "The live parser state handed to a custom lexer's lex(): its position is updated\n"
                          "before every token pull (None while the Earley parser feeds eagerly)."),
  };
  return definitions[static_cast<std::size_t>(which)];
}

}  // namespace quenvik::py
