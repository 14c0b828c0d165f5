// Tolm.lex and Tolm.parse_interactive (see tolm_interactive.cpp): the two
// ways to run a grammar besides a whole parse.
#pragma once

#include <Python.h>

namespace quenvik::py {

PyObject* tolm_lex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kTolmLexDoc;
PyObject* tolm_parse_interactive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kTolmParseInteractiveDoc;

}  // namespace quenvik::py
