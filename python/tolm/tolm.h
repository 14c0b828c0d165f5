// The Tolm class (see tolm.cpp): the parser Python code builds from grammar
// text or a saved grammar. Its state is tolm_object.h; its methods live in
// one file per concern (tolm_parse.cpp, tolm_interactive.cpp,
// tolm_introspection.cpp).
#pragma once

#include "python/runtime/objects/class_registry.h"

namespace quenvik::py {

const ClassDefinition& tolm_class();

}  // namespace quenvik::py
