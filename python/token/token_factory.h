// How lexed tokens become Python objects. A Tolm instance chooses once, by
// its `fast_tokens` option, between a FastToken and the 9-item descriptor tuple
//   (_TOKEN_TAG, type, text, start_pos, end_pos, line, end_line, column,
//    end_column)
// from which the Python half builds its own str-subclass token. Positions in
// the tuple are in the engine's order, None where the lexed token holds
// 4294967295.
//
// The names a grammar hands to Python live in one PyNameCache per compiled
// grammar, shared by the Tolm object and what it makes: terminal names shared
// by reference count with the FastTokens of that terminal, and write-once
// cells for their interned strs and the tree display names.
//
// Everything here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/instance/lexing.h"
#include "engine/instance/parse_result.h"
#include "python/runtime/objects/once_cell.h"
#include "python/token/fast_token_data.h"

namespace quenvik::py {

struct PyNameCache {
  std::vector<SharedName> terminal_names;  // by terminal id
  std::vector<OnceCell> type_strs;         // by terminal id
  std::vector<OnceCell> symbol_strs;       // by display id, filled by the tree descriptors

  PyNameCache() = default;
  PyNameCache(const PyNameCache&) = delete;
  PyNameCache& operator=(const PyNameCache&) = delete;
  // The last owner may let go without the interpreter lock: the cells are
  // emptied with the lock taken.
  ~PyNameCache();
};

// Copies the terminal names; makes no Python object.
std::shared_ptr<PyNameCache> build_name_cache(std::span<const std::string> terminal_names,
                                              std::size_t display_name_count);
std::shared_ptr<PyNameCache> build_name_cache(const ParseTable& tables);

// A FastToken (fast_tokens on) or a descriptor tuple; a new reference, or
// null with an exception set. A terminal id outside the cache gives the type
// "".
PyObject* make_py_token(PyNameCache& cache, const LexedToken& token, bool fast_tokens);
// A FastToken of a lexed token, left out of the cyclic collector (it holds
// only strings); a new reference, or null with an exception set.
PyObject* new_lexed_fast_token(const LexedToken& token, SharedName name);
// `type` is the terminal name's str (borrowed).
PyObject* make_str_token_descriptor(const LexedToken& token, PyObject* type);

// Fills a write-once cell with the interned str of terminal `id`'s name and
// gives it (borrowed).
PyObject* intern_compact_type_name(OnceCell& cell, std::span<const SharedName> terminal_names, std::uint32_t id);

}  // namespace quenvik::py
