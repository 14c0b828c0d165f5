// The table of built-in grammars; see builtin_grammars.h. A row whose .tolm
// file is not in this folder serves nothing: an import of it fails as an
// import of a missing file does.
#include "engine/grammars/builtin_grammars.h"

#include <array>
#include <string_view>

#include "engine/grammars/embedded_grammars.h"

namespace quenvik {

namespace {

constexpr std::string_view kFolder = "grammars/";

constexpr std::array<std::string_view, 4> kBuiltinFiles = {
    "grammars/common.tolm",
    "grammars/unicode.tolm",
    "grammars/python.tolm",
    "grammars/tolm.tolm",
};

}  // namespace

std::optional<std::pair<std::string, std::string>> load_builtin_grammar(const std::optional<std::string>& base,
                                                                        const std::string& import_path) {
  if (base) return std::nullopt;
  std::string candidate = std::string(kFolder) + import_path;
  for (std::string_view file : kBuiltinFiles) {
    if (candidate != file) continue;
    const std::string_view name = file.substr(kFolder.size());
    for (const EmbeddedGrammar& grammar : embedded_grammars()) {
      if (grammar.file == name) return std::pair{std::move(candidate), std::string(grammar.text)};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quenvik
