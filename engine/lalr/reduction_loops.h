// Runs of reductions that go round for ever. On one lookahead the parse
// applies reductions until the table says shift, error or accept; a table
// can make that run come back where it was without a shift (priorities that
// settle a collision between rules that derive each other, such as a: b and
// b.2: a, can make one), and the parse would then loop for ever. Such a run
// matters only where input can take the parse: the stacks that some
// sequence of tokens reaches, error recovery included (a refused token
// leaves the stack its reductions made, and any token may follow). The
// builder refuses a table with one (a grammar error naming the loop's
// rules), and so does the loader of a saved table (a load error naming a
// state of the loop); a run that only a stack no input reaches would loop
// refuses nothing, so what builds, loads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/lalr/parse_table.h"
#include "engine/lalr/table_graph.h"

namespace quenvik {

// A run that input reaches and that never ends.
struct ReductionLoop {
  std::uint32_t terminal = 0;  // the lookahead
  // A state that the run comes back to, and the rule its cell reduces by on
  // the lookahead (a presumed loop's state may not reduce: see below).
  std::uint32_t state = 0;
  std::uint32_t rule = 0;
  // One round of the loop from `state` on: the reduce cells (state, rule) in
  // the order the run takes them. Empty when a round was too long to follow
  // (more than a million reductions).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> round;
  // Set when the search gave up (a table too big to search in bounded
  // time): the loop is one that the quick test found on a path of the
  // table, which input may not reach.
  bool presumed = false;
};

// The first loop found, if any. The cells must be in range (table_graph.h);
// the other faults of a damaged table (a reduction that underflows, a
// missing goto) end a run here, as they end a parse.
std::optional<ReductionLoop> find_reduction_loop(const ParseTable& t);

// The same, over the graph that the caller has already read.
std::optional<ReductionLoop> find_reduction_loop(const ParseTable& t, const TableCells& cells,
                                                 const std::vector<bool>& reachable, const Edges& preds,
                                                 const std::vector<std::uint32_t>& entered_on);

// The most work the search may take (frames' events and outcome steps): the
// Python grammar's table, searched whole, takes about 1.6 million (75 ms on
// x86-64; a generated table of 7,500 states, 0.5 s). Past it the search
// gives up and takes the loop that the quick test found on a path of the
// table for one that input reaches (`presumed`), so that an absurd table (a
// saved document may hold 67 million cells) costs a bounded time.
inline constexpr std::uint64_t kMaxSearchWork = std::uint64_t{1} << 24;

// The search of what input reaches alone, without the quick test over every
// path that spares most tables from it: the same answer, at the search's
// cost (for its tests and benchmarks), given up past `max_work`.
std::optional<ReductionLoop> search_reduction_loops(const ParseTable& t, std::uint64_t max_work = kMaxSearchWork);

// One round of a run of reductions on `terminal` that goes round for ever
// from `stack`: the reduce cells (state, rule) from a top that comes back to
// its coming back, as the parse takes them. The run may not pop below the
// first `floor` states (their values are not read), and on the end token a
// stack of two states whose top is `accepting` accepts (kNoSymbol: none
// does). Empty when the run ends, or when no top has come back within
// kMaxRoundSteps reductions.
std::vector<std::pair<std::uint32_t, std::uint32_t>> reduction_round(const ParseTable& t,
                                                                     std::vector<std::uint32_t> stack,
                                                                     std::size_t floor, std::uint32_t terminal,
                                                                     std::uint32_t accepting);

// How far a loop is followed to show one round of it. A loop's round is
// short in any grammar a person writes; a pathological table may take a
// long detour before it, and then the message names its first state only.
inline constexpr std::size_t kMaxRoundSteps = std::size_t{1} << 20;

// The grammar's words for a run of reductions on `terminal` that goes round
// by `round` (the build's text, with each rule's priority where its record
// has one): what a parse that meets such a run fails with.
std::string reduction_loop_text(const ParseTable& t, std::uint32_t terminal,
                                const std::vector<std::pair<std::uint32_t, std::uint32_t>>& round);

}  // namespace quenvik
