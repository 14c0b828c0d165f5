// Native walks over a ParseTree, pulled by Python one hit at a time: each
// `next()` is one crossing from Python into native code, and nodes that a
// names filter rejects are passed over inside the same call. Four orders:
//   CursorTopdown    pre-order, children pushed at the next call, so that
//                    `skip_children()` can still leave a subtree to the host;
//   CursorPostorder  post-order, a node after all its descendants;
//   CursorSubtrees   a breadth-first snapshot taken at construction, yielded
//                    from its end (every node after its descendants, the
//                    start last), optionally restricted to one data name;
//   CursorLeaves     the values that are not trees, in document order, as
//                    (parent position, parent descriptor, child index).
// Every cursor can also report the rest of its walk (`stack()`, `frames()`,
// `remaining()`), from which the host can take over the walk itself.
//
// Positions are node-arena indices, the root being CURSOR_ROOT (4294967295).
// A cursor holds its own shares of the result's arena and tables and no
// Python object; all walks use explicit stacks and queues, so depth costs
// heap memory, not native stack.
#pragma once

#include <Python.h>

#include "python/runtime/objects/class_registry.h"
#include "python/tree/node_descriptors.h"

namespace quenvik::py {

// The ParseTree methods that make cursors (argument binding included).
PyObject* make_cursor_leaves(const ParseTreeData& tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* make_cursor_topdown(const ParseTreeData& tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* make_cursor_postorder(const ParseTreeData& tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* make_cursor_subtrees(const ParseTreeData& tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* make_cursor_find_data(const ParseTreeData& tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

const ClassDefinition& cursor_topdown_class();
const ClassDefinition& cursor_postorder_class();
const ClassDefinition& cursor_subtrees_class();
const ClassDefinition& cursor_leaves_class();

}  // namespace quenvik::py
