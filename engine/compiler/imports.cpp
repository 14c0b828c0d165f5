// The import step of grammar loading (see imports.h), in three stages:
// grouping the statements by module path, finding and loading each module's
// text, and merging what the group imports into the importing builder.
//
// A nested load runs the whole imported text, so an error anywhere in it
// fails the import even when it concerns names that nobody imports.
#include "engine/compiler/imports.h"

#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/base/common.h"
#include "engine/base/quoted.h"
#include "engine/base/stack_room.h"
#include "engine/base/utf8.h"
#include "engine/compiler/grammar_builder.h"
#include "engine/compiler/used_files.h"
#include "engine/grammars/builtin_grammars.h"

namespace quenvik {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The imports of one module within one grammar text.
struct ImportGroup {
  std::optional<std::string> base;                       // where relative imports are looked up
  std::unordered_map<std::string, std::string> aliases;  // imported name -> local name
};

// Relative imports are looked up beside the importing file; grammar text
// without a file has no such place, so the loaders get no base directory
// (and the built-in grammars may answer).
std::optional<std::string> base_directory(const ImportStatement& statement, const std::string& source_path) {
  if (!statement.relative || source_path == "<string>") return std::nullopt;
  const std::size_t slash = source_path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return source_path.substr(0, slash);
}

struct Groups {
  std::vector<std::vector<std::string>> order;  // module paths, by first statement
  std::map<std::vector<std::string>, ImportGroup> by_path;
};

std::expected<Groups, std::string> group_imports(std::vector<ImportStatement> imports, const std::string& source_path) {
  Groups groups;
  for (ImportStatement& statement : imports) {
    std::vector<std::string> module_path;
    std::unordered_map<std::string, std::string> aliases;
    if (auto* list = std::get_if<ImportStatement::NameList>(&statement.argument)) {
      module_path = statement.components;
      for (std::string& name : list->names) aliases.insert_or_assign(name, name);
    } else {
      if (statement.components.size() < 2)
        return std::unexpected("Nothing was imported from grammar `" +
                               message_excerpt(join(statement.components, ".")) + "`");
      module_path.assign(statement.components.begin(), statement.components.end() - 1);
      std::string name = statement.components.back();
      auto* alias = std::get_if<ImportStatement::Alias>(&statement.argument);
      std::string local = alias != nullptr ? alias->name : name;
      aliases.insert_or_assign(std::move(name), std::move(local));
    }
    std::optional<std::string> base = base_directory(statement, source_path);
    auto [it, inserted] = groups.by_path.try_emplace(module_path);
    if (inserted) {
      it->second.base = std::move(base);
      groups.order.push_back(std::move(module_path));
    } else if (it->second.base != base) {
      return std::unexpected("Inconsistent base_path for " + message_excerpt(join(module_path, ".")) + ".");
    }
    for (auto& [name, local] : aliases) it->second.aliases.insert_or_assign(name, std::move(local));
  }
  return groups;
}

struct ServedGrammar {
  std::string path;
  std::string text;
  bool from_stdlib = false;
};

// The caller's loaders in their order, then the built-in grammars.
std::optional<ServedGrammar> find_grammar(const std::vector<const ImportLoader*>& loaders,
                                          const std::optional<std::string>& base, const std::string& import_path) {
  std::optional<std::pair<std::string, std::string>> found;
  bool from_stdlib = false;
  for (const ImportLoader* loader : loaders) {
    if ((found = loader->load(base, import_path))) break;
  }
  if (!found) {
    found = load_builtin_grammar(base, import_path);
    from_stdlib = true;
  }
  if (!found) return std::nullopt;
  // The lexers read grammar text as UTF-8 without checking it again.
  if (find_invalid_utf8(found->second) != std::string::npos)
    throw InternalError("an import loader served text that is not UTF-8: " + found->first);
  return ServedGrammar{std::move(found->first), std::move(found->second), from_stdlib};
}

bool on_chain(const LoadingImport* chain, bool from_stdlib, const std::string& path) {
  for (; chain != nullptr; chain = chain->outer) {
    if (chain->from_stdlib == from_stdlib && chain->path == path) return true;
  }
  return false;
}

// The names of the nested table that the group's imported names need: the
// roots (under their local names), and everything their rules use, followed
// breadth-first. Terminals add nothing; the nested load has inlined what they
// use.
std::unordered_set<std::string> needed_names(const DefinitionTable& nested, const ImportGroup& group,
                                             const ImportNamespace& ns) {
  std::deque<std::string> queue;
  for (const auto& [name, local] : group.aliases) queue.push_back(ns.rename(name));
  std::unordered_set<std::string> visited;
  std::unordered_set<std::string> used;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    if (visited.contains(name)) continue;
    const Definition* def = nested.find(name);
    visited.insert(std::move(name));
    if (def == nullptr || def->is_term || !def->tree) continue;
    used.clear();
    collect_used_symbols(*def->tree, used);
    for (const std::string& param : def->params) used.erase(param);
    for (const std::string& next : used) {
      if (!visited.contains(next)) queue.push_back(next);
    }
  }
  return visited;
}

std::expected<void, std::string> load_group(GrammarBuilder& builder, const std::vector<std::string>& module_path,
                                            const ImportGroup& group,
                                            const std::shared_ptr<const ImportNamespace>& parent) {
  auto ns = std::make_shared<ImportNamespace>();
  ns->prefix = join(module_path, "__");
  ns->aliases = group.aliases;
  ns->parent = parent;

  const std::string dotted = message_excerpt(join(module_path, "."));
  const std::string import_path = join(module_path, "/") + ".tolm";
  // Before the loaders: a host's loader, and what it may build, run below
  // this level's frames.
  if (!stack_has_room(kImportLevelRoom))
    throw_no_stack_room("Cannot import grammar " + dotted +
                        ": this thread's stack has no room left for the import (or for a loader that builds "
                        "under it)");
  std::optional<ServedGrammar> served = find_grammar(builder.loaders, group.base, import_path);
  if (!served) return std::unexpected("Cannot import grammar " + dotted + " (" + message_excerpt(import_path) + ")");

  if (on_chain(builder.loading, served->from_stdlib, served->path))
    return std::unexpected("Cannot import grammar " + dotted + " (" + message_excerpt(served->path) +
                           "): import cycle");
  const std::size_t depth = builder.loading != nullptr ? builder.loading->depth + 1 : 1;
  if (depth > kMaxImportDepth)
    return std::unexpected("Cannot import grammar " + dotted + " (" + message_excerpt(served->path) +
                           "): imports nested more than " + std::to_string(kMaxImportDepth) + " deep");

  if (builder.collector) {
    auto recorded = builder.collector->record(served->from_stdlib, served->path, served->text);
    if (!recorded) return recorded;
  }

  GrammarBuilder nested;
  nested.loaders = builder.loaders;
  nested.collector = builder.collector;
  nested.keep_all_tokens = builder.keep_all_tokens;
  const LoadingImport loading{served->from_stdlib, served->path, builder.loading, depth};
  nested.loading = &loading;
  auto loaded = nested.load_grammar(served->text, served->path, ns);
  if (!loaded) return loaded;
  nested.loading = nullptr;

  const std::unordered_set<std::string> kept = needed_names(nested.table, group, *ns);
  for (const std::string& name : nested.table.order) {
    if (kept.contains(name) && builder.table.find(name) != nullptr)
      return std::unexpected("Cannot import '" + message_excerpt(name) + "' from '" + message_excerpt(import_path) +
                             "': Symbol already defined.");
  }
  // The nested builder's ignore list is always empty: %ignore acts only at the
  // top level.
  for (auto& [name, def] : ordered_definitions(std::move(nested.table))) {
    if (kept.contains(name)) builder.insert_definition(std::move(name), std::move(def));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> load_imports(GrammarBuilder& builder, std::vector<ImportStatement> imports,
                                              const std::string& source_path,
                                              const std::shared_ptr<const ImportNamespace>& ns) {
  auto groups = group_imports(std::move(imports), source_path);
  if (!groups) return std::unexpected(std::move(groups.error()));
  for (const std::vector<std::string>& module_path : groups->order) {
    auto it = groups->by_path.find(module_path);
    if (it == groups->by_path.end()) throw InternalError("aggregated import");
    auto loaded = load_group(builder, module_path, it->second, ns);
    if (!loaded) return loaded;
  }
  return {};
}

}  // namespace quenvik
