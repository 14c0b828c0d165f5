// The LALR(1) parse table of one compiled grammar: action cells per state and
// terminal, goto cells per state and non-terminal, the rule records, and the
// names that give ids their meaning. Built once (build_lalr_table, or rebuilt
// by the saved-grammar loader) and then shared read-only by every parser state
// and result through std::shared_ptr<const ParseTable>.
//
// Cells are stored flat (state-major, one row of `id_to_token.size()` action
// cells and one row of `nonterm_names.size()` goto cells per state) so that the
// parse step reads one contiguous array. Cell encoding: -1 no action; a value
// >= 0 shifts to (or, for gotos, enters) that state; a value below -1 reduces
// by the rule `cell & 0x7fffffff`.
//
// The last field caches what the parse step derives from the rules (which
// terminals every rule leaves out of the tree), worked out on first use: a
// run cannot afford to walk the rules of a big grammar for a one-line text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/common.h"
#include "engine/lex/parse_table_view.h"
#include "engine/threads/engine_lock.h"
#include "engine/tree/rules.h"

namespace quenvik {

inline constexpr std::int32_t reduce_cell(std::uint32_t rule) { return static_cast<std::int32_t>(rule | 0x80000000u); }
inline constexpr bool is_reduce_cell(std::int32_t cell) { return cell < -1; }
inline constexpr std::uint32_t reduced_rule(std::int32_t cell) {
  return static_cast<std::uint32_t>(cell) & 0x7fffffffu;
}

// One byte per terminal id: 1 when the terminal occurs in some rule and every
// rule leaves it out of the tree (its shape keeps no child at any of the
// terminal's places), so that a token of it is read only until the reduction
// that pops it.
using FilteredTerminals = std::vector<std::uint8_t>;

// The lazily built part of a ParseTable. A copy (made to be changed) starts
// empty, and so does a table assigned to.
class ParseTableCache {
 public:
  ParseTableCache() = default;
  ParseTableCache(const ParseTableCache&) noexcept {}
  ParseTableCache& operator=(const ParseTableCache&) noexcept {
    const EngineLock lock(mutex_);
    filtered_made_.store(false, std::memory_order_relaxed);
    filtered_.reset();
    return *this;
  }

 private:
  friend struct ParseTable;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const FilteredTerminals> filtered_;
  // Set once filtered_ is made: every parse reads it, and a parse on every
  // thread should not take a lock for a value that no longer changes.
  mutable std::atomic<bool> filtered_made_{false};
};

struct ParseTable {
  std::vector<std::int32_t> action_cells;  // state_count x id_to_token.size()
  std::vector<std::int32_t> goto_cells;    // state_count x nonterm_names.size()
  std::uint32_t state_count = 0;
  std::vector<RuleRecord> rules;
  std::vector<std::string> id_to_token;
  std::vector<std::string> nonterm_names;
  std::vector<std::string> display_names;
  std::vector<std::pair<std::string, std::uint32_t>> start_states;  // sorted by name
  std::vector<std::pair<std::string, std::uint32_t>> end_states;    // sorted by name
  ParseTableCache cache;

  // The terminals that every rule filters out of the tree (see
  // FilteredTerminals), computed on the first call. The table must not change
  // afterwards.
  std::shared_ptr<const FilteredTerminals> filtered_terminals() const;

  std::size_t terminal_count() const { return id_to_token.size(); }
  std::size_t nonterminal_count() const { return nonterm_names.size(); }

  std::span<const std::int32_t> action_row(std::uint32_t state) const {
    return ParseTableView(*this).action_row(state);
  }
  std::span<const std::int32_t> goto_row(std::uint32_t state) const {
    if (state >= state_count || goto_cells.size() != std::size_t{state_count} * nonterminal_count())
      throw InternalError("state outside the parse table");
    return {goto_cells.data() + std::size_t{state} * nonterminal_count(), nonterminal_count()};
  }
  std::int32_t action(std::uint32_t state, std::uint32_t terminal) const {
    auto row = action_row(state);
    if (terminal >= row.size()) throw InternalError("terminal id outside the parse table");
    return row[terminal];
  }
  std::int32_t goto_state(std::uint32_t state, std::uint32_t nonterminal) const {
    auto row = goto_row(state);
    if (nonterminal >= row.size()) throw InternalError("non-terminal id outside the parse table");
    return row[nonterminal];
  }

  // The table as the lexers read it (terminal names and action cells); valid
  // while the table lives.
  operator ParseTableView() const { return {id_to_token, state_count, action_cells}; }
};

}  // namespace quenvik
