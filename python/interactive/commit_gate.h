// The methods of InteractiveParser that pass tokens through its commit gate
// (see commit_gate.cpp): a token handed out by a peek is fed back by
// identity, a hand-made token applies its type and value.
#pragma once

#include <Python.h>

namespace quenvik::py {

PyObject* ip_feed_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ip_feed_next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ip_is_live_handle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ip_commit_gate_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ip_peek_handle(PyObject* self, PyObject* unused);
PyObject* ip_iter_commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ip_register_proposal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace quenvik::py
