// find_grammar_errors and list_grammar_imports (see grammar_tooling.h).
//
// `find_grammar_errors(text, start="start")` gives every syntax error of a
// grammar text, at most one per line, as (exception, message) pairs, the
// exceptions made by the error builder over the text with a final line feed
// (what was parsed); for a text without one, what stops a build's reading of
// it (the nesting limit), as the build's GrammarError.
// `list_grammar_imports(grammar, import_paths=None)`
// gives the files that the grammar's imports load, recursively, as (path,
// from_stdlib) pairs, through the loaders a Tolm build would make from the
// same `import_paths`; an exception a Python loader raised wins over the
// outcome. Both count against the per-thread nesting limit
// (parse_nesting.h): the builder and the loaders are Python code that may
// call them again.
#include "python/tolm/grammar_tooling.h"

#include <memory>
#include <string>
#include <vector>

#include "engine/instance/grammar_tooling.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/class_registry.h"
#include "python/runtime/threads/gil.h"
#include "python/runtime/threads/parse_nesting.h"
#include "python/tolm/import_loaders.h"
#include "python/tolm/tolm_options.h"

namespace quenvik::py {
namespace {

// The bodies of the functions, run under the levels that the functions take
// first (parse_nesting.h).

PyObject* find_grammar_errors_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature signature{"find_grammar_errors", {"text", "start"}, 1};
    PyObject* bound[2] = {nullptr, nullptr};
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    auto text = str_argument(bound[0], "text");
    if (!text) return nullptr;
    std::string_view start = "start";
    if (bound[1] != nullptr) {
      auto given = str_argument(bound[1], "start");
      if (!given) return nullptr;
      start = *given;
    }
    const std::string parsed = std::string(*text) + "\n";
    auto found = run_native(grammar_tooling_rate(), 1, [&] { return quenvik::find_grammar_errors(parsed, start); });
    if (!found) return raise_exception(map_parse_error(std::move(found.error()), parsed, false));
    ErrorText error_text(parsed);
    return new_list_of(found->size(), [&](std::size_t i) -> PyObject* {
      GrammarErrorRecord& record = (*found)[i];
      PyRef exception = record.error ? map_parse_error(std::move(*record.error), error_text, false)
                                     : map_build_error(BuildError::grammar(record.message));
      if (!exception) return nullptr;
      // An interruption or exit that the builder raised (or gave) is no
      // entry: it ends the call at once.
      const int ordinary = PyObject_IsInstance(exception.get(), PyExc_Exception);
      if (ordinary < 0) return nullptr;
      if (ordinary == 0) return raise_exception(std::move(exception));
      PyRef message = new_message_str(record.message);
      if (!message) return nullptr;
      return PyTuple_Pack(2, exception.get(), message.get());
    });
  });
}

PyObject* list_grammar_imports_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature signature{"list_grammar_imports", {"grammar", "import_paths"}, 1};
    PyObject* bound[2] = {nullptr, nullptr};
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    auto grammar = str_argument(bound[0], "grammar");
    if (!grammar) return nullptr;
    auto errors = std::make_shared<LoaderErrorSlot>();
    std::vector<ImportPathEntry> entries;
    if (bound[1] != nullptr && bound[1] != Py_None && !read_import_path_entries(bound[1], entries)) return nullptr;
    auto loaders = make_import_loaders(entries, errors, std::nullopt);
    if (!loaders) return nullptr;
    std::vector<const ImportLoader*> borrowed;
    for (const auto& loader : *loaders) borrowed.push_back(loader.get());
    auto listed =
        run_native(grammar_tooling_rate(), 1, [&] { return quenvik::list_grammar_imports(*grammar, borrowed); });
    if (PyRef raised = errors->take()) return raise_exception(std::move(raised));
    if (!listed) return raise_exception(map_build_error(BuildError::grammar(std::move(listed.error()))));
    return new_list_of(listed->size(), [&](std::size_t i) -> PyObject* {
      const UsedFile& file = (*listed)[i];
      PyRef path = new_str(file.path);
      if (!path) return nullptr;
      return PyTuple_Pack(2, path.get(), file.from_stdlib ? Py_True : Py_False);
    });
  });
}

PyObject* find_grammar_errors(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return enter_nested<kGrammarReadRoad, find_grammar_errors_body>(args, nargs, kwnames);
}

PyObject* list_grammar_imports(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return enter_nested<kGrammarReadRoad, list_grammar_imports_body>(args, nargs, kwnames);
}

}  // namespace

PyMethodDef find_grammar_errors_def = {
    "find_grammar_errors", method_function(find_grammar_errors), METH_FASTCALL | METH_KEYWORDS,
    "find_grammar_errors(text, start=\"start\")\n--\n\n"
    "Lists the errors of a grammar text without building a parser.\n\n"
    "Gives a list of (exception, message) pairs in the order of the text, at most one per line (the\n"
    "first error met on it). Each exception is an instance, not raised: a syntax error is an\n"
    "UnexpectedToken or UnexpectedCharacters (an UnexpectedInput) with its line and column in the\n"
    "text; a text without syntax errors that a build cannot read (groups, optionals or template uses\n"
    "nested too deep, a number or a priority out of range) gives that as one GrammarError. The\n"
    "message is the error as the grammar's author would read it.\n\n"
    "Only the syntax and that reading are checked: a grammar that reads well but does not compile\n"
    "(a rule used but not defined, a rule defined twice, a pattern that does not compile) gives [],\n"
    "and its error is raised when a Tolm is built from it. `start` is the grammar language's rule\n"
    "that the text is read as; \"start\", its only start rule, reads a whole grammar, and any other\n"
    "name is refused with ConfigurationError, as parse refuses a start rule that its grammar lacks."};

PyMethodDef list_grammar_imports_def = {
    "list_grammar_imports", method_function(list_grammar_imports), METH_FASTCALL | METH_KEYWORDS,
    "list_grammar_imports(grammar, import_paths=None)\n--\n\n"
    "Lists the grammar files that a grammar imports, as (path, from_stdlib) pairs."};

}  // namespace quenvik::py
