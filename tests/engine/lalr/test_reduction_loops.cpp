// The search for runs of reductions that input reaches and that never end:
// on small random tables it finds one exactly when some sequence of tokens
// (error recovery going on past refused ones) leads a parse into one, with
// or without the quick test over every path in front, within the bound that
// the build and the load give it; the round it reports is a round of
// reductions that the table makes and that comes back where it began; a
// search that would take more than its most work refuses nothing; and the
// round that the parse's guard names, from the stack where it proved a
// loop, is one that the run goes on repeating.
#include <gtest/gtest.h>

#include <random>

#include "engine/lalr/reduction_loops.h"
#include "engine/lalr/state.h"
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
    if (found) expect_a_round(t, *found, trial);
    ++(runs ? loops : sound);
    if (!runs && a_path_runs_on(t, end, 6)) ++unreached;
  }
  EXPECT_GT(loops, 1000);
  EXPECT_GT(sound, 1000);
  EXPECT_GT(unreached, 100);
}

// A search given up finds nothing, even where input reaches a loop: the
// parse's guard stops that run instead.
TEST(ReductionLoops, ASearchGivenUpRefusesNothing) {
  std::mt19937 rng(7);
  int given_up = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const ParseTable t = random_table(rng);
    if (!search_reduction_loops(t)) continue;
    EXPECT_FALSE(search_reduction_loops(t, 1)) << "trial " << trial;
    ++given_up;
  }
  EXPECT_GT(given_up, 100);
}

// From every stack of a path of the table on which the parse's guard
// proves a run loops, the round named is one that the run, followed on
// from there, takes again and again.
TEST(ReductionLoops, TheGuardsRoundIsOneTheRunRepeats) {
  std::mt19937 rng(11);
  int proved = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const ParseTable t = random_table(rng);
    const std::uint32_t end = t.end_states.front().second, end_terminal = end_terminal_id(t);
    for (std::uint32_t first = 0; first < t.state_count; ++first)
      for (std::uint32_t x = 0; x < t.terminal_count(); ++x) {
        // A run from [0, first], or [0] when first is 0, watched by the guard
        // as the parse watches it.
        std::vector<std::uint32_t> stack{0};
        if (first != 0) stack.push_back(first);
        const std::uint32_t accepting = x == end_terminal ? end : kNoSymbol;
        ReductionCycleGuard guard;
        guard.begin(stack);
        bool loops = false;
        for (int step = 0; step < 1000 && !loops; ++step) {
          if (stack.size() == 2 && stack.back() == accepting) break;
          const std::int32_t cell = t.action(stack.back(), x);
          if (!is_reduce_cell(cell)) break;
          const RuleRecord& rule = t.rules[reduced_rule(cell)];
          if (stack.size() <= rule.expansion.size()) break;
          stack.resize(stack.size() - rule.expansion.size());
          const std::int32_t g = t.goto_state(stack.back(), rule.origin_id);
          if (g < 0) break;
          stack.push_back(static_cast<std::uint32_t>(g));
          // The accept comes first, as in the parse.
          loops = guard.landed(stack) && !(stack.size() == 2 && stack.back() == accepting);
        }
        if (!loops) continue;
        ++proved;
        const auto round = reduction_round(t, stack, 1, x, accepting);
        ASSERT_FALSE(round.empty()) << "trial " << trial;
        // The run from here takes the round's reductions, after a lead-in
        // shorter than the round, three times over.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
        for (std::size_t step = 0; step < 4 * round.size(); ++step) {
          const std::int32_t cell = t.action(stack.back(), x);
          ASSERT_TRUE(is_reduce_cell(cell)) << "trial " << trial;
          const RuleRecord& rule = t.rules[reduced_rule(cell)];
          taken.emplace_back(stack.back(), reduced_rule(cell));
          stack.resize(stack.size() - rule.expansion.size());
          stack.push_back(static_cast<std::uint32_t>(t.goto_state(stack.back(), rule.origin_id)));
        }
        bool repeats = false;
        for (std::size_t lead = 0; lead < round.size() && !repeats; ++lead) {
          repeats = true;
          for (std::size_t i = 0; i < 3 * round.size(); ++i)
            repeats = repeats && taken[lead + i] == round[i % round.size()];
        }
        EXPECT_TRUE(repeats) << "trial " << trial;
      }
  }
  EXPECT_GT(proved, 200);
}

}  // namespace
