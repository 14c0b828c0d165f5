// Rule assembly and pruning. See rule_assembly.h.
//
// Orders that users see (the duplicate report, rule order, name numbering)
// come from lists; the hash maps beside them only speed up lookups. The
// removal of unreferenced rules counts, per rule name, the references from
// other rules, and releases a rule when its count drops to zero: the same
// fixpoint as repeated passes, in one.
#include "engine/compiler/rule_assembly.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "engine/base/quoted.h"
#include "engine/compiler/ebnf_simplify.h"

namespace quenvik {

namespace {

// The identity of a rule for the duplicate check: origin and symbol names.
std::string rule_key(const PendingRule& rule) {
  // Alias, priority and filter_out are left out, so two alternatives that differ in those alone
  // count as duplicates. The zero byte keeps names apart (symbols "ab" "c" against "a" "bc"), and
  // T or N keeps a terminal from matching a nonterminal of the same name. Origin a with terminal B
  // and nonterminal c gives a, 0, TB, 0, Nc.
  std::string key = rule.origin;
  for (const Symbol& sym : rule.expansion) {
    key += '\0';
    key += sym.is_terminal ? 'T' : 'N';
    key += sym.name;
  }
  return key;
}

// Origin a with symbols B and c reads <a : B c>; an empty expansion reads <a :>.
std::string describe_rule(const PendingRule& rule) {
  std::string text = "<" + message_excerpt(rule.origin) + " :";
  for (const Symbol& sym : rule.expansion) text += " " + message_excerpt(sym.name);
  return text + ">";
}

std::int32_t negated(std::int32_t v) {
  // Negating the smallest value would overflow, which is undefined for signed integers, so it
  // becomes the largest one.
  return v == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max() : -v;
}

// Gives each distinct name its position in the list it appends to. Interning a, b, a returns 0, 1,
// 0 and leaves {a, b}. The list must start empty and grow through this class alone, or positions
// and names drift apart.
class NameIndex {
 public:
  explicit NameIndex(std::vector<std::string>& names) : names_(names) {}
  std::uint32_t intern(const std::string& name) {
    auto [it, fresh] = index_.try_emplace(name, static_cast<std::uint32_t>(names_.size()));
    if (fresh) names_.push_back(name);
    return it->second;
  }

 private:
  std::vector<std::string>& names_;
  std::unordered_map<std::string, std::uint32_t> index_;
};

std::expected<std::vector<PendingRule>, std::string> read_alternatives(std::vector<BnfRule>& rules,
                                                                       ExpansionBudget& budget) {
  std::vector<PendingRule> pending;
  for (BnfRule& rule : rules) {
    // Simplifies the tree in place; the pointers collected below point into it, so it must not
    // change again in this round.
    if (auto done = simplify_rule_tree(rule.tree, budget, rule.name); !done) return std::unexpected(done.error());
    std::vector<const EbnfNode*> alts;
    if (rule.tree.kind == EbnfKind::Alternatives)
      for (const EbnfNode& child : rule.tree.children) alts.push_back(&child);
    else
      alts.push_back(&rule.tree);
    for (std::size_t i = 0; i < alts.size(); ++i) {
      auto alt = RuleTreeToText(*alts[i]);
      if (!alt) return std::unexpected(alt.error());
      // The added one makes an empty alternative count as work too.
      budget.pauses.tick(alt->symbols.size() + 1);
      if (alt->alias && rule.name.starts_with('_'))
        return std::unexpected("Rule " + message_excerpt(rule.name) +
                               " is marked for expansion (it starts with an underscore) and isn't allowed to have "
                               "aliases (alias=" +
                               message_excerpt(*alt->alias) + ")");
      PendingRule p;
      p.origin = rule.name;
      // Has to be known before the loop: once there is a placeholder, the symbols ahead of it need
      // a flag as well.
      const bool has_placeholder = std::any_of(alt->symbols.begin(), alt->symbols.end(), [](const RuleSymbol& s) {
        return s.kind == RuleSymbol::Kind::Placeholder;
      });
      for (RuleSymbol& sym : alt->symbols) {
        // One flag per symbol as read, placeholders included, though these do not enter the
        // expansion. A, placeholder, B gives the flags {false, true, false} and the expansion {A,
        // B}. Without a placeholder the flags stay empty.
        if (has_placeholder) p.empty_indices.push_back(sym.kind == RuleSymbol::Kind::Placeholder);
        if (sym.kind == RuleSymbol::Kind::Terminal)
          p.expansion.push_back(Symbol::terminal(std::move(sym.name), sym.filter_out && !rule.keep_all_tokens));
        else if (sym.kind == RuleSymbol::Kind::Nonterminal)
          p.expansion.push_back(Symbol::nonterminal(std::move(sym.name)));
      }
      p.alias = std::move(alt->alias);
      p.template_source = rule.template_source;
      p.priority = rule.priority;
      // The position within this rule's own alternatives; it starts again at 0 for the next rule.
      p.order = i;
      p.keep_all_tokens = rule.keep_all_tokens;
      p.expand1 = rule.expand1;
      pending.push_back(std::move(p));
    }
  }
  return pending;
}

std::expected<std::vector<PendingRule>, std::string> drop_duplicates(std::vector<PendingRule> pending,
                                                                     ExpansionBudget& budget) {
  std::unordered_map<std::string, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;  // in order of first appearance
  for (std::size_t i = 0; i < pending.size(); ++i) {
    budget.pauses.tick(pending[i].expansion.size() + 1);
    // groups.size() is the index that a new group will get, so it is pushed right after a fresh
    // insertion.
    auto [it, fresh] = group_of.try_emplace(rule_key(pending[i]), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::string report;
  for (const auto& group : groups) {
    // Repeated empty expansions are no error, as several optionals can each vanish; they merge
    // into the first below. Other repeats are all gathered, so one report names every clash.
    if (group.size() < 2 || pending[group.front()].expansion.empty()) continue;
    for (std::size_t i : group) report += "\n  * " + describe_rule(pending[i]);
  }
  if (!report.empty())
    return std::unexpected("Rules defined twice: " + report +
                           "\n\n(Might happen due to colliding expansion of optionals: [] or ?)");
  std::vector<PendingRule> kept;
  kept.reserve(groups.size());
  // Past the report, a group with several members holds empty expansions, and the first one keeps
  // its alias, order and priority.
  for (const auto& group : groups) {
    budget.pauses.tick(group.size());
    kept.push_back(std::move(pending[group.front()]));
  }
  return kept;
}

std::vector<PendingRule> drop_unreferenced(std::vector<PendingRule> pending, const std::vector<std::string>& start,
                                           ExpansionBudget& budget) {
  // refs[name]: references to `name` from rules of another origin.
  std::unordered_map<std::string, std::size_t> refs;
  std::unordered_map<std::string, std::vector<std::size_t>> rules_of;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    budget.pauses.tick(pending[i].expansion.size() + 1);
    rules_of[pending[i].origin].push_back(i);
    // References are counted per occurrence, and the release below subtracts them the same way. A
    // rule's references to itself do not count, so recursion alone does not keep it; two rules
    // that refer to each other do keep each other.
    for (const Symbol& sym : pending[i].expansion)
      if (!sym.is_terminal && sym.name != pending[i].origin) ++refs[sym.name];
  }
  const std::unordered_set<std::string> starts(start.begin(), start.end());
  std::unordered_set<std::string> removed;
  std::vector<std::string> work;
  // The map's order is arbitrary, but it affects just the order of the work: the result is
  // filtered from pending in its own order.
  for (const auto& [origin, _] : rules_of)
    if (!starts.contains(origin) && refs[origin] == 0) work.push_back(origin);
  while (!work.empty()) {
    std::string origin = std::move(work.back());
    work.pop_back();
    // A name's references must be released once; a second pass would push the unsigned counts
    // below zero.
    if (!removed.insert(origin).second) continue;
    for (std::size_t i : rules_of[origin]) {
      budget.pauses.tick(pending[i].expansion.size() + 1);
      for (const Symbol& sym : pending[i].expansion) {
        if (sym.is_terminal || sym.name == origin) continue;
        std::size_t& count = refs[sym.name];
        // With start s, rule x using y and nothing using x, x is removed first, y drops from 1 to
        // 0 and follows. Start rules stay at zero, and names without rules have nothing to
        // release.
        if (--count == 0 && !starts.contains(sym.name) && rules_of.contains(sym.name)) work.push_back(sym.name);
      }
    }
  }
  std::vector<PendingRule> kept;
  kept.reserve(pending.size());
  for (PendingRule& p : pending) {
    budget.pauses.tick(1);
    if (!removed.contains(p.origin)) kept.push_back(std::move(p));
  }
  return kept;
}

}  // namespace

std::expected<AssembledRules, std::string> assemble_rules(AssemblyInput input, ExpansionBudget& budget) {
  // Duplicates are looked for before pruning, so a clash inside a rule that nothing references is
  // still reported.
  auto read = read_alternatives(input.rules, budget);
  if (!read) return std::unexpected(read.error());
  input.rules.clear();
  auto unique = drop_duplicates(std::move(*read), budget);
  if (!unique) return std::unexpected(unique.error());
  // Never destroyed: a run on another thread may read it while the process exits.
  static const auto& kNone = *new std::vector<std::string>;
  const std::vector<std::string>& start = input.start ? *input.start : kNone;
  std::vector<PendingRule> pending = drop_unreferenced(std::move(*unique), start, budget);

  AssembledRules out;
  std::unordered_set<std::string> used_terminals;
  for (const PendingRule& p : pending) {
    budget.pauses.tick(p.expansion.size() + 1);
    // Terminals are gathered from the surviving rules, so one used by a pruned rule alone goes
    // too, unless it is ignored or listed to be kept.
    for (const Symbol& sym : p.expansion)
      if (sym.is_terminal) used_terminals.insert(sym.name);
  }
  const std::vector<std::string>& keep = input.terminals_to_keep ? *input.terminals_to_keep : kNone;
  for (TerminalDef& def : input.terminals) {
    const bool kept = used_terminals.contains(def.name) ||
                      std::find(input.ignore.begin(), input.ignore.end(), def.name) != input.ignore.end() ||
                      std::find(keep.begin(), keep.end(), def.name) != keep.end();
    if (kept) out.terminals.push_back(std::move(def));
  }
  // The edit runs before the priority mode is applied, so a priority that it sets is inverted or
  // cleared like the others.
  if (input.edit_terminals != nullptr && *input.edit_terminals)
    for (TerminalDef& def : out.terminals) (*input.edit_terminals)(def);

  if (input.priority == PriorityMode::Invert) {
    for (PendingRule& p : pending)
      if (p.priority) p.priority = negated(*p.priority);
    for (TerminalDef& def : out.terminals) def.priority = negated(def.priority);
  } else if (input.priority == PriorityMode::None) {
    for (PendingRule& p : pending) p.priority.reset();
    for (TerminalDef& def : out.terminals) def.priority = 0;
  }

  NameIndex origins(out.nonterm_names);
  NameIndex displays(out.display_names);
  // A sorted set, so that terminals without a definition get the same ids on each run.
  std::set<std::string> extra_tokens(input.declared.begin(), input.declared.end());
  out.rules.reserve(pending.size());
  for (PendingRule& p : pending) {
    budget.pauses.tick(p.expansion.size() + 1);
    const std::uint32_t origin_id = origins.intern(p.origin);
    // An alias wins over the template's name, and that over the rule's own. The reference points
    // into p, so it is interned before p is moved away.
    const std::string& display = p.alias ? *p.alias : p.template_source ? *p.template_source : p.origin;
    const DisplayId display_id = displays.intern(display);
    for (const Symbol& sym : p.expansion)
      if (sym.is_terminal) extra_tokens.insert(sym.name);
    // Copied because p is moved into build_rule_record and the error message still needs the name.
    std::string origin = p.origin;
    auto record = build_rule_record(std::move(p), origin_id, display_id, input.maybe_placeholders);
    if (!record) return std::unexpected("rule `" + message_excerpt(origin) + "` shape: " + record.error().message);
    out.rules.push_back(std::move(*record));
  }

  // Ids are positions in this list: defined terminals in their order, then the other names sorted,
  // then $END. Definitions B, A with extras D, C give B, A, C, D, $END, so $END is 4.
  out.id_to_token.reserve(out.terminals.size() + 1);
  for (const TerminalDef& def : out.terminals) {
    out.id_to_token.push_back(def.name);
    extra_tokens.erase(def.name);
  }
  // A rule or declaration may have named $END; it is taken out here so that it appears once, at
  // the end.
  extra_tokens.erase("$END");
  out.id_to_token.insert(out.id_to_token.end(), extra_tokens.begin(), extra_tokens.end());
  out.id_to_token.push_back("$END");
  return out;
}

}  // namespace quenvik
