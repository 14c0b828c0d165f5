// The three tag sentinels: plain `object()` instances that mark the first
// item of every descriptor tuple built natively (tree, token, eager tree).
// The Python half tells descriptor kinds apart by identity against the
// module's `_TREE_TAG`, `_TOKEN_TAG` and `_ETREE_TAG`, so every producer
// takes the very objects the module exposes from here. They are made once per
// process, on first use, and never released.
#pragma once

#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {

// New references; need the interpreter lock. Throw InternalError
// ("builtins.object() is infallible") when the sentinels cannot be made.
PyRef tree_tag();
PyRef token_tag();
PyRef etree_tag();

}  // namespace quenvik::py
