// The grammar as the Earley recognizer reads it: each rule's expansion as
// (kind, id) symbols, each non-terminal's prediction closure (the rules to
// add when it is predicted, and the non-terminals that count as predicted
// with them), and the start-name map. Prepared from the shared ParseTable of
// an Earley-form compiled grammar (a table without states), once per parse.
//
// Everything is held in flat arrays. Besides the per-rule symbol lists, every
// (rule, dot) pair has a dense "item index" (rule r's items are
// item_base(r) .. item_base(r) + length), so that the recognizer finds an
// item's next symbol with one array read and keys its item sets with one
// 32-bit number instead of a packed (rule, dot) pair.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/common.h"
#include "engine/lalr/parse_table.h"

namespace quenvik {

inline constexpr std::uint32_t kTerminalSymbol = 0;
inline constexpr std::uint32_t kNonterminalSymbol = 1;
// Not a symbol: what an item index gives when the item is complete.
inline constexpr std::uint32_t kItemComplete = 2;
// The id of a symbol whose name the grammar's name lists lack: such a
// terminal never matches, such a non-terminal never derives anything.
inline constexpr std::uint32_t kUnknownSymbolId = 0xFFFFFFFFu;

struct EarleySymbol {
  std::uint32_t kind = kTerminalSymbol;
  std::uint32_t id = 0;
  friend bool operator==(const EarleySymbol&, const EarleySymbol&) = default;
};

class EarleyGrammar {
 public:
  // The table the rules come from; kept alive for the parse.
  std::shared_ptr<const ParseTable> table;
  // Non-terminal name to id (a name listed twice maps to its later index).
  std::unordered_map<std::string, std::uint32_t> nonterminal_ids;

  std::size_t rule_count() const noexcept { return rules_.size(); }
  std::size_t nonterminal_count() const noexcept { return nonterminal_count_; }
  std::size_t terminal_count() const noexcept { return terminal_count_; }

  // What the recognizer reads of a rule, in one record.
  struct RuleInfo {
    std::uint32_t symbol_begin = 0;  // into the symbol list
    std::uint32_t length = 0;
    std::uint32_t origin = 0;
    std::uint32_t item_base = 0;  // item index of dot 0
  };
  const RuleInfo& rule(std::uint32_t rule) const {
    if (rule >= rules_.size()) throw InternalError("rule index outside the Earley grammar");
    return rules_[rule];
  }

  std::span<const EarleySymbol> rule_symbols(std::uint32_t rule) const {
    const RuleInfo& r = this->rule(rule);
    return {symbols_.data() + r.symbol_begin, r.length};
  }
  std::uint32_t rule_length(std::uint32_t rule) const { return this->rule(rule).length; }
  std::uint32_t rule_origin(std::uint32_t rule) const { return this->rule(rule).origin; }
  // The rules to add when `nt` is predicted: its own, then those of every
  // non-terminal reached through first symbols, breadth-first.
  std::span<const std::uint32_t> predicted_rules(std::uint32_t nt) const {
    check_nonterminal(nt);
    return {closure_rules_.data() + closure_rules_begin_[nt], closure_rules_begin_[nt + 1] - closure_rules_begin_[nt]};
  }
  // The non-terminals of that closure, `nt` included, as a set.
  std::span<const std::uint32_t> predicted_nonterminals(std::uint32_t nt) const {
    check_nonterminal(nt);
    return {closure_nts_.data() + closure_nts_begin_[nt], closure_nts_begin_[nt + 1] - closure_nts_begin_[nt]};
  }

  // The item index of (rule, dot); dot may equal the rule's length.
  std::uint32_t item_index(std::uint32_t rule, std::uint32_t dot) const {
    const RuleInfo& r = this->rule(rule);
    if (dot > r.length) throw InternalError("Earley item dot past its rule");
    return r.item_base + dot;
  }
  // The symbol after the dot, or kind kItemComplete.
  EarleySymbol next_symbol(std::uint32_t item_index) const {
    if (item_index >= item_next_.size()) throw InternalError("Earley item index outside the grammar");
    return item_next_[item_index];
  }

 private:
  friend EarleyGrammar prepare_earley_grammar(std::shared_ptr<const ParseTable> table);

  void check_nonterminal(std::uint32_t nt) const {
    if (nt >= nonterminal_count_) throw InternalError("non-terminal id outside the Earley grammar");
  }

  std::size_t nonterminal_count_ = 0;
  std::size_t terminal_count_ = 0;
  std::vector<EarleySymbol> symbols_;  // every rule's expansion, rule after rule
  std::vector<RuleInfo> rules_;
  std::vector<EarleySymbol> item_next_;  // by item index
  std::vector<std::uint32_t> closure_rules_;
  std::vector<std::uint32_t> closure_rules_begin_;  // nonterminal_count + 1 entries
  std::vector<std::uint32_t> closure_nts_;
  std::vector<std::uint32_t> closure_nts_begin_;
};

// Reads the rule records and name lists of `table`. A rule whose origin id is
// not a non-terminal of the table is a broken invariant (InternalError).
EarleyGrammar prepare_earley_grammar(std::shared_ptr<const ParseTable> table);

}  // namespace quenvik
