// `%import` as loading sees it: the statement as the meta-AST walk reads it,
// and the step of GrammarBuilder::load_grammar that loads the imported
// grammars and merges their definitions before the grammar's own statements
// run.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quenvik {

struct GrammarBuilder;
struct ImportNamespace;

// `%import a.b.c`, `%import a.b.c -> alias`, `%import a.b (x, y)`; a leading
// dot makes the path relative to the importing grammar's file.
struct ImportStatement {
  struct Alias {
    std::string name;
  };
  struct NameList {
    std::vector<std::string> names;
  };
  std::vector<std::string> components;
  bool relative = false;
  std::variant<std::monostate, Alias, NameList> argument;
};

// Loads every imported grammar of one text (the statements in source order)
// into `builder`. `source_path` is the importing grammar's path and `ns` the
// namespace under which it is itself loaded (null at the top level).
std::expected<void, std::string> load_imports(GrammarBuilder& builder, std::vector<ImportStatement> imports,
                                              const std::string& source_path,
                                              const std::shared_ptr<const ImportNamespace>& ns);

}  // namespace quenvik
