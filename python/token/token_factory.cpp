// The name cache and the token factory (see token_factory.h).
#include "python/token/token_factory.h"

#include <utility>

#include "python/runtime/calls/text.h"
#include "python/runtime/objects/native_object.h"
#include "python/runtime/objects/tags.h"
#include "python/runtime/threads/gil.h"

namespace quenvik::py {
namespace {

// Turns the engine's absent marker into nullopt for a FastToken's fields; any other value, 0
// included, passes through.
std::optional<Pos> lexed_position(Pos value) {
  if (value == kAbsentPos) return std::nullopt;
  return value;
}

// Gives a new reference, None included, so the caller can hand the result straight to a tuple
// slot. Null means the int could not be made.
PyObject* position_object(Pos value) {
  if (value == kAbsentPos) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(value);
}

}  // namespace

PyNameCache::~PyNameCache() {
  // Once the interpreter is gone there is no lock to take, so the cells are left to the members'
  // own destructors.
  if (!Py_IsInitialized()) return;
  AcquiredGil gil;
  // Emptied here because members are destroyed after this body ends, when `gil` has already been
  // released.
  type_strs.clear();
  symbol_strs.clear();
}

std::shared_ptr<PyNameCache> build_name_cache(std::span<const std::string> terminal_names,
                                              std::size_t display_name_count) {
  auto cache = std::make_shared<PyNameCache>();
  cache->terminal_names.reserve(terminal_names.size());
  for (const auto& name : terminal_names) cache->terminal_names.push_back(std::make_shared<const std::string>(name));
  // Sized like `terminal_names`, so one bounds check on a terminal id covers both vectors.
  cache->type_strs = std::vector<OnceCell>(terminal_names.size());
  cache->symbol_strs = std::vector<OnceCell>(display_name_count);
  return cache;
}

std::shared_ptr<PyNameCache> build_name_cache(const ParseTable& tables) {
  return build_name_cache(tables.id_to_token, tables.display_names.size());
}

PyObject* new_lexed_fast_token(const LexedToken& token, SharedName name) {
  // Filled where it lies: every token handed to Python comes this way, and a
  // payload made apart would be moved in and destroyed for each. Filling
  // runs no Python code, so the collector cannot see the payload half made.
  PyRef self = PyRef::steal(new_native_object<FastTokenData>(fast_token_type()));
  if (!self) return nullptr;
  FastTokenData& data = fast_token_data(self.get());
  data.text.assign(token.text.view());
  const TokenPositions positions = token.positions();
  for (std::uint8_t i = 0; i < positions.size(); ++i)
    data.set_position(static_cast<TokenPosition>(i), lexed_position(positions[i]));
  data.type_name = std::move(name);
  PyObject_GC_UnTrack(self.get());
  return self.release();
}

// Items 0 to 2 are the tag, type and text, and the six positions follow. On a failed position the
// half-filled tuple is released with its remaining slots still null, which tuple deallocation
// accepts.
PyObject* make_str_token_descriptor(const LexedToken& token, PyObject* type) {
  PyRef tag = token_tag();
  PyRef text = new_str(token.text.view());
  if (!text) return nullptr;
  PyRef descriptor = PyRef::steal(PyTuple_New(9));
  if (!descriptor) return nullptr;
  // PyTuple_SetItem steals a reference and `type` is only borrowed, so the tuple needs one of its
  // own.
  Py_INCREF(type);
  PyTuple_SetItem(descriptor.get(), 0, tag.release());
  PyTuple_SetItem(descriptor.get(), 1, type);
  PyTuple_SetItem(descriptor.get(), 2, text.release());
  const TokenPositions positions = token.positions();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    PyObject* position = position_object(positions[i]);
    if (position == nullptr) return nullptr;
    // Position 0 (start_pos) lands in item 3 and position 5 (end_column) in item 8.
    PyTuple_SetItem(descriptor.get(), static_cast<Py_ssize_t>(i + 3), position);
  }
  return descriptor.release();
}

PyObject* make_py_token(PyNameCache& cache, const LexedToken& token, bool fast_tokens) {
  const std::uint32_t id = token.type_id;
  // Ids count from 0: with 7 names, id 6 is known and id 7 is not.
  const bool known = id < cache.terminal_names.size();
  if (fast_tokens) {
    SharedName name = known ? cache.terminal_names[id] : std::make_shared<const std::string>();
    return new_lexed_fast_token(token, std::move(name));
  }
  if (!known) {
    PyRef empty = new_interned_str("");
    // The descriptor takes its own reference to the type, so `empty` may be dropped on return.
    return empty ? make_str_token_descriptor(token, empty.get()) : nullptr;
  }
  PyObject* type = intern_compact_type_name(cache.type_strs[id], cache.terminal_names, id);
  return type == nullptr ? nullptr : make_str_token_descriptor(token, type);
}

PyObject* intern_compact_type_name(OnceCell& cell, std::span<const SharedName> terminal_names, std::uint32_t id) {
  // A filled cell answers before the id is checked; only the first use of a terminal reaches the
  // lookup below.
  if (PyObject* stored = cell.get()) return stored;
  if (id >= terminal_names.size()) throw InternalError("internal: terminal id outside the name cache");
  return cell.fill(new_interned_str(*terminal_names[id]));
}

}  // namespace quenvik::py
