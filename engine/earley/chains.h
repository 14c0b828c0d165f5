// The items of each column that wait for a non-terminal, chained per
// non-terminal in column order. A completion of A that began at column s
// advances exactly the items of column s that wait for A, so it reads A's
// chain instead of scanning the whole column.
//
// The live column (the position being worked on) keeps its chains as links
// between column indexes, so that a completion at the same position can stop
// at the column length it started with. When the recognizer moves on, the
// column is sealed: its waiting items are copied out, sorted by the
// non-terminal they wait for (column order within one non-terminal), and
// everything else of it (complete items, whose work is done) is dropped.
// Sealed columns are never changed again. A sealed column costs 4 bytes plus
// 20 per waiting item (JSON averages one and a quarter).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/earley/items.h"

namespace quenvik {

// A sealed item and the non-terminal it waits for.
struct WaitingItem {
  std::uint32_t nonterminal = 0;
  EarleyItem item;
};

class WaitingChains {
 public:
  WaitingChains() = default;
  // `expected_columns` sizes the first reservations (capped).
  WaitingChains(std::size_t nonterminal_count, std::uint64_t expected_columns) {
    begin(nonterminal_count, expected_columns);
  }

  // Starts again with no sealed column and an empty live column, keeping the
  // storage (as ForestBuilder::begin does, and on the same terms).
  void begin(std::size_t nonterminal_count, std::uint64_t expected_columns);
  // The bytes of storage the chains hold.
  std::size_t held_bytes() const noexcept {
    return held_vector_bytes(heads_, tails_, next_, touched_, sealed_, column_begin_);
  }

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
  std::size_t sealed_columns() const noexcept { return column_begin_.size() - 1; }
  // The items of sealed column `column` that wait for `nonterminal`, in
  // column order.
  std::span<const WaitingItem> sealed_waiting(std::uint64_t column, std::uint32_t nonterminal) const;

 private:
  std::vector<std::uint32_t> heads_;         // by non-terminal
  std::vector<std::uint32_t> tails_;         // by non-terminal
  std::vector<std::uint32_t> next_;          // by live column index, for chained items
  std::vector<std::uint32_t> touched_;       // non-terminals with a live chain
  std::vector<WaitingItem> sealed_;          // column after column
  std::vector<std::uint32_t> column_begin_;  // sealed columns + 1 entries
};

}  // namespace quenvik
