// The reductions of a parse table, checked against the paths that lead into
// their states. A stack is a path of shift and goto edges from a start
// state; a reduction by a rule of length k in state s pops k states and
// uncovers the state k edges back along that path. So the states a reduction
// can uncover are the states with a path of exactly k edges into s, and it
// underflows when a start state lies fewer than k edges back. The values it
// pops are the ones the edges pushed: a token where the edge shifts a
// terminal, the value of a reduction where it goes to on a non-terminal. The
// rule's shape says what it does with each of them (keep a token, splice an
// inlined rule's children, drop a filtered token that the parse never
// stored), so every edge on those paths must carry the symbol that the rule
// has in that place. What that buys: the value under a terminal is its
// token, left unstored only when every rule drops that terminal, so no rule
// keeps it; the value under a non-terminal comes from a rule of that name,
// so it is a Splice only under a name that begins with "_", which every
// shape splices. The tree then holds stored tokens, None and trees only,
// which is all that its readers expect. Last, no run of reductions that
// input reaches may go on for ever (engine/lalr/reduction_loops.h), the
// check that the builder makes too, within the same bound of its search
// (past it the parse's guard stops such a run).
//
// Walking those paths once per reduce cell would cost states x rules on a
// large table. The walk is shared instead: "every path of j edges back from
// x spells X1..Xj, and the state it starts in has the goto on A" is one
// obligation, named by x and the prefix A -> X1..Xj (the rules of A that
// begin alike share it), and each obligation is checked once, whichever
// reduction asked for it first. On a table that the builder made the
// obligations with j > 0 are its kernel items (all paths of j edges into a
// state spell the same symbols), so the walk is linear in the size of the
// LR(0) automaton, and an obligation costs the predecessors of its state.
#include "engine/instance/table_check.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/key_set.h"
#include "engine/base/quoted.h"
#include "engine/lalr/reduction_loops.h"
#include "engine/lalr/table_graph.h"
#include "engine/threads/run_pause.h"

namespace quenvik {
namespace {

// The prefixes A -> X1..Xj of the rules, numbered: the empty prefix of
// non-terminal a is a, and rules of one origin that begin with the same
// symbols share the numbers of those prefixes. The rules are sorted by origin
// and symbols, so that a rule shares its prefixes with the one before.
struct Prefixes {
  std::vector<std::uint32_t> parent;  // kNoSymbol for an empty prefix
  std::vector<std::uint32_t> symbol;  // the last symbol's code
  std::vector<std::uint32_t> whole;   // by rule: its whole expansion

  Prefixes(const ParseTable& t, const SymbolCodes& codes) {
    const std::size_t rules = t.rules.size();
    std::vector<std::uint32_t> flat, begin{0};
    begin.reserve(rules + 1);
    for (const RuleRecord& r : t.rules) {
      for (const Symbol& s : r.expansion) flat.push_back(codes.of(s));
      begin.push_back(static_cast<std::uint32_t>(flat.size()));
    }
    auto codes_of = [&](std::uint32_t r) {
      return std::span<const std::uint32_t>(flat.data() + begin[r], flat.data() + begin[r + 1]);
    };
    std::vector<std::uint32_t> order(rules);
    for (std::uint32_t r = 0; r < rules; ++r) order[r] = r;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (t.rules[a].origin_id != t.rules[b].origin_id) return t.rules[a].origin_id < t.rules[b].origin_id;
      const auto x = codes_of(a), y = codes_of(b);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    });
    parent.assign(t.nonterminal_count(), kNoSymbol);
    symbol.assign(t.nonterminal_count(), kNoSymbol);
    parent.reserve(parent.size() + flat.size());
    symbol.reserve(symbol.size() + flat.size());
    whole.assign(rules, kNoSymbol);
    std::vector<std::uint32_t> path;  // the previous rule's prefixes, by length
    std::uint32_t previous = kNoSymbol;
    for (const std::uint32_t r : order) {
      const auto mine = codes_of(r);
      std::size_t shared = 0;
      if (previous != kNoSymbol && t.rules[previous].origin_id == t.rules[r].origin_id) {
        const auto theirs = codes_of(previous);
        shared = static_cast<std::size_t>(std::mismatch(mine.begin(), mine.end(), theirs.begin(), theirs.end()).first -
                                          mine.begin());
        path.resize(shared + 1);
      } else {
        path.assign(1, t.rules[r].origin_id);
      }
      for (std::size_t j = shared; j < mine.size(); ++j) {
        path.push_back(static_cast<std::uint32_t>(parent.size()));
        parent.push_back(path[j]);
        symbol.push_back(mine[j]);
      }
      whole[r] = path.back();
      previous = r;
    }
  }
};

// A state entered on a symbol other than `code`, by an edge from a
// reachable state: the entry as messages name it.
std::string other_entry(const ParseTable& t, const SymbolCodes& codes, const std::vector<bool>& reachable,
                        std::uint32_t x, std::uint32_t code) {
  for (std::uint32_t p = 0; p < t.state_count; ++p) {
    if (!reachable[p]) continue;
    const auto actions = t.action_row(p);
    for (std::size_t i = 0; i < actions.size(); ++i)
      if (actions[i] == static_cast<std::int32_t>(x) && codes.terminal(i) != code)
        return codes.entry(t, codes.terminal(i));
    const auto gotos = t.goto_row(p);
    for (std::size_t a = 0; a < gotos.size(); ++a)
      if (gotos[a] == static_cast<std::int32_t>(x) && codes.nonterminal(a) != code)
        return codes.entry(t, codes.nonterminal(a));
  }
  return "another symbol";
}

}  // namespace

std::expected<void, std::string> check_table_reductions(const ParseTable& t) {
  const std::uint32_t n = t.state_count;
  const std::size_t terminals = t.terminal_count(), nonterminals = t.nonterminal_count();
  const SymbolCodes codes(t);
  const TableCells cells = read_table_cells(t, codes);
  const std::vector<bool> reachable = reachable_states(t, cells.successors);
  const auto [preds, entered_on] = predecessors(cells.successors, reachable);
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

  const Prefixes prefixes(t, codes);
  KeySet64 done;  // state * prefix count + prefix
  const std::uint64_t width = prefixes.parent.size();
  struct Obligation {
    std::uint32_t state;
    std::uint32_t prefix;
    std::uint32_t length;  // of the prefix
  };
  std::vector<Obligation> stack;
  // A popped state entered on another symbol than the rule has there, kept
  // until the walk is over: a missing goto or an underflow anywhere is
  // reported instead, so that a table with such a fault gets the same
  // message whether or not its symbols also disagree.
  std::optional<std::string> wrong_symbol;
  // A damaged table's obligations can cost states x prefixes.
  PauseCountdown<4096> pause;

  for (const auto& [s, terminal, r] : cells.reductions) {
    if (!reachable[s]) continue;
    const RuleRecord& rule = t.rules[r];
    const std::uint32_t origin = rule.origin_id;
    const std::size_t k = rule.expansion.size();
    auto fail = [&](const std::string& what) {
      return "state " + std::to_string(s) + ", key " + debug_quoted(t.id_to_token[terminal]) + ": reduce by rules[" +
             std::to_string(r) + "] (`" + message_excerpt(rule.origin) + "`) " + what;
    };
    auto uncover = [&](std::uint32_t x) -> std::expected<void, std::string> {
      if (t.goto_cells[std::size_t{x} * nonterminals + origin] < 0)
        return std::unexpected(fail("can uncover state " + std::to_string(x) + ", which has no goto for `" +
                                    message_excerpt(rule.origin) + "`"));
      return {};
    };
    if (k == 0) {
      if (auto ok = uncover(s); !ok) return ok;
      continue;
    }
    // Obligations with j > 0 are remembered; the last step back only reads
    // goto cells, which costs less than remembering that it was taken.
    stack.assign(1, {s, prefixes.whole[r], static_cast<std::uint32_t>(k)});
    while (!stack.empty()) {
      pause.tick();
      const auto [x, prefix, j] = stack.back();
      stack.pop_back();
      if (!done.insert(std::uint64_t{x} * width + prefix)) continue;
      if (bottom[x])
        return std::unexpected(fail("pops " + std::to_string(k) + " states, but a stack from start state " +
                                    std::to_string(x) + " can reach this state with " + std::to_string(k - j) +
                                    " above it"));
      if (entered_on[x] != prefixes.symbol[prefix] && !wrong_symbol) {
        const std::uint32_t want = prefixes.symbol[prefix];
        wrong_symbol = fail("pops state " + std::to_string(x) + " for expansion[" + std::to_string(j - 1) + "] (`" +
                            message_excerpt(rule.expansion[j - 1].name) + "`), but state " + std::to_string(x) +
                            " is entered by " + other_entry(t, codes, reachable, x, want));
      }
      for (std::uint32_t p : preds.of(x)) {
        if (j > 1) {
          stack.push_back({p, prefixes.parent[prefix], j - 1});
        } else if (auto ok = uncover(p); !ok) {
          return ok;
        }
      }
    }
  }
  if (wrong_symbol) return std::unexpected(std::move(*wrong_symbol));
  if (const std::optional<ReductionLoop> loop = find_reduction_loop(t, cells, reachable, preds, entered_on)) {
    std::string out =
        "state " + std::to_string(loop->state) + ", key " + debug_quoted(t.id_to_token[loop->terminal]) + ": ";
    if (is_reduce_cell(t.action(loop->state, loop->terminal)))
      out += "reduce by rules[" + std::to_string(loop->rule) + "] (`" + message_excerpt(t.rules[loop->rule].origin) +
             "`) ";
    out += "starts a run of reductions that comes back to state " + std::to_string(loop->state) + " without a shift";
    return std::unexpected(std::move(out));
  }
  return {};
}

}  // namespace quenvik
