// Preparing a compiled grammar for the Earley recognizer: symbol ids, rule
// lists per non-terminal and the breadth-first prediction closures.
//
// A closure follows only the first symbol of each rule; a nullable first
// symbol does not make the second one predicted here: the recognizer's held
// completions cover that case. Each non-terminal is visited once per closure
// and every rule belongs to exactly one non-terminal, so the closure's rule
// list has no repeats without a set to check them.
#include "engine/earley/grammar.h"

#include "engine/earley/forest.h"
#include "engine/threads/run_pause.h"

#include <limits>

namespace quenvik {

namespace {

// Ids must stay clear of kUnknownSymbolId, and item indexes (symbols plus
// rules) must fit in 32 bits.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max() - 1;

// Rules put in closures between two pause points (engine/threads/run_pause.h).
constexpr std::uint32_t kRulesPerPause = 1 << 16;

std::unordered_map<std::string, std::uint32_t> index_names(const std::vector<std::string>& names) {
  std::unordered_map<std::string, std::uint32_t> map;
  map.reserve(names.size());
  // A name listed twice maps to its later index.
  for (std::size_t i = 0; i < names.size(); ++i) map[names[i]] = static_cast<std::uint32_t>(i);
  return map;
}

}  // namespace

EarleyGrammar prepare_earley_grammar(std::shared_ptr<const ParseTable> table) {
  if (!table) throw InternalError("Earley grammar prepared without a table");
  const ParseTable& t = *table;
  // Non-terminal ids and rule indexes also name forest nodes.
  if (t.nonterm_names.size() >= kForestFieldLimit || t.id_to_token.size() > kMaxCount ||
      t.rules.size() >= kForestFieldLimit)
    throw InternalError("grammar too large for the Earley recognizer");

  EarleyGrammar g;
  g.nonterminal_count_ = t.nonterm_names.size();
  g.terminal_count_ = t.id_to_token.size();
  g.nonterminal_ids = index_names(t.nonterm_names);
  const std::unordered_map<std::string, std::uint32_t> terminal_ids = index_names(t.id_to_token);

  const std::size_t rule_count = t.rules.size();
  g.rules_.reserve(rule_count);
  for (const RuleRecord& rule : t.rules) {
    if (rule.origin_id >= g.nonterminal_count_) throw InternalError("rule origin outside the non-terminals");
    if (g.symbols_.size() + rule.expansion.size() + rule_count > kMaxCount)
      throw InternalError("grammar too large for the Earley recognizer");
    EarleyGrammar::RuleInfo info;
    info.symbol_begin = static_cast<std::uint32_t>(g.symbols_.size());
    info.length = static_cast<std::uint32_t>(rule.expansion.size());
    info.origin = rule.origin_id;
    info.item_base = info.symbol_begin + static_cast<std::uint32_t>(g.rules_.size());
    for (const Symbol& s : rule.expansion) {
      const auto& names = s.is_terminal ? terminal_ids : g.nonterminal_ids;
      const auto hit = names.find(s.name);
      g.symbols_.push_back(
          {s.is_terminal ? kTerminalSymbol : kNonterminalSymbol, hit == names.end() ? kUnknownSymbolId : hit->second});
    }
    g.rules_.push_back(info);
  }

  g.item_next_.reserve(g.symbols_.size() + rule_count);
  for (const EarleyGrammar::RuleInfo& r : g.rules_) {
    for (std::uint32_t k = 0; k < r.length; ++k) g.item_next_.push_back(g.symbols_[r.symbol_begin + k]);
    g.item_next_.push_back({kItemComplete, 0});
  }

  // Rules per non-terminal, ascending (counting sort by origin).
  const std::size_t nt_count = g.nonterminal_count_;
  std::vector<std::uint32_t> own_begin(nt_count + 1, 0);
  for (const EarleyGrammar::RuleInfo& r : g.rules_) ++own_begin[r.origin + 1];
  for (std::size_t n = 0; n < nt_count; ++n) own_begin[n + 1] += own_begin[n];
  std::vector<std::uint32_t> own_rules(rule_count);
  {
    std::vector<std::uint32_t> fill(own_begin.begin(), own_begin.end() - 1);
    for (std::size_t r = 0; r < rule_count; ++r) own_rules[fill[g.rules_[r].origin]++] = static_cast<std::uint32_t>(r);
  }

  // Breadth-first closures; `visited` holds the stamp of the closure that
  // last reached each non-terminal.
  std::vector<std::uint32_t> visited(nt_count, kUnknownSymbolId);
  std::vector<std::uint32_t> queue;
  g.closure_rules_begin_.reserve(nt_count + 1);
  g.closure_nts_begin_.reserve(nt_count + 1);
  g.closure_rules_begin_.push_back(0);
  g.closure_nts_begin_.push_back(0);
  // The closures hold a rule as often as non-terminals reach it first: a
  // chain of n rules that each begin with the next holds n^2 / 2 of them.
  PauseCountdown<kRulesPerPause> pause;
  for (std::uint32_t n = 0; n < nt_count; ++n) {
    queue.assign(1, n);
    visited[n] = n;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t x = queue[head];
      pause.tick(own_begin[x + 1] - own_begin[x] + 1);
      for (std::uint32_t k = own_begin[x]; k < own_begin[x + 1]; ++k) {
        const std::uint32_t r = own_rules[k];
        g.closure_rules_.push_back(r);
        if (g.rules_[r].length == 0) continue;
        const EarleySymbol first = g.symbols_[g.rules_[r].symbol_begin];
        // An unresolved name (kUnknownSymbolId) has no rules to follow.
        if (first.kind != kNonterminalSymbol || first.id >= nt_count || visited[first.id] == n) continue;
        visited[first.id] = n;
        queue.push_back(first.id);
      }
    }
    if (g.closure_rules_.size() > kMaxCount || g.closure_nts_.size() + queue.size() > kMaxCount)
      throw InternalError("grammar too large for the Earley recognizer");
    g.closure_nts_.insert(g.closure_nts_.end(), queue.begin(), queue.end());
    g.closure_rules_begin_.push_back(static_cast<std::uint32_t>(g.closure_rules_.size()));
    g.closure_nts_begin_.push_back(static_cast<std::uint32_t>(g.closure_nts_.size()));
  }
  g.table = std::move(table);
  return g;
}

}  // namespace quenvik
