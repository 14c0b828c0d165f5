// Listing a grammar's imports (see import_listing.h).
#include "engine/compiler/import_listing.h"

#include <memory>

#include "engine/compiler/grammar_builder.h"
#include "engine/compiler/used_files.h"

namespace quenvik {

// Runs a grammar load only for its effect on a shared collector: the builder and its definitions
// die with the inner scope, which also releases the builder's collector reference before the files
// are taken out.
std::expected<std::vector<UsedFile>, std::string> list_grammar_imports(
    std::string_view text, const std::vector<const ImportLoader*>& loaders) {
  auto collector = std::make_shared<UsedFileCollector>(true);
  {
    GrammarBuilder builder;
    builder.loaders = loaders;
    builder.collector = collector;
    if (auto loaded = builder.load_grammar(text, "<string>", nullptr); !loaded) return std::unexpected(loaded.error());
  }
  return take_used_files(std::move(collector));
}

}  // namespace quenvik
