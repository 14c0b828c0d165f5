// copy() and __copy__ of an InteractiveParser (see interactive_copy.cpp).
#pragma once

#include <Python.h>

namespace quenvik::py {

PyObject* ip_copy(PyObject* self, PyObject* unused);

}  // namespace quenvik::py
