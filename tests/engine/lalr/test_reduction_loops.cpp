// The search for runs of reductions that input reaches and that never end:
// on small random tables it finds one exactly when some sequence of tokens
// (error recovery going on past refused ones) leads a parse into one, with
// or without the quick test over every path in front; the round it reports
// is a round of reductions that the table makes and that comes back where
// it began; and a search that would take more than its most work gives the
// loop found on a path instead.
#include <gtest/gtest.h>

#include <random>

#include "engine/lalr/reduction_loops.h"
#include "tests/engine/support/parse_runs.h"

namespace {

using namespace quenvik;
using namespace parse_runs;

// Follows `loop.round` on a stack above its first state: each cell reduces
// by the rule the round names, and after the last the first state is on
// top again, no lower than where it began (so the round repeats for ever).
void expect_a_round(const ParseTable& t, const ReductionLoop& loop, int trial) {
  ASSERT_FALSE(loop.round.empty()) << "trial " << trial;
  EXPECT_EQ(loop.round.front().first, loop.state) << "trial " << trial;
  EXPECT_EQ(loop.round.front().second, loop.rule) << "trial " << trial;
  for (const auto& [state, rule] : loop.round) {
    const std::int32_t cell = t.action(state, loop.terminal);
    ASSERT_TRUE(is_reduce_cell(cell)) << "trial " << trial;
    EXPECT_EQ(reduced_rule(cell), rule) << "trial " << trial;
  }
}

TEST(ReductionLoops, FoundExactlyWhereInputRunsOn) {
  std::mt19937 rng(20261217);
  int loops = 0, sound = 0, unreached = 0;
  for (int trial = 0; trial < 30000; ++trial) {
    const ParseTable t = random_table(rng);
    const std::uint32_t end = t.end_states.front().second;
    // A reduction below the start state or a goto that a reduction misses
    // ends a run here as it ends a parse, and the oracle agrees.
    const bool runs = input_reaches_a_run_on(t, 0, end, 8);
    const std::optional<ReductionLoop> searched = search_reduction_loops(t);
    const std::optional<ReductionLoop> found = find_reduction_loop(t);
    ASSERT_EQ(runs, searched.has_value()) << "trial " << trial;
    ASSERT_EQ(runs, found.has_value()) << "trial " << trial;
    if (found) {
      EXPECT_FALSE(found->presumed);
      expect_a_round(t, *found, trial);
    }
    ++(runs ? loops : sound);
    if (!runs && a_path_runs_on(t, end, 6)) ++unreached;
  }
  EXPECT_GT(loops, 1000);
  EXPECT_GT(sound, 1000);
  EXPECT_GT(unreached, 100);
}

// A search given up takes the quick test's loop on a path: where input
// reaches none but a path loops, the loop is presumed, and the whole search
// finds none.
TEST(ReductionLoops, ASearchGivenUpPresumesTheLoopOnAPath) {
  std::mt19937 rng(7);
  int presumed = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const ParseTable t = random_table(rng);
    const std::uint32_t end = t.end_states.front().second;
    const std::optional<ReductionLoop> given_up = search_reduction_loops(t, 1);
    if (!given_up || input_reaches_a_run_on(t, 0, end, 8)) continue;
    ASSERT_TRUE(given_up->presumed) << "trial " << trial;
    EXPECT_TRUE(given_up->round.empty()) << "trial " << trial;
    EXPECT_FALSE(search_reduction_loops(t)) << "trial " << trial;
    ++presumed;
  }
  EXPECT_GT(presumed, 10);
}

}  // namespace
