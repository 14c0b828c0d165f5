// The checks that a loaded grammar passes before anything is compiled:
// template parameters that clash with definitions or with each other,
// template uses of undefined templates or with the wrong number of
// arguments, names used but never defined, and `%ignore` names without a
// definition. The first failing definition, in definition order, is reported.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "engine/compiler/definition_table.h"

namespace quenvik {

std::expected<void, std::string> check_definitions(const DefinitionTable& table,
                                                   const std::vector<std::string>& ignore);

}  // namespace quenvik
