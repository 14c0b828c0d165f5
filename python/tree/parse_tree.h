// ParseTree: the Python view of one parse result, held natively in its
// arena and never converted as a whole. Python code reads it through node
// descriptors, small objects made on request:
//   a Tree     (_TREE_TAG, data name, children_start, children_len, meta_id)
//              with meta_id -1 when the node has no positions;
//   a token    a FastToken, or with fast tokens off the descriptor tuple of
//              token_factory.h;
//   a placeholder  None.
// `children_of(start, len)` gives the descriptors of a node's children,
// `node_meta(meta_id)` its positions as a 12-tuple (node span, then
// container span; None where absent), and `build_eager()` the whole result
// at once as nested (_ETREE_TAG, data name, meta, children) tuples, built
// with an explicit stack so that no depth of tree can exhaust the native
// stack.
//
// The result is immutable; every method reads it with the interpreter lock
// held. The arena, tables and name cache are shared by reference count with
// the instance and anything else made from the result.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "engine/lalr/parse_table.h"
#include "engine/tree/model.h"
#include "python/runtime/class_registry.h"
#include "python/runtime/held_object.h"
#include "python/token/token_factory.h"

namespace quenvik::py {

// Token-arena index -> the object a custom lexer yielded for that token.
using LeafObjects = std::unordered_map<std::uint32_t, HeldObject>;

struct ParseTreeData {
  // Absent on trees not made by a parse of an instance: names then come
  // from `tables` alone.
  std::shared_ptr<PyNameCache> name_cache;
  std::shared_ptr<const TreeArena> arena;
  std::shared_ptr<const ParseTable> tables;
  bool fast_tokens = true;
  // The instance has an embedded transformer, so the result may hold
  // finished Python values.
  bool has_transformer = false;
  // A result parsed over a custom lexer: its tokens as the lexer's own
  // objects (those that were matched).
  std::shared_ptr<const LeafObjects> leaf_objects;
};

// A new ParseTree over a finished result; null with an exception set.
PyObject* new_parse_tree(std::shared_ptr<const TreeArena> arena, std::shared_ptr<const ParseTable> tables,
                         std::shared_ptr<PyNameCache> name_cache, bool fast_tokens, bool has_transformer,
                         std::shared_ptr<const LeafObjects> leaf_objects = nullptr);

// The node descriptor of one value of `data`'s arena (a new reference), or
// null with an exception set.
PyObject* node_descriptor(const ParseTreeData& data, const TreeValue& value);
// The tree descriptor (_TREE_TAG, name, children_start, children_len,
// meta_id or -1) of `node` with the data name `name` (borrowed).
PyObject* tree_descriptor_named(PyObject* name, const TreeNode& node);
// The interned data name of a display id; null with an exception set.
PyRef node_data_name(const ParseTreeData& data, DisplayId id);

const ClassDefinition& parse_tree_class();

}  // namespace quenvik::py
