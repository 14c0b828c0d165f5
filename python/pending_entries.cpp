// Functions of the module whose behaviour is not built yet. Each is
// registered with its final name, signature and docstring, so that the
// module's contents and order are already those of the finished module; they
// refuse to run with NotImplementedError.
#include <string>

#include "engine/common.h"

#include "python/class_registry.h"
#include "python/pending_entries.h"
#include "python/py_ref.h"

namespace quenvik::py {
namespace {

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

}  // namespace quenvik::py
