// Releasing and visiting the resolved table's Python objects (see
// resolved_table.h).
#include "python/transform/resolved_table.h"

#include "python/runtime/threads/gil.h"

namespace quenvik::py {

ResolvedTable::~ResolvedTable() {
  if (!Py_IsInitialized()) {
    // Nothing left to release the objects into.
    for (auto& entry : entries) {
      // Each reference is let go without a decrement; a PyRef still set would do that in its own
      // destructor, after the interpreter is gone.
      entry.wrapper.release();
      entry.callable.release();
      entry.name.release();
    }
    for (auto& callable : token_callables) callable.release();
    side_tree_callable.release();
    tree_class.release();
    token_class.release();
    token_factory.release();
    return;
  }
  // The members are destroyed after this body, when the lock is already given back, so they are
  // emptied while `gil` still holds it.
  AcquiredGil gil;
  entries.clear();
  token_callables.clear();
  side_tree_callable = PyRef();
  tree_class = PyRef();
  token_class = PyRef();
  token_factory = PyRef();
}

int ResolvedTable::traverse(visitproc visit, void* arg) const {
  for (const ResolvedEntry& entry : entries) {
    // Py_VISIT skips a null pointer and returns from this method at once when the visitor gives a
    // non-zero result.
    Py_VISIT(entry.callable.get());
    if (entry.convention == CallingConvention::Wrapper) Py_VISIT(entry.wrapper.get());
  }
  for (const PyRef& callable : token_callables) Py_VISIT(callable.get());
  Py_VISIT(side_tree_callable.get());
  Py_VISIT(tree_class.get());
  if (tree_class) Py_VISIT(token_class.get());
  Py_VISIT(token_factory.get());
  return 0;
}

}  // namespace quenvik::py
