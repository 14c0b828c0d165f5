// `%import` as loading sees it: the statement as the meta-AST walk reads it,
// and the step of GrammarBuilder::load_grammar that loads the imported
// grammars and merges their definitions before the grammar's own statements
// run.
//
// The statements of one text are grouped by module path (`%import common.WS`
// and `%import common (INT)` load common once). Each group's text comes from
// the builder's loaders, tried in order, and then from the built-in grammars;
// it is loaded into a fresh builder under a namespace that qualifies its names
// (common__INT), cut down to what the imported names need, and merged.
#pragma once

#include <cstddef>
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

// A grammar file that an import is loading, linked to the one that imports
// it: the chain of files whose load has not finished. A file met again on its
// own chain is an import cycle.
struct LoadingImport {
  bool from_stdlib = false;
  const std::string& path;  // the joined path of the serving loader
  const LoadingImport* outer = nullptr;
  std::size_t depth = 1;  // files on the chain, this one included
};

// Imports nest at most this deep. Cycles are refused on their own; this bounds
// what a chain of ever new paths (a loader that makes up a path per base
// directory) could do to the stack.
inline constexpr std::size_t kMaxImportDepth = 64;

// The stack that one level of nested imports takes (stack_room.h), checked
// as the level begins: its own frames down to the next level (2.1 KiB, x86-64
// with g++ 12 -O2), or down to a host's loader and the loader's own frames
// down to a build it starts, which checks its own room (from a build's entry
// through its first level to the loader, 8.9 KiB; the Python binding's
// margin for a loader's frames is 8 KiB), whichever goes deeper.
inline constexpr std::size_t kImportLevelRoom = 16 * 1024;

// Loads every imported grammar of one text (the statements in source order)
// into `builder`. `source_path` is the importing grammar's path and `ns` the
// namespace under which it is itself loaded (null at the top level).
std::expected<void, std::string> load_imports(GrammarBuilder& builder, std::vector<ImportStatement> imports,
                                              const std::string& source_path,
                                              const std::shared_ptr<const ImportNamespace>& ns);

}  // namespace quenvik
