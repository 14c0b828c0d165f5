// First phase of the table builder: numbers the symbols, turns the caller's
// rule records into build rules, adds one root rule "$root_<start>" per
// distinct start name, refuses duplicate rules and non-terminals without rules,
// indexes the rules by origin and computes the nullable non-terminals.
#include <set>

#include "engine/base/quoted.h"
#include "engine/lalr/build_internal.h"

namespace quenvik {

std::uint32_t intern_symbol(SymbolInterner& symbols, bool is_terminal, const std::string& name) {
  auto& ids = is_terminal ? symbols.terminal_ids : symbols.nonterminal_ids;
  auto it = ids.find(name);
  if (it != ids.end()) return it->second;
  if (symbols.names.size() >= kNoState) throw InternalError("too many grammar symbols");
  auto id = static_cast<std::uint32_t>(symbols.names.size());
  symbols.names.push_back(name);
  symbols.is_terminal.push_back(is_terminal);
  ids.emplace(name, id);
  return id;
}

std::string display_rule(const BuildGrammar& g, const BuildRule& rule) {
  std::string out = "<" + message_excerpt(g.name(rule.origin)) + " : ";
  for (std::size_t i = 0; i < rule.expansion.size(); ++i) {
    if (i) out += ' ';
    out += message_excerpt(g.name(rule.expansion[i]));
  }
  out += '>';
  return out;
}

std::expected<BuildGrammar, std::string> prepare_build_grammar(const std::vector<RuleRecord>& rules,
                                                               const std::vector<std::string>& start_names) {
  BuildGrammar g;
  intern_symbol(g.symbols, true, "$END");
  if (rules.size() >= 0x7fffffffu) throw InternalError("too many rules for the table's cell encoding");

  g.rules.reserve(rules.size() + start_names.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const RuleRecord& rec = rules[i];
    BuildRule br;
    br.source = static_cast<std::uint32_t>(i);
    br.origin = intern_symbol(g.symbols, false, rec.origin);
    br.expansion.reserve(rec.expansion.size());
    for (const Symbol& s : rec.expansion) br.expansion.push_back(intern_symbol(g.symbols, s.is_terminal, s.name));
    br.priority = rec.priority;
    g.rules.push_back(std::move(br));
  }
  g.root_rule_start.assign(g.rules.size(), kNoState);

  std::set<std::string> seen_starts;
  for (const std::string& name : start_names) {
    if (!seen_starts.insert(name).second) continue;
    std::uint32_t root = intern_symbol(g.symbols, false, "$root_" + name);
    std::uint32_t start = intern_symbol(g.symbols, false, name);
    auto rule_index = static_cast<std::uint32_t>(g.rules.size());
    g.rules.push_back(BuildRule{std::nullopt, {start}, std::nullopt, root});
    g.root_rule_start.push_back(static_cast<std::uint32_t>(g.starts.size()));
    g.start_root_rule.push_back(rule_index);
    g.starts.push_back(name);
  }

  // Duplicates: every repeat of an (origin, expansion) pair is listed.
  std::set<std::vector<std::uint32_t>> pairs;
  std::string repeats;
  for (const BuildRule& r : g.rules) {
    std::vector<std::uint32_t> key{r.origin};
    key.insert(key.end(), r.expansion.begin(), r.expansion.end());
    if (!pairs.insert(std::move(key)).second) {
      if (!repeats.empty()) repeats += ", ";
      repeats += display_rule(g, r);
    }
  }
  if (!repeats.empty()) return std::unexpected("Rules defined twice: " + repeats);

  // Undefined non-terminals: the first one in rule order, then symbol order.
  std::vector<bool> defined(g.symbols.names.size(), false);
  for (const BuildRule& r : g.rules) defined[r.origin] = true;
  for (const BuildRule& r : g.rules)
    for (std::uint32_t s : r.expansion)
      if (!g.is_terminal(s) && !defined[s])
        return std::unexpected("Using an undefined rule: " + message_excerpt(g.name(s)));

  g.rules_by_origin.assign(g.symbols.names.size(), {});
  for (std::size_t i = 0; i < g.rules.size(); ++i)
    g.rules_by_origin[g.rules[i].origin].push_back(static_cast<std::uint32_t>(i));

  // Nullable: passes over the caller's rules until one adds nothing. A
  // chain of rules that derive nothing one through the next takes a pass
  // per rule, so each pass counts as the symbols it reads.
  g.nullable.assign(g.symbols.names.size(), false);
  std::uint64_t symbols_read = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) symbols_read += g.rules[i].expansion.size() + 1;
  BuildPauses pause;
  for (bool changed = true; changed;) {
    changed = false;
    pause.tick(symbols_read);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const BuildRule& r = g.rules[i];
      if (g.nullable[r.origin]) continue;
      bool all = true;
      for (std::uint32_t s : r.expansion) all = all && g.nullable[s];
      if (all) {
        g.nullable[r.origin] = true;
        changed = true;
      }
    }
  }
  return g;
}

}  // namespace quenvik
