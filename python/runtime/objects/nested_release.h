// Releasing what a native object holds from its dealloc. When the released
// objects are native objects of the same kind (a parser held as a handle of
// another parser, and so on), every link of such a chain would free the next
// one from inside its own dealloc, one native frame per link, and a long
// chain would overflow the stack. CPython bounds that nesting for its own
// containers only.
#pragma once

#include <vector>

#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {

// Drops `reference` (interpreter lock held). Nested inside other such
// releases deeper than a small bound, the reference is parked instead and
// the outermost release on the thread drops the parked ones one at a time,
// so the native stack stays bounded however long the chain. Without memory
// to park it, a reference is dropped in place while the stack has room, and
// kept for good past that.
void release_from_dealloc(PyRef reference) noexcept;
// The same for several references.
void release_from_dealloc(std::vector<PyRef> references) noexcept;

}  // namespace quenvik::py
