// ParseTree: the Python view of one parse result, held natively in its
// arena and never converted as a whole. Python code reads it through node
// descriptors (node_descriptors.h): `root()`, `node_at(pos)`,
// `children_of(start, len)` and `node_meta(meta_id)` one node at a time,
// `build_eager()` the whole result at once as nested (_ETREE_TAG, data name,
// meta, children) tuples, built with an explicit stack so that no depth of
// tree can exhaust the native stack; the cursors (tree_cursors.h) walk it
// natively, and `containment` marks the subtrees that a native transformer
// drive must hand to Python.
//
// The result is immutable; every method reads it with the interpreter lock
// held.
#pragma once

#include <Python.h>

#include <memory>

#include "engine/instance/parse_result.h"
#include "python/runtime/objects/class_registry.h"
#include "python/token/token_factory.h"
#include "python/tree/node_descriptors.h"

namespace quenvik::py {

// A new ParseTree over a finished result; null with an exception set.
PyObject* new_parse_tree(std::shared_ptr<const TreeArena> arena, std::shared_ptr<const ParseTable> tables,
                         std::shared_ptr<PyNameCache> name_cache, bool fast_tokens, bool has_transformer,
                         std::shared_ptr<const LeafObjects> leaf_objects = nullptr);

const ClassDefinition& parse_tree_class();

}  // namespace quenvik::py
