// The Tolm methods that look into a built parser: the saved-grammar export,
// terminal definitions, the name tables, the record of imported grammar
// files and the eager build of per-state lexers. All of them share the
// object, so they may run while other threads parse with it. The export and
// the eager build are runs (gil.h): a big table's save takes as long as its
// build, and answers signals as it goes.
#include "python/tolm/tolm_introspection.h"

#include <utility>

#include "engine/instance/lexing.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/threads/gil.h"
#include "python/runtime/threads/parse_nesting.h"
#include "python/token/terminal_def.h"
#include "python/tolm/tolm_object.h"

namespace quenvik::py {
namespace {

PyObject* used_file_tuple(const UsedFile& file) {
  PyRef path = new_str(file.path);
  PyRef text = new_str(file.text);
  if (!path || !text) return nullptr;
  return PyTuple_Pack(3, path.get(), file.from_stdlib ? Py_True : Py_False, text.get());
}

// The body of build_lexers_eagerly, run under the level that the method takes
// first (parse_nesting.h).
PyObject* build_lexers_eagerly_body(PyObject* self) {
  return with_tolm_state(self, [](TolmState& state) -> PyObject* {
    const std::shared_ptr<const ContextualLexer> lexer = state.instance->contextual_lexer;
    if (lexer) run_native(build_rate(), 1, [&] { return (prebuild_state_lexers(*lexer), 0); });
    Py_RETURN_NONE;
  });
}

// The body of to_json, run under the level that the method takes first.
PyObject* to_json_body(PyObject* self) {
  return with_tolm_state(self, [](TolmState& state) -> PyObject* {
    auto json = run_native(save_rate(), 1, [&] { return state.instance->to_canonical_json(); });
    if (!json) {
      // Not an engine error of a parse: the writer's refusal is raised as it is.
      raise_with_message(PyExc_NotImplementedError, json.error());
      return nullptr;
    }
    return new_str(*json).release();
  });
}

}  // namespace

PyObject* tolm_to_json(PyObject* self, PyObject*) {
  // Its run answers due signal handlers, which may call it again.
  return enter_nested<kSaveRoad, to_json_body>(self);
}

PyObject* tolm_get_terminal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_tolm_state(self, [&](TolmState& state) -> PyObject* {
    static const Signature signature{"get_terminal", {"name"}, 1};
    PyObject* bound[1];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    auto name = str_argument(bound[0], "name");
    if (!name) return nullptr;
    for (const TerminalDef& terminal : state.instance->terminals) {
      if (terminal.name == *name) return make_py_terminal_def(terminal);
    }
    PyErr_SetObject(PyExc_KeyError, bound[0]);
    return nullptr;
  });
}

PyObject* tolm_rule_names(PyObject* self, PyObject*) {
  return with_tolm_state(self, [](TolmState& state) { return new_str_list(state.tables->display_names).release(); });
}

PyObject* tolm_token_names(PyObject* self, PyObject*) {
  return with_tolm_state(self, [](TolmState& state) { return new_str_list(state.tables->id_to_token).release(); });
}

PyObject* tolm_route_mask(PyObject* self, PyObject*) {
  // Only an embedded transformer routes nodes.
  return with_tolm_state(self, [](TolmState& state) -> PyObject* {
    if (!state.route_mask) Py_RETURN_NONE;
    const auto& mask = *state.route_mask;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(mask.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), PyBool_FromLong(mask[i] != 0));
    }
    return list.release();
  });
}

PyObject* tolm_used_files(PyObject* self, PyObject*) {
  return with_tolm_state(self, [](TolmState& state) -> PyObject* {
    std::optional<std::vector<UsedFile>> files;
    {
      auto guard = state.used_files->lock.lock();
      files = std::exchange(state.used_files->files, std::nullopt);
    }
    if (!files) Py_RETURN_NONE;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(files->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < files->size(); ++i) {
      PyObject* item = used_file_tuple((*files)[i]);
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

PyObject* tolm_build_lexers_eagerly(PyObject* self, PyObject*) {
  // Its run answers due signal handlers, which may call it again.
  return enter_nested<kBuildRoad, build_lexers_eagerly_body>(self);
}

}  // namespace quenvik::py
