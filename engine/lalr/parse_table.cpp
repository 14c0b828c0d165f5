// The lazily computed facts of a parse table (see parse_table.h).
#include "engine/lalr/parse_table.h"

#include <string_view>
#include <unordered_map>

namespace quenvik {

namespace {

// By name, as the rules name terminals: a name listed twice in id_to_token
// gets the same answer at both ids.
FilteredTerminals compute_filtered_terminals(const ParseTable& table) {
  enum : std::uint8_t { kUnseen, kFiltered, kKept };
  std::unordered_map<std::string_view, std::uint8_t> by_name;
  for (const std::string& name : table.id_to_token) by_name.emplace(name, kUnseen);
  std::vector<std::uint8_t> kept_here;
  for (const RuleRecord& rule : table.rules) {
    kept_here.assign(rule.expansion.size(), 0);
    for (const ShapeEntry& e : rule.shape.entries)
      if (e.child < kept_here.size()) kept_here[static_cast<std::size_t>(e.child)] = 1;
    for (std::size_t i = 0; i < rule.expansion.size(); ++i) {
      const Symbol& sym = rule.expansion[i];
      if (!sym.is_terminal) continue;
      auto it = by_name.find(sym.name);
      if (it == by_name.end()) continue;
      if (kept_here[i] != 0)
        it->second = kKept;
      else if (it->second == kUnseen)
        it->second = kFiltered;
    }
  }
  FilteredTerminals out(table.id_to_token.size(), 0);
  for (std::size_t t = 0; t < out.size(); ++t) out[t] = by_name.at(table.id_to_token[t]) == kFiltered ? 1 : 0;
  return out;
}

}  // namespace

std::shared_ptr<const FilteredTerminals> ParseTable::filtered_terminals() const {
  if (cache.filtered_made_.load(std::memory_order_acquire)) return cache.filtered_;
  const EngineLock lock(cache.mutex_);
  if (!cache.filtered_) cache.filtered_ = std::make_shared<const FilteredTerminals>(compute_filtered_terminals(*this));
  cache.filtered_made_.store(true, std::memory_order_release);
  return cache.filtered_;
}

}  // namespace quenvik
