// The reductions of a parse table, checked against the paths that lead into
// their states. A stack is a path of shift and goto edges from a start
// state; a reduction by a rule of length k in state s pops k states and
// uncovers the state k edges back along that path. So the states a reduction
// can uncover are the states with a path of exactly k edges into s, and it
// underflows when a start state lies fewer than k edges back.
//
// Walking those paths once per reduce cell would cost states x rules on a
// large table. The walk is shared instead: "every state j edges back from x
// has the goto on A" is one obligation, and each obligation (x, j, A) is
// checked once, whichever reduction asked for it first. On a table that the
// builder made the obligations with j > 0 are its kernel items (a state x
// whose paths of j edges back all start in a state with A -> .X1..Xj...), so
// the walk is linear in the size of the LR(0) automaton, and an obligation
// costs the predecessors of its state.
#include "engine/instance/table_check.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/quoted.h"

namespace quenvik {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Edge lists by state, without repeats (a state that shifts several
// terminals to one target has one edge to it).
struct Edges {
  std::vector<std::uint32_t> begin;  // state_count + 1 offsets into `to`
  std::vector<std::uint32_t> to;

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

// What one pass over the cells gives: the edges out of every state and its
// reductions.
struct Cells {
  Edges successors;
  std::vector<Reduction> reductions;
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

Cells read_cells(const ParseTable& t) {
  const std::uint32_t n = t.state_count;
  Cells out;
  out.successors.begin.reserve(std::size_t{n} + 1);
  out.successors.begin.push_back(0);
  std::vector<std::uint32_t> last_target(n, kNone), last_rule(t.rules.size(), kNone);
  for (std::uint32_t s = 0; s < n; ++s) {
    auto edge = [&](std::size_t, std::int32_t cell) {
      const auto x = static_cast<std::uint32_t>(cell);
      if (last_target[x] == s) return;
      last_target[x] = s;
      out.successors.to.push_back(x);
    };
    each_filled_cell(t.action_row(s), [&](std::size_t terminal, std::int32_t cell) {
      if (cell >= 0) return edge(terminal, cell);
      const std::uint32_t r = reduced_rule(cell);
      if (last_rule[r] == s) return;
      last_rule[r] = s;
      out.reductions.push_back({s, static_cast<std::uint32_t>(terminal), r});
    });
    each_filled_cell(t.goto_row(s), [&](std::size_t i, std::int32_t cell) {
      if (cell >= 0) edge(i, cell);
    });
    out.successors.begin.push_back(static_cast<std::uint32_t>(out.successors.to.size()));
  }
  return out;
}

std::vector<bool> reachable_states(const ParseTable& t, const Edges& successors) {
  std::vector<bool> seen(t.state_count, false);
  std::vector<std::uint32_t> queue;
  for (const auto& [name, state] : t.start_states)
    if (!seen[state]) {
      seen[state] = true;
      queue.push_back(state);
    }
  for (std::size_t i = 0; i < queue.size(); ++i)
    for (std::uint32_t next : successors.of(queue[i]))
      if (!seen[next]) {
        seen[next] = true;
        queue.push_back(next);
      }
  return seen;
}

// The edges turned around, from reachable states only.
Edges predecessors(const Edges& successors, const std::vector<bool>& reachable) {
  const std::size_t n = reachable.size();
  Edges out;
  out.begin.assign(n + 1, 0);
  for (std::uint32_t p = 0; p < n; ++p)
    if (reachable[p])
      for (std::uint32_t x : successors.of(p)) ++out.begin[std::size_t{x} + 1];
  for (std::size_t x = 0; x < n; ++x) out.begin[x + 1] += out.begin[x];
  out.to.resize(out.begin[n]);
  std::vector<std::uint32_t> fill(out.begin.begin(), out.begin.end() - 1);
  for (std::uint32_t p = 0; p < n; ++p)
    if (reachable[p])
      for (std::uint32_t x : successors.of(p)) out.to[fill[x]++] = p;
  return out;
}

}  // namespace

std::expected<void, std::string> check_table_reductions(const ParseTable& t) {
  const std::uint32_t n = t.state_count;
  const std::size_t terminals = t.terminal_count(), nonterminals = t.nonterminal_count();
  const Cells cells = read_cells(t);
  const std::vector<bool> reachable = reachable_states(t, cells.successors);
  const Edges preds = predecessors(cells.successors, reachable);
  std::vector<bool> bottom(n, false);
  for (const auto& [name, state] : t.start_states) bottom[state] = true;

  // The input ends with "$END": nothing can follow a shift of it, and the
  // parse refuses to make one.
  if (terminals > 0 && t.id_to_token.back() == "$END")
    for (std::uint32_t s = 0; s < n; ++s) {
      const std::int32_t cell = t.action_cells[std::size_t{s} * terminals + terminals - 1];
      if (reachable[s] && cell >= 0)
        return std::unexpected("state " + std::to_string(s) + ", key \"$END\": shift to state " + std::to_string(cell) +
                               " at the end of the input");
    }

  // Obligation keys: (state, j, origin) as state * width + slot, where the
  // slots number the pairs (origin, j) for j up to the origin's longest rule.
  std::vector<std::uint64_t> slot_of(nonterminals + 1, 0);
  for (const RuleRecord& r : t.rules)
    slot_of[r.origin_id + 1] = std::max<std::uint64_t>(slot_of[r.origin_id + 1], r.expansion.size() + 1);
  for (std::size_t a = 0; a < nonterminals; ++a) slot_of[a + 1] += slot_of[a];
  const std::uint64_t width = slot_of[nonterminals];
  std::unordered_set<std::uint64_t> done;
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;  // (state, edges still to go back)

  for (const auto& [s, terminal, r] : cells.reductions) {
    if (!reachable[s]) continue;
    const RuleRecord& rule = t.rules[r];
    const std::uint32_t origin = rule.origin_id;
    const std::size_t k = rule.expansion.size();
    auto fail = [&](const std::string& what) {
      return std::unexpected("state " + std::to_string(s) + ", key " + debug_quoted(t.id_to_token[terminal]) +
                             ": reduce by rules[" + std::to_string(r) + "] (`" + rule.origin + "`) " + what);
    };
    auto uncover = [&](std::uint32_t x) -> std::expected<void, std::string> {
      if (t.goto_cells[std::size_t{x} * nonterminals + origin] < 0)
        return fail("can uncover state " + std::to_string(x) + ", which has no goto for `" + rule.origin + "`");
      return {};
    };
    if (k == 0) {
      if (auto ok = uncover(s); !ok) return ok;
      continue;
    }
    // Obligations with j > 0 are remembered; the last step back only reads
    // goto cells, which costs less than remembering that it was taken.
    stack.assign(1, {s, k});
    while (!stack.empty()) {
      const auto [x, j] = stack.back();
      stack.pop_back();
      if (!done.insert(std::uint64_t{x} * width + slot_of[origin] + j).second) continue;
      if (bottom[x])
        return fail("pops " + std::to_string(k) + " states, but a stack from start state " + std::to_string(x) +
                    " can reach this state with " + std::to_string(k - j) + " above it");
      for (std::uint32_t p : preds.of(x)) {
        if (j > 1) {
          stack.emplace_back(p, j - 1);
        } else if (auto ok = uncover(p); !ok) {
          return ok;
        }
      }
    }
  }
  return {};
}

}  // namespace quenvik
