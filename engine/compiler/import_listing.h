// Listing the grammar files that a grammar text imports, recursively, without
// compiling anything: the text is loaded as a compile would load it (every
// `%import` served by the caller's loaders, then the built-in grammars), and
// the files served are reported in load order, each once.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compiler/compiled_grammar.h"

namespace quenvik {

// `text` is named "<string>", so its relative imports are asked without a
// base. Fails with the load's message (for example "Cannot import grammar
// {} ({})").
std::expected<std::vector<UsedFile>, std::string> list_grammar_imports(std::string_view text,
                                                                       const std::vector<const ImportLoader*>& loaders);

}  // namespace quenvik
