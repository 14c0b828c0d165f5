// Node descriptors (see node_descriptors.h): tokens in the result's
// representation (a custom lexer's own objects first), trees as tagged
// tuples with their data names interned once per grammar, finished Python
// values as themselves.
#include "python/tree/node_descriptors.h"

#include <memory>
#include <string>

#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/tags.h"
#include "python/tree/host_object.h"
#include "python/tree/names_filter.h"

namespace quenvik::py {
namespace {

// Turns arena values into Python objects one value at a time, without descending into children.
// node_descriptor picks the form by the value's kind; a Tree's descriptor carries only the arena
// slice of its children and its meta id, with which the caller makes further reads. Data names
// pass through node_data_name, which fills a cell of the shared name cache on first use. Failures
// leave either as null with a Python exception set or as a thrown InternalError.
PyObject* position_or_none(std::uint32_t value) {
  if (value == kAbsentPos) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(value);
}

PyObject* token_object(const ParseTreeData& data, TokenArenaIdx index) {
  const TreeArena& arena = *data.arena;
  if (index >= arena.tokens.size()) throw InternalError("internal: token index outside the token arena");
  // The map need not hold every token, so a miss is no error: the token is then built from the
  // arena below.
  if (data.leaf_objects) {
    auto leaf = data.leaf_objects->find(index);
    if (leaf != data.leaf_objects->end()) return leaf->second.ref().release();
  }
  const LexedToken& token = arena.tokens[index];
  if (data.name_cache) return make_py_token(*data.name_cache, token, data.fast_tokens);
  const auto& names = data.tables->id_to_token;
  // A type id past the terminal names gives an empty type name, not a failure.
  const std::string name = token.type_id < names.size() ? names[token.type_id] : std::string();
  if (data.fast_tokens) {
    return new_lexed_fast_token(token, std::make_shared<const std::string>(name));
  }
  PyRef type = new_interned_str(name);
  return type ? make_str_token_descriptor(token, type.get()) : nullptr;
}

PyObject* tree_descriptor(const ParseTreeData& data, const TreeNode& node) {
  PyRef name = node_data_name(data, node.data_id);
  if (!name) return nullptr;
  return tree_descriptor_named(name.get(), node);
}

}  // namespace

PyObject* meta_tuple(const NodeMeta& meta) {
  if (meta.kind != MetaKind::Known) Py_RETURN_NONE;
  // The node span fills items 0 to 5 and the container span items 6 to 11, so the container's
  // start_pos is item 8.
  const Positions* halves[2] = {&meta.node, &meta.container};
  PyRef tuple = PyRef::steal(PyTuple_New(12));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  for (const Positions* half : halves) {
    for (std::uint32_t value :
         {half->line, half->column, half->start_pos, half->end_line, half->end_column, half->end_pos}) {
      PyObject* item = position_or_none(value);
      if (item == nullptr) return nullptr;
      // PyTuple_SetItem takes over the item's reference, so nothing releases it here. On an early
      // return the tuple frees the items already set.
      PyTuple_SetItem(tuple.get(), i++, item);
    }
  }
  return tuple.release();
}

PyObject* meta_of(const TreeArena& arena, MetaIdx meta) {
  if (meta == kAbsentIdx) Py_RETURN_NONE;
  if (meta >= arena.metas.size()) return raise_system_error("meta id out of arena bounds");
  return meta_tuple(arena.metas[meta]);
}

PyObject* tree_descriptor_named(PyObject* name, const TreeNode& node) {
  PyRef tag = tree_tag();
  PyRef start = PyRef::steal(PyLong_FromUnsignedLong(node.children_start));
  PyRef length = PyRef::steal(PyLong_FromUnsignedLong(node.children_len));
  PyRef meta = PyRef::steal(node.meta == kAbsentIdx ? PyLong_FromLong(-1) : PyLong_FromUnsignedLong(node.meta));
  if (!start || !length || !meta) return nullptr;
  // PyTuple_Pack takes references of its own: the borrowed name stays the caller's, and the local
  // references are dropped on return.
  return PyTuple_Pack(5, tag.get(), name, start.get(), length.get(), meta.get());
}

PyRef node_data_name(const ParseTreeData& data, DisplayId id) {
  const auto& names = data.tables->display_names;
  // The ambiguity ids lie far past both arrays, so they skip the cache and get their name from
  // display_name_of on each call.
  if (data.name_cache && id < data.name_cache->symbol_strs.size() && id < names.size()) {
    OnceCell& cell = data.name_cache->symbol_strs[id];
    if (PyObject* stored = cell.get()) return PyRef::borrow(stored);
    return PyRef::borrow(cell.fill(new_interned_str(names[id])));
  }
  auto name = display_name_of(names, id);
  if (!name) throw InternalError("internal: display id outside the display names");
  return new_interned_str(*name);
}

PyObject* node_descriptor(const ParseTreeData& data, const TreeValue& value) {
  switch (value.kind()) {
    case TreeValueKind::Token:
      return token_object(data, value.token_index());
    case TreeValueKind::Tree:
      return tree_descriptor(data, value.tree());
    case TreeValueKind::None:
      Py_RETURN_NONE;
    case TreeValueKind::Foreign:
      if (const HostObject* host = host_object_of(value)) return PyRef::borrow(host->get()).release();
      return raise_system_error("internal: Foreign node was not produced by the Python transformer bridge");
    case TreeValueKind::Splice:
      return raise_system_error("internal: Splice node escaped the engine (should be drained at reduce)");
    case TreeValueKind::Handle:
      return raise_system_error("internal: batched-transform Handle escaped (should be resolved at flush)");
  }
  // Reached only when the kind is none of the enumerators above, since each of those cases
  // returns.
  throw InternalError("internal: tree value of an unknown kind");
}

}  // namespace quenvik::py
