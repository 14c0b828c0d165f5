// The items of each column that wait for a non-terminal, chained per
// non-terminal in column order. A completion of A that began at column s
// advances exactly the items of column s that wait for A, so it reads A's
// chain instead of scanning the whole column.
//
// The live column (the position being worked on) keeps its chains as links
// between column indexes, so that a completion at the same position can stop
// at the column length it started with. When the recognizer moves on, the
// column is sealed: its waiting items are copied out, grouped by
// non-terminal, and everything else of it (complete items, whose work is
// done) is dropped. Sealed columns are never changed again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/earley/items.h"

namespace quenvik {

class WaitingChains {
 public:
  explicit WaitingChains(std::size_t nonterminal_count);

  // Records that the live column's item at `index` (the next index: items
  // are recorded in column order) waits for `nonterminal`.
  void add_live(std::uint32_t index, std::uint32_t nonterminal);
  // The first live item waiting for `nonterminal`, or kNoNode.
  std::uint32_t live_head(std::uint32_t nonterminal) const noexcept {
    return nonterminal < heads_.size() ? heads_[nonterminal] : kNoNode;
  }
  // The next live item waiting for the same non-terminal, or kNoNode.
  std::uint32_t live_next(std::uint32_t index) const {
    if (index >= next_.size()) throw InternalError("Earley item outside the live column");
    return next_[index];
  }

  // Seals the live column (`column` holds its items) as the next sealed
  // column, and starts an empty live column.
  void seal(std::span<const EarleyItem> column);
  std::size_t sealed_columns() const noexcept { return column_groups_.size() - 1; }
  // The items of sealed column `column` that wait for `nonterminal`, in
  // column order.
  std::span<const EarleyItem> sealed_waiting(std::uint64_t column, std::uint32_t nonterminal) const;

 private:
  struct Group {
    std::uint32_t nonterminal = 0;
    std::uint32_t count = 0;
    std::uint64_t begin = 0;  // into items_
  };

  std::vector<std::uint32_t> heads_;    // by non-terminal
  std::vector<std::uint32_t> tails_;    // by non-terminal
  std::vector<std::uint32_t> next_;     // by live column index, for chained items
  std::vector<std::uint32_t> touched_;  // non-terminals with a live chain
  std::vector<EarleyItem> items_;
  std::vector<Group> groups_;                 // per sealed column, by non-terminal
  std::vector<std::uint64_t> column_groups_;  // sealed columns + 1 entries
};

}  // namespace quenvik
