// The Tolm methods that look into a built parser (see
// tolm_introspection.cpp): the saved-grammar export, terminal definitions,
// the name tables, the record of imported grammar files and the eager build
// of per-state lexers.
#pragma once

#include <Python.h>

namespace quenvik::py {

PyObject* tolm_to_json(PyObject* self, PyObject* unused);
PyObject* tolm_get_terminal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* tolm_rule_names(PyObject* self, PyObject* unused);
PyObject* tolm_token_names(PyObject* self, PyObject* unused);
PyObject* tolm_route_mask(PyObject* self, PyObject* unused);
PyObject* tolm_used_files(PyObject* self, PyObject* unused);
PyObject* tolm_build_lexers_eagerly(PyObject* self, PyObject* unused);

}  // namespace quenvik::py
