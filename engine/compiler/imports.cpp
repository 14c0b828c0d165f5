// The import step of grammar loading (see imports.h). Grammars cannot be
// imported yet: any `%import` is refused with a grammar error, after the whole
// text has been read, so that a syntax error elsewhere is still reported first.
#include "engine/compiler/imports.h"

namespace quenvik {

std::expected<void, std::string> load_imports(GrammarBuilder&, std::vector<ImportStatement> imports,
                                              const std::string&, const std::shared_ptr<const ImportNamespace>&) {
  if (imports.empty()) return {};
  std::string path;
  for (const std::string& c : imports.front().components) path += (path.empty() ? "" : ".") + c;
  return std::unexpected("%import is not supported yet (importing " + path + ")");
}

}  // namespace quenvik
