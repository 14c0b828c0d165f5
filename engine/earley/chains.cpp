// Waiting chains: linking the live column's waiting items and sealing a
// column into groups sorted by non-terminal (looked up by binary search: a
// column waits for few distinct non-terminals).
#include "engine/earley/chains.h"

#include <algorithm>

namespace quenvik {

WaitingChains::WaitingChains(std::size_t nonterminal_count)
    : heads_(nonterminal_count, kNoNode), tails_(nonterminal_count, kNoNode), column_groups_{0} {}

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
    Group g{nt, 0, items_.size()};
    for (std::uint32_t k = heads_[nt]; k != kNoNode; k = next_[k]) {
      if (k >= column.size()) throw InternalError("Earley waiting chain outside its column");
      items_.push_back(column[k]);
      ++g.count;
    }
    groups_.push_back(g);
    heads_[nt] = kNoNode;
    tails_[nt] = kNoNode;
  }
  touched_.clear();
  column_groups_.push_back(groups_.size());
}

std::span<const EarleyItem> WaitingChains::sealed_waiting(std::uint64_t column, std::uint32_t nonterminal) const {
  if (column + 1 >= column_groups_.size()) throw InternalError("Earley column not sealed");
  const auto first = groups_.begin() + static_cast<std::ptrdiff_t>(column_groups_[column]);
  const auto last = groups_.begin() + static_cast<std::ptrdiff_t>(column_groups_[column + 1]);
  const auto hit = std::lower_bound(first, last, nonterminal,
                                    [](const Group& g, std::uint32_t nt) { return g.nonterminal < nt; });
  if (hit == last || hit->nonterminal != nonterminal) return {};
  return {items_.data() + hit->begin, hit->count};
}

}  // namespace quenvik
