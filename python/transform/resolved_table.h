// The transformer's callables bound to one grammar: what `_quenvik_resolve`
// answered, checked and kept by display id (the rule callbacks with their
// calling conventions) and by terminal id (the token callbacks), with the
// classes of the Python half that the flush needs. Made once per build by
// transformer_resolve.cpp and immutable after; the Tolm object, the bridge
// and every parse share it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/instance/parse_result.h"
#include "python/runtime/objects/py_ref.h"
#include "python/token/token_factory.h"

namespace quenvik::py {

enum class CallingConvention : std::uint8_t { List = 0, Spread = 1, Wrapper = 2, Default = 3 };

struct ResolvedEntry {
  CallingConvention convention = CallingConvention::Default;
  PyRef wrapper;   // Wrapper only
  PyRef callable;  // any object
  PyRef name;      // the display name, interned
};

// Dies under the interpreter lock, as BatchState does (batch_state.h): its
// owners are the bridges and the Tolm object's state.
struct ResolvedTable {
  std::vector<ResolvedEntry> entries;  // by display id
  std::vector<PyRef> token_callables;  // by terminal id; null: no callback
  // The terminal names (shared with the tokens made from them) and their strs.
  std::shared_ptr<PyNameCache> names;
  std::shared_ptr<const ParseTable> tables;
  PyRef side_tree_callable;
  PyRef tree_class;     // quenvik.tree.Tree, exactly when positions are propagated
  PyRef token_class;    // quenvik.lexer.Token, with tree_class
  PyRef token_factory;  // quenvik.lexer._default_token_factory, with fast tokens off
  bool fast_tokens = true;

  ResolvedTable() = default;
  ResolvedTable(const ResolvedTable&) = delete;
  ResolvedTable& operator=(const ResolvedTable&) = delete;
  ~ResolvedTable();

  bool propagates_positions() const { return static_cast<bool>(tree_class); }
  // Visits every Python object of the table (for the owner's collector slot).
  int traverse(visitproc visit, void* arg) const;
};

}  // namespace quenvik::py
