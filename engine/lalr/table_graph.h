// A parse table read as a graph: the shift and goto edges out of every state
// (with the symbol each carries), the reduce cells, the states that a start
// state reaches and the edges turned around. The checks of a table's
// reductions read it this way: the checks that a loaded table must pass
// (engine/instance/table_check.cpp) and the search for runs of reductions
// that never end (reduction_loops.cpp), which the builder runs too.
//
// The cells must be in range (shift and goto targets below state_count,
// reduced rules below rules.size()).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/lalr/parse_table.h"

namespace quenvik {

inline constexpr std::uint32_t kNoSymbol = std::numeric_limits<std::uint32_t>::max();
// The symbol of an edge or a state entered on more than one symbol.
inline constexpr std::uint32_t kMixedSymbol = kNoSymbol - 1;

// Cells, edges or words of terminal sets read between two pause points
// (engine/threads/run_pause.h) by the walks over a table: a row of a big
// grammar's table holds thousands of cells, and its edges are millions.
inline constexpr std::uint32_t kCellsPerPause = 1 << 16;

// Symbols as numbers: a terminal by the first id of its name, a non-terminal
// by the number of terminals plus its id. Rules name symbols, cells hold ids,
// and a name that two terminal ids share is one symbol to the rules.
class SymbolCodes {
 public:
  explicit SymbolCodes(const ParseTable& t);

  std::uint32_t terminal(std::size_t id) const { return of_terminal_[id]; }
  std::uint32_t nonterminal(std::size_t id) const { return terminals_ + static_cast<std::uint32_t>(id); }
  // kNoSymbol for a name the table does not have.
  std::uint32_t of(const Symbol& s) const;
  // How an edge of this symbol enters its state.
  std::string entry(const ParseTable& t, std::uint32_t code) const;

 private:
  std::uint32_t terminals_;
  std::vector<std::uint32_t> of_terminal_;
  std::unordered_map<std::string_view, std::uint32_t> terminal_names_, nonterminal_names_;
};

// Edge lists by state, without repeats (a state that shifts several
// terminals to one target has one edge to it), each with the symbol it
// carries (kMixedSymbol for several).
struct Edges {
  std::vector<std::uint32_t> begin;  // state_count + 1 offsets into `to`
  std::vector<std::uint32_t> to;
  std::vector<std::uint32_t> symbol;  // successors only

  std::span<const std::uint32_t> of(std::uint32_t state) const {
    return {to.data() + begin[state], to.data() + begin[state + 1]};
  }
};

// A reduce cell, by the first terminal under which its state reduces its
// rule.
struct Reduction {
  std::uint32_t state;
  std::uint32_t terminal;
  std::uint32_t rule;
};

// What one pass over the cells gives: the edges out of every state, its
// reductions, and the cells (terminal, state) that reduce empty rules,
// whose runs differ by lookahead.
struct TableCells {
  Edges successors;
  std::vector<Reduction> reductions;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> empty_reductions;
};

// Calls f(index, cell) for every cell of `row` that is not -1. Most cells
// are -1: a block of them is passed over with one test (-1 has every bit
// set, so the block's cells and-ed together are -1 only when all are).
template <typename F>
void each_filled_cell(std::span<const std::int32_t> row, F&& f) {
  constexpr std::size_t kBlock = 16;
  for (std::size_t base = 0; base < row.size(); base += kBlock) {
    const std::size_t end = std::min(base + kBlock, row.size());
    std::int32_t all = -1;
    if (end - base == kBlock) {
      // A fixed count, which the compiler turns into a few vector ands.
      for (std::size_t i = 0; i < kBlock; ++i) all &= row[base + i];
    } else {
      for (std::size_t i = base; i < end; ++i) all &= row[i];
    }
    if (all == -1) continue;
    for (std::size_t i = base; i < end; ++i)
      if (row[i] != -1) f(i, row[i]);
  }
}

TableCells read_table_cells(const ParseTable& t, const SymbolCodes& codes);

// The states that a path of edges from a start state reaches.
std::vector<bool> reachable_states(const ParseTable& t, const Edges& successors);

// The edges turned around, from reachable states only, and the symbol on
// which each state is entered (kNoSymbol for a state that nothing enters).
std::pair<Edges, std::vector<std::uint32_t>> predecessors(const Edges& successors, const std::vector<bool>& reachable);

// The id of "$END": the last terminal when it is "$END", else its first
// occurrence, as a parse finds it; kNoSymbol when the table has none.
std::uint32_t end_terminal_id(const ParseTable& t);

}  // namespace quenvik
