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
// refuses nothing, so what builds, loads. A search too large for its bound
// (see search_work_bound) refuses nothing either: the parse's own guard
// (engine/lalr/state.h) stops a run that goes round, in the build's words
// (reduction_loop_text).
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
  // the lookahead.
  std::uint32_t state = 0;
  std::uint32_t rule = 0;
  // One round of the loop from `state` on: the reduce cells (state, rule) in
  // the order the run takes them. Empty when a round was too long to follow
  // (more than a million reductions).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> round;
};

// The first loop found, if any, within the search's bound for the table;
// none past it. The cells must be in range (table_graph.h); the other faults
// of a damaged table (a reduction that underflows, a missing goto) end a run
// here, as they end a parse.
std::optional<ReductionLoop> find_reduction_loop(const ParseTable& t);

// The same, over the graph that the caller has already read.
std::optional<ReductionLoop> find_reduction_loop(const ParseTable& t, const TableCells& cells,
                                                 const std::vector<bool>& reachable, const Edges& preds,
                                                 const std::vector<std::uint32_t>& entered_on);

// The bound of the search (frames' events and outcome steps), a function of
// the table alone so that the build and the load of one table agree: a step
// for every kCellsPerSearchStep of its cells (action and goto), and never
// fewer than kSearchWorkFloor, which searches a small table whole (in 1.5 ms
// at most). A load costs about 40 to 50 ns per cell and a step about as
// much, so a grammar with a rule that derives itself builds and loads in
// less than twice its time without that rule at any size: the Python
// grammar's table (304,000 cells, 76,000 steps) is searched in about 4.5 ms
// beside a load of 11 ms (its build 1.3 times, its load 1.45 times as long
// as without the rule), 300 precedence levels' (552,000 cells) in about 6 ms
// beside 29 ms (1.15 and 1.2 times). Searched whole, the Python grammar's
// table takes 1.6 million steps (0.1 s), and an expression grammar of n
// precedence levels about n^3 (120 levels more than 16 million).
inline constexpr std::uint64_t kCellsPerSearchStep = 4;
inline constexpr std::uint64_t kSearchWorkFloor = std::uint64_t{1} << 16;
std::uint64_t search_work_bound(const ParseTable& t);

// No bound: the search runs to its end.
inline constexpr std::uint64_t kWholeSearch = ~std::uint64_t{0};

// The search of what input reaches alone, without the quick test over every
// path that spares most tables from it: the same answer, at the search's
// cost (for its tests and benchmarks), given up (none) past `max_work`.
std::optional<ReductionLoop> search_reduction_loops(const ParseTable& t, std::uint64_t max_work = kWholeSearch);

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

// The opening of that text, which the build's refusal shares: "Reductions in
// Terminal('...') go round for ever without a shift, by the rules: ".
std::string reduction_loop_heading(const ParseTable& t, std::uint32_t terminal);

}  // namespace quenvik
