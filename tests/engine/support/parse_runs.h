// What a parse does on the runs of reductions of a parse table, step by
// step, for the tests of the checks that look for runs that never end: a
// run from one stack, the stacks that input reaches (error recovery going
// on past every refused token), the stacks that are paths of the table, and
// small random tables to look in.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/lalr/parse_table.h"

namespace parse_runs {

using namespace quenvik;

// What the reductions on `terminal` do to `stack`, by the parse's steps:
// they run on past any bound, end where the stack waits for the next token
// (after a shift, or a refusal that error recovery passes over), or end the
// parse (an accept, on "$END" with just the start state and `end` on the
// stack; a shift of "$END", a missing goto or too short a stack).
enum class RunEnd { kRunsOn, kWaits, kOver };
inline RunEnd run_on(const ParseTable& t, std::vector<std::uint32_t>& stack, std::uint32_t terminal,
                     std::uint32_t end) {
  const bool is_end = t.id_to_token[terminal] == "$END";
  for (int step = 0; step < 2000 && stack.size() < 200; ++step) {
    if (is_end && stack.size() == 2 && stack.back() == end) return RunEnd::kOver;
    const std::int32_t cell = t.action(stack.back(), terminal);
    if (cell == -1) return RunEnd::kWaits;
    if (cell >= 0) {
      if (is_end) return RunEnd::kOver;
      stack.push_back(static_cast<std::uint32_t>(cell));
      return RunEnd::kWaits;
    }
    const RuleRecord& rule = t.rules[reduced_rule(cell)];
    if (stack.size() <= rule.expansion.size()) return RunEnd::kOver;
    stack.resize(stack.size() - rule.expansion.size());
    const std::int32_t next = t.goto_state(stack.back(), rule.origin_id);
    if (next < 0) return RunEnd::kOver;
    stack.push_back(static_cast<std::uint32_t>(next));
  }
  return RunEnd::kRunsOn;
}

// Whether some sequence of tokens, error recovery going on past every
// refused one, leads the parse from the state `start` (whose end state is
// `end`) into a run that runs on, over the stacks of up to `height` states
// that the tokens reach.
inline bool input_reaches_a_run_on(const ParseTable& t, std::uint32_t start, std::uint32_t end, std::size_t height) {
  std::set<std::vector<std::uint32_t>> seen{{start}};
  std::vector<std::vector<std::uint32_t>> waiting{{start}};
  while (!waiting.empty()) {
    const std::vector<std::uint32_t> stack = std::move(waiting.back());
    waiting.pop_back();
    for (std::uint32_t x = 0; x < t.terminal_count(); ++x) {
      std::vector<std::uint32_t> after = stack;
      const RunEnd how = run_on(t, after, x, end);
      if (how == RunEnd::kRunsOn) return true;
      if (how == RunEnd::kWaits && after.size() <= height && seen.insert(after).second) waiting.push_back(after);
    }
  }
  return false;
}

// Whether some stack that is a path of up to `edges` edges of the table from
// the start state 0 runs on, on some lookahead: input may reach none of them.
inline bool a_path_runs_on(const ParseTable& t, std::uint32_t end, int edges) {
  std::vector<std::vector<std::uint32_t>> stacks{{0}};
  for (int length = 0; length <= edges && !stacks.empty(); ++length) {
    std::vector<std::vector<std::uint32_t>> longer;
    for (const auto& stack : stacks) {
      for (std::uint32_t x = 0; x < t.terminal_count(); ++x) {
        std::vector<std::uint32_t> after = stack;
        if (run_on(t, after, x, end) == RunEnd::kRunsOn) return true;
      }
      std::set<std::uint32_t> next;
      for (const std::int32_t cell : t.action_row(stack.back()))
        if (cell >= 0) next.insert(static_cast<std::uint32_t>(cell));
      for (const std::int32_t cell : t.goto_row(stack.back()))
        if (cell >= 0) next.insert(static_cast<std::uint32_t>(cell));
      for (const std::uint32_t y : next) {
        longer.push_back(stack);
        longer.back().push_back(y);
      }
    }
    stacks = std::move(longer);
  }
  return false;
}

// A small random table: 2 to 6 states, 2 or 3 terminals (the last "$END"),
// 1 to 3 non-terminals, 1 to 4 rules of up to two symbols (a third of them
// empty), cells that shift, reduce or refuse, and the start state 0 with a
// random end state.
inline ParseTable random_table(std::mt19937& rng) {
  ParseTable t;
  const std::uint32_t states = 2 + rng() % 5, terminals = 2 + rng() % 2, nonterminals = 1 + rng() % 3;
  t.state_count = states;
  for (std::uint32_t i = 0; i + 1 < terminals; ++i) t.id_to_token.push_back("T" + std::to_string(i));
  t.id_to_token.push_back("$END");
  for (std::uint32_t a = 0; a < nonterminals; ++a) t.nonterm_names.push_back("n" + std::to_string(a));
  t.display_names = t.nonterm_names;
  for (std::uint32_t r = 0, rules = 1 + rng() % 4; r < rules; ++r) {
    RuleRecord rule;
    rule.origin_id = rng() % nonterminals;
    rule.origin = t.nonterm_names[rule.origin_id];
    for (std::uint32_t j = 0, length = rng() % 3 == 0 ? 0 : rng() % 3; j < length; ++j) {
      const bool terminal = rng() % 2;
      rule.expansion.push_back(
          Symbol{terminal ? t.id_to_token[rng() % (terminals - 1)] : t.nonterm_names[rng() % nonterminals], terminal});
    }
    t.rules.push_back(std::move(rule));
  }
  t.action_cells.assign(std::size_t{states} * terminals, -1);
  t.goto_cells.assign(std::size_t{states} * nonterminals, -1);
  for (std::uint32_t s = 0; s < states; ++s) {
    for (std::uint32_t x = 0; x < terminals; ++x) {
      const std::uint32_t kind = rng() % 4;
      std::int32_t& cell = t.action_cells[s * terminals + x];
      if (kind == 0 && x + 1 < terminals) cell = static_cast<std::int32_t>(rng() % states);
      if (kind == 1 || kind == 2) cell = reduce_cell(static_cast<std::uint32_t>(rng() % t.rules.size()));
    }
    for (std::uint32_t a = 0; a < nonterminals; ++a)
      if (rng() % 2) t.goto_cells[s * nonterminals + a] = static_cast<std::int32_t>(rng() % states);
  }
  const std::uint32_t end = rng() % states;
  t.start_states = {{"n0", 0}};
  t.end_states = {{"n0", end}};
  return t;
}

}  // namespace parse_runs
