// Setting a slot of a tree once: the Python half's lazy trees make a node's
// list of children (or its meta) and then publish it with this, so the first
// value set is the one every reader gets. Done here because in Python code a
// tracer's line or branch event, a subclass's __setattr__ or the collector's
// callbacks can run other code, and so other threads, between a test of the
// slot and the store; here nothing runs in between.
//
// Only a slot (member) descriptor is taken: its get and set read and write
// the instance's slot and run no Python code, where a property's setter (or
// any other descriptor's) would run its own code between the test and the
// store. The test and the store are one step because the caller holds the
// interpreter lock throughout and nothing in between can release it. A build
// without the interpreter lock (free-threaded) would need the two under a
// critical section on the owner, or an atomic compare-and-swap of the slot
// from None to the value; the module is built for the stable ABI, which such
// builds do not load.
#pragma once

#include <Python.h>

namespace quenvik::py {

extern const char* const kPublishDoc;

// The module's private function `_publish(slot, owner, value)`: `slot` is a
// member descriptor of a class (a slot of it), `owner` an instance. Stores
// `value` in the slot unless it holds something other than None, and gives
// what it holds then (`value`, or what was there). Any other descriptor is a
// TypeError.
PyObject* publish_slot(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace quenvik::py
