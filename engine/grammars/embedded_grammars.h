// The texts of engine/grammars/*.tolm as the build embeds them into the
// library (embed_grammars.cmake writes the definition). Only the built-in
// grammar loader reads them; see builtin_grammars.h.
#pragma once

#include <string_view>
#include <vector>

namespace quenvik {

struct EmbeddedGrammar {
  std::string_view file;  // "common.tolm"
  std::string_view text;
};

// In file-name order.
const std::vector<EmbeddedGrammar>& embedded_grammars();

}  // namespace quenvik
