// Tolm.parse (see tolm_parse.cpp): one whole parse in the engine into a
// ParseTree, with the interpreter lock released for the native work when the
// text is long.
#pragma once

#include <Python.h>

namespace quenvik::py {

PyObject* tolm_parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kTolmParseDoc;

}  // namespace quenvik::py
