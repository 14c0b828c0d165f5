// The FastToken class: construction, the type and value properties with
// their overrides, the position properties, copies and pickling, and the
// collector's slots, over the state of fast_token_data.h. It behaves like a
// str of its text through the slots of fast_token_str.cpp and the str
// methods that str_forwarders.cpp installs.
#pragma once

#include "python/runtime/objects/class_registry.h"

namespace quenvik::py {

const ClassDefinition& fast_token_class();

}  // namespace quenvik::py
