// The keyword options of the three Tolm constructors (`Tolm(grammar, ...)`,
// `Tolm.from_json_str`, `Tolm.from_json_file`): every key and value is
// checked and converted here, before any grammar work starts, into one
// TolmOptions record that the build consumes: the grammar instance's own
// options record, filled in place, and beside it what only the binding
// reads. Unknown keys are refused first, all of them in one message; then the
// values are read in a fixed order and the first bad one ends the reading.
//
// Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/instance/instance_options.h"
#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {

// A directory path, or a loader callable. Dies under the lock, in the call
// that read it: the loader made from it holds the callable (HeldObject).
using ImportPathEntry = std::variant<std::string, PyRef>;

// Move-only, like the instance options it holds. Dies under the lock, in the
// constructor call that read it: what the engine keeps of it is held
// (HeldObject), the rest moves to the Tolm object's state.
struct TolmOptions {
  // Every option the grammar instance reads. The build gives it the import
  // loaders made from `import_paths` and the native forms of `postlex`,
  // `lexer_callbacks` and `transformer`.
  InstanceOptions engine;
  std::vector<ImportPathEntry> import_paths;
  std::optional<std::int64_t> batch_size;
  PyRef custom_lexer;  // the `lexer` option when it is not a str
  PyRef postlex;
  PyRef lexer_callbacks;  // a non-empty dict
  PyRef transformer;
  PyRef tree_class;
  bool fast_tokens = true;
};

// What a Tolm is built from: grammar text, or the text of a saved grammar.
struct GrammarSource {
  enum class Kind : std::uint8_t { Grammar = 0, SavedJson = 1 };
  Kind kind = Kind::Grammar;
  std::string text;
};

// `kwargs` may be null (every option at its default). Nullopt with the
// exception set on the first refusal.
std::optional<TolmOptions> read_options(PyObject* kwargs);

// Reads the entries of an `import_paths` value (a str is refused): a str
// names a directory, a callable is a loader, a path-like object names a
// directory. False with TypeError set on a refused entry.
bool read_import_path_entries(PyObject* value, std::vector<ImportPathEntry>& entries);

// os.fspath(value) when it gives a str; null with no exception when `value`
// is not path-like or its path is bytes; null with the exception set when
// __fspath__ itself raised or its lookup was interrupted.
PyRef fspath_str(PyObject* value);

// The option's truth value: absent or None give `fallback`; a bool its value;
// a numpy bool its __bool__; anything else is a TypeError.
std::optional<bool> read_bool_option(PyObject* kwargs, const char* key, bool fallback);

}  // namespace quenvik::py
