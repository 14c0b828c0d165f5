// Waiting chains: linking the live column's waiting items and sealing a
// column into entries sorted by non-terminal (found by binary search: a
// column waits for few distinct non-terminals).
#include "engine/earley/chains.h"

#include <algorithm>

namespace quenvik {

namespace {

// First reservations follow the input's length up to this many columns.
constexpr std::uint64_t kReserveCap = std::uint64_t{1} << 20;

}  // namespace

void WaitingChains::begin(std::size_t nonterminal_count, std::uint64_t expected_columns) {
  heads_.assign(nonterminal_count, kNoNode);
  tails_.assign(nonterminal_count, kNoNode);
  touched_.clear();
  sealed_.clear();
  column_begin_.clear();
  const auto reserve = static_cast<std::size_t>(std::min(expected_columns + 1, kReserveCap));
  column_begin_.reserve(reserve);
  sealed_.reserve(reserve);
  column_begin_.push_back(0);
}

void WaitingChains::add_live(std::uint32_t index, std::uint32_t nonterminal) {
  if (nonterminal >= heads_.size()) throw InternalError("non-terminal id outside the Earley grammar");
  // Entries are written when their item joins a chain, never cleared: the
  // array only grows to the longest column's length.
  if (next_.size() <= index) next_.resize(std::max<std::size_t>(std::size_t{index} + 1, next_.size() * 2));
  next_[index] = kNoNode;
  if (heads_[nonterminal] == kNoNode) {
    heads_[nonterminal] = index;
    touched_.push_back(nonterminal);
  } else {
    next_[tails_[nonterminal]] = index;
  }
  tails_[nonterminal] = index;
}

void WaitingChains::seal(std::span<const EarleyItem> column) {
  // Usually one or two entries.
  for (std::size_t i = 1; i < touched_.size(); ++i)
    for (std::size_t j = i; j > 0 && touched_[j] < touched_[j - 1]; --j) std::swap(touched_[j], touched_[j - 1]);
  for (std::uint32_t nt : touched_) {
    for (std::uint32_t k = heads_[nt]; k != kNoNode; k = next_[k]) {
      if (k >= column.size()) throw InternalError("Earley waiting chain outside its column");
      sealed_.push_back({nt, column[k]});
    }
    heads_[nt] = kNoNode;
    tails_[nt] = kNoNode;
  }
  touched_.clear();
  if (sealed_.size() >= kNoNode) throw InternalError("Earley waiting items exhausted");
  column_begin_.push_back(static_cast<std::uint32_t>(sealed_.size()));
}

std::span<const WaitingItem> WaitingChains::sealed_waiting(std::uint64_t column, std::uint32_t nonterminal) const {
  if (column + 1 >= column_begin_.size()) throw InternalError("Earley column not sealed");
  const auto first = sealed_.begin() + column_begin_[column];
  const auto last = sealed_.begin() + column_begin_[column + 1];
  const auto [from, to] =
      std::equal_range(first, last, WaitingItem{nonterminal, {}},
                       [](const WaitingItem& a, const WaitingItem& b) { return a.nonterminal < b.nonterminal; });
  return {sealed_.data() + (from - sealed_.begin()), static_cast<std::size_t>(to - from)};
}

}  // namespace quenvik
