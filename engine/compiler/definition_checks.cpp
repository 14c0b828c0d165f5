// Definition checks. See definition_checks.h.
//
// Names taken from sets are sorted before one is reported, so that the report
// never depends on hash order.
#include "engine/compiler/definition_checks.h"

#include <algorithm>
#include <unordered_set>

#include "engine/base/common.h"
#include "engine/base/quoted.h"

namespace quenvik {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::expected<void, std::string> check_definition(const DefinitionTable& table, const std::string& name,
                                                  const Definition& def) {
  // Parameters are checked before the tree, and for each one a clash with a definition is reported
  // ahead of a repeat.
  for (std::size_t i = 0; i < def.params.size(); ++i) {
    const std::string& p = def.params[i];
    if (table.find(p) != nullptr)
      return std::unexpected("Template Parameter conflicts with rule " + message_excerpt(p) + " (in template " +
                             message_excerpt(name) + ")");
    // Searches only the parameters before this one, so it cannot find itself. For (a, b, a) the
    // third turn looks through a and b, finds the first a and reports the duplicate.
    if (std::find(def.params.begin(), def.params.begin() + static_cast<std::ptrdiff_t>(i), p) !=
        def.params.begin() + static_cast<std::ptrdiff_t>(i))
      return std::unexpected("Duplicate Template Parameter " + message_excerpt(p) + " (in template " +
                             message_excerpt(name) + ")");
  }
  // A declared terminal has no tree and so uses no names.
  if (!def.tree) return {};
  const std::string kind = def.is_term ? "terminal" : "rule";
  const std::string where = " (in " + kind + " " + message_excerpt(name) + ")";

  for (const auto& [used, args] : collect_template_usages(*def.tree)) {
    // A parameter may stand where a template name is expected. Its target is not known until the
    // template is applied, so neither existence nor argument count can be checked here.
    if (contains(def.params, used)) continue;
    const Definition* target = table.find(used);
    if (target == nullptr)
      return std::unexpected("Template '" + message_excerpt(used) + "' used but not defined" + where);
    // A plain rule has no parameters, so using one with two arguments is reported as expected 0,
    // got 2.
    if (target->params.size() != args)
      return std::unexpected("Wrong number of template arguments used for " + message_excerpt(used) + " (expected " +
                             std::to_string(target->params.size()) + ", got " + std::to_string(args) + ")" + where);
  }

  // Template uses come first, so a wrong use is reported ahead of an undefined plain name in the
  // same definition.
  std::unordered_set<std::string> used_set;
  collect_used_symbols(*def.tree, used_set);
  std::vector<std::string> used(used_set.begin(), used_set.end());
  std::sort(used.begin(), used.end());
  for (const std::string& u : used) {
    // Inside a template the parameters count as defined names.
    if (table.find(u) != nullptr || contains(def.params, u)) continue;
    const std::string capitalised = def.is_term ? "Terminal" : "Rule";
    return std::unexpected(capitalised + " '" + message_excerpt(u) + "' used but not defined" + where);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_definitions(const DefinitionTable& table,
                                                   const std::vector<std::string>& ignore) {
  for (const std::string& name : table.order) {
    const Definition* def = table.find(name);
    // Each name in `order` must have an entry in the map; a gap is a fault of the engine, not of
    // the grammar, and therefore throws.
    if (def == nullptr) throw InternalError("no entry found for key");
    if (auto checked = check_definition(table, name, *def); !checked) return checked;
  }
  // Unlike the checks above, which stop at the first failure, this one gathers every undefined
  // name into one message. If WS and B are missing, it reads {'B', 'WS'}; a name ignored twice is
  // listed twice.
  std::vector<std::string> undefined;
  for (const std::string& name : ignore)
    if (table.find(name) == nullptr) undefined.push_back("'" + message_excerpt(name) + "'");
  if (undefined.empty()) return {};
  std::sort(undefined.begin(), undefined.end());
  std::string joined;
  for (const std::string& u : undefined) joined += (joined.empty() ? "" : ", ") + u;
  return std::unexpected("Terminals {" + joined + "} were marked to ignore but were not defined!");
}

}  // namespace quenvik
