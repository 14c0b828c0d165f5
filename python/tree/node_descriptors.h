// What a ParseTree reads (ParseTreeData: one parse result, its tables and
// names) and the node descriptors made from it, the small objects through
// which Python code reads a result one node at a time:
//   a Tree     (_TREE_TAG, data name, children_start, children_len, meta_id)
//              with meta_id -1 when the node has no positions;
//   a token    a FastToken, or with fast tokens off the descriptor tuple of
//              token_factory.h (a custom lexer's own token object when the
//              result has one for it);
//   a placeholder  None;
//   a finished Python value (a transformer's)  itself.
// A node's positions read as a 12-tuple (node span, then container span;
// None where absent). The ParseTree class and the cursors both describe
// nodes this way. Everything here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "engine/instance/parse_result.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/held_object.h"
#include "python/token/token_factory.h"

namespace quenvik::py {

// Token-arena index -> the object a custom lexer yielded for that token.
using LeafObjects = std::unordered_map<std::uint32_t, HeldObject>;

// The result is immutable. The arena, tables and name cache are shared by
// reference count with the instance and anything else made from the result.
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

// The node descriptor of one value of `data`'s arena (a new reference), or
// null with an exception set.
PyObject* node_descriptor(const ParseTreeData& data, const TreeValue& value);
// The tree descriptor (_TREE_TAG, name, children_start, children_len,
// meta_id or -1) of `node` with the data name `name` (borrowed).
PyObject* tree_descriptor_named(PyObject* name, const TreeNode& node);
// The interned data name of a display id; null with an exception set.
PyRef node_data_name(const ParseTreeData& data, DisplayId id);

// The 12-tuple of a meta with known positions, else None.
PyObject* meta_tuple(const NodeMeta& meta);
// The meta of a Tree's meta id: None for -1, the tuple or None otherwise;
// null with SystemError for an id outside the arena.
PyObject* meta_of(const TreeArena& arena, MetaIdx meta);

}  // namespace quenvik::py
