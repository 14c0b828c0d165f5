// Setting a slot of a tree once: the Python half's lazy trees make a node's
// list of children (or its meta) and then publish it with this, so the first
// value set is the one every reader gets. Done here because in Python code a
// tracer's line or branch event, a subclass's __setattr__ or the collector's
// callbacks can run other code, and so other threads, between a test of the
// slot and the store; here nothing runs in between.
#pragma once

#include <Python.h>

namespace quenvik::py {

extern const char* const kPublishDoc;

// The module's private function `_publish(slot, owner, value)`: `slot` is a
// member descriptor of a class (a slot of it), `owner` an instance. Stores
// `value` in the slot unless it holds something other than None, and gives
// what it holds then (`value`, or what was there).
PyObject* publish_slot(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace quenvik::py
