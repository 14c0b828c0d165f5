// The Python object of class Tolm: its access flag and its build state.
// The class is defined in tolm.cpp; its methods live in one file per concern
// (tolm_parse.cpp, tolm_interactive.cpp, tolm_introspection.cpp) and reach the object through here.
#pragma once

#include <Python.h>

#include <optional>
#include <utility>

#include "python/runtime/borrow_flag.h"
#include "python/runtime/native_object.h"
#include "python/tolm/tolm_build.h"

namespace quenvik::py {

// The payload of a Tolm object.
struct TolmObject {
  BorrowFlag borrow;
  TolmState state;

  explicit TolmObject(TolmState built) : state(std::move(built)) {}
};

inline TolmObject& tolm_object(PyObject* self) { return payload_of<TolmObject>(self); }

// Runs `body` on the state under a shared use of the object, as a method
// body: C++ failures become Python exceptions.
template <typename F>
PyObject* with_tolm_state(PyObject* self, F&& body) {
  TolmObject& object = tolm_object(self);
  return with_shared_use(object.borrow, [&] { return std::forward<F>(body)(object.state); });
}

// Methods of the class, defined beside their concerns.
PyObject* tolm_parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kTolmParseDoc;
PyObject* tolm_lex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kTolmLexDoc;
PyObject* tolm_parse_interactive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kTolmParseInteractiveDoc;

PyObject* tolm_to_json(PyObject* self, PyObject* unused);
PyObject* tolm_get_terminal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tolm_rule_names(PyObject* self, PyObject* unused);
PyObject* tolm_token_names(PyObject* self, PyObject* unused);
PyObject* tolm_route_mask(PyObject* self, PyObject* unused);
PyObject* tolm_used_files(PyObject* self, PyObject* unused);
PyObject* tolm_build_lexers_eagerly(PyObject* self, PyObject* unused);

}  // namespace quenvik::py
