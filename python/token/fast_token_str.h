// FastToken's str face (see fast_token_str.cpp): the type slots that make a
// token behave like a str of its text, and its __format__.
#pragma once

#include <Python.h>

#include <span>

namespace quenvik::py {

std::span<const PyType_Slot> fast_token_str_slots();
PyObject* fast_token_format(PyObject* self, PyObject* spec);

}  // namespace quenvik::py
