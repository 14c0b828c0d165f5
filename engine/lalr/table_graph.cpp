// A parse table read as a graph (see table_graph.h).
#include "engine/lalr/table_graph.h"

#include "engine/base/quoted.h"
#include "engine/threads/run_pause.h"

namespace quenvik {

// Turns a parse table into a directed graph whose nodes are states and whose edges are the shifts
// and gotos between them. One number space covers both kinds of symbol, terminals first and
// nonterminals after them, so an edge can carry a single code. `read_table_cells` scans the table
// once for edges and reductions; `reachable_states` walks those edges from the start states, and
// `predecessors` needs both results to build the reversed graph. Terminals that share a name share
// the code of the first one.
SymbolCodes::SymbolCodes(const ParseTable& t) : terminals_(static_cast<std::uint32_t>(t.terminal_count())) {
  of_terminal_.reserve(t.terminal_count());
  terminal_names_.reserve(t.terminal_count());
  for (std::size_t i = 0; i < t.terminal_count(); ++i)
    of_terminal_.push_back(terminal_names_.try_emplace(t.id_to_token[i], static_cast<std::uint32_t>(i)).first->second);
  nonterminal_names_.reserve(t.nonterminal_count());
  for (std::size_t a = 0; a < t.nonterminal_count(); ++a)
    nonterminal_names_.try_emplace(t.nonterm_names[a], static_cast<std::uint32_t>(a));
}

std::uint32_t SymbolCodes::of(const Symbol& s) const {
  if (s.is_terminal) {
    auto it = terminal_names_.find(s.name);
    return it == terminal_names_.end() ? kNoSymbol : it->second;
  }
  auto it = nonterminal_names_.find(s.name);
  return it == nonterminal_names_.end() ? kNoSymbol : nonterminal(it->second);
}

// `code` must belong to a real symbol, as neither kNoSymbol nor kMixedSymbol is checked for. With
// 5 terminals, code 7 is nonterminal 2.
std::string SymbolCodes::entry(const ParseTable& t, std::uint32_t code) const {
  if (code < terminals_) return "a shift of `" + message_excerpt(t.id_to_token[code]) + "`";
  return "a goto on `" + message_excerpt(t.nonterm_names[code - terminals_]) + "`";
}

// States are read in ascending order, so the edges of state s fill `to` from begin[s] up to
// begin[s + 1].
TableCells read_table_cells(const ParseTable& t, const SymbolCodes& codes) {
  const std::uint32_t n = t.state_count;
  TableCells out;
  Edges& edges = out.successors;
  edges.begin.reserve(std::size_t{n} + 1);
  edges.begin.push_back(0);
  // The edge from the current state to x, if any: where it is in `to`.
  std::vector<std::uint32_t> last_source(n, kNoSymbol), last_edge(n, 0), last_rule(t.rules.size(), kNoSymbol);
  std::vector<bool> empty_rule(t.rules.size());
  for (std::size_t r = 0; r < t.rules.size(); ++r) empty_rule[r] = t.rules[r].expansion.empty();
  PauseCountdown<kCellsPerPause> pause;
  const std::size_t row_cells = t.terminal_count() + t.nonterminal_count();
  for (std::uint32_t s = 0; s < n; ++s) {
    pause.tick(row_cells);
    auto edge = [&](std::int32_t cell, std::uint32_t symbol) {
      const auto x = static_cast<std::uint32_t>(cell);
      // Stamping x with the current state finds a repeated target without clearing the arrays per
      // state. If s reaches x on two different symbols, one edge stays and its symbol becomes
      // kMixedSymbol.
      if (last_source[x] == s) {
        std::uint32_t& seen = edges.symbol[last_edge[x]];
        if (seen != symbol) seen = kMixedSymbol;
        return;
      }
      last_source[x] = s;
      last_edge[x] = static_cast<std::uint32_t>(edges.to.size());
      edges.to.push_back(x);
      edges.symbol.push_back(symbol);
    };
    each_filled_cell(t.action_row(s), [&](std::size_t terminal, std::int32_t cell) {
      if (cell >= 0) return edge(cell, codes.terminal(terminal));
      const std::uint32_t r = reduced_rule(cell);
      // Empty rules are recorded for every terminal, so this must come before the duplicate check
      // below, which keeps one reduction per state and rule, with the first terminal that demands
      // it.
      if (empty_rule[r]) out.empty_reductions.emplace_back(static_cast<std::uint32_t>(terminal), s);
      if (last_rule[r] == s) return;
      last_rule[r] = s;
      out.reductions.push_back({s, static_cast<std::uint32_t>(terminal), r});
    });
    each_filled_cell(t.goto_row(s), [&](std::size_t a, std::int32_t cell) {
      if (cell >= 0) edge(cell, codes.nonterminal(a));
    });
    edges.begin.push_back(static_cast<std::uint32_t>(edges.to.size()));
  }
  return out;
}

std::vector<bool> reachable_states(const ParseTable& t, const Edges& successors) {
  std::vector<bool> seen(t.state_count, false);
  std::vector<std::uint32_t> queue;
  PauseCountdown<kCellsPerPause> pause;
  for (const auto& [name, state] : t.start_states)
    if (!seen[state]) {
      seen[state] = true;
      queue.push_back(state);
    }
  // The queue grows during the loop, hence the index. States are marked when queued, so none
  // enters twice.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    pause.tick(successors.of(queue[i]).size() + 1);
    for (std::uint32_t next : successors.of(queue[i]))
      if (!seen[next]) {
        seen[next] = true;
        queue.push_back(next);
      }
  }
  return seen;
}

// Edges out of unreachable states are dropped. The second result gives the symbol each state is
// entered on: kNoSymbol if no kept edge enters it, kMixedSymbol if they differ.
std::pair<Edges, std::vector<std::uint32_t>> predecessors(const Edges& successors, const std::vector<bool>& reachable) {
  const std::size_t n = reachable.size();
  Edges out;
  std::vector<std::uint32_t> entered_on(n, kNoSymbol);
  out.begin.assign(n + 1, 0);
  PauseCountdown<kCellsPerPause> pause;
  for (std::uint32_t p = 0; p < n; ++p) {
    pause.tick(successors.of(p).size() + 1);
    if (!reachable[p]) continue;
    for (std::uint32_t i = successors.begin[p]; i < successors.begin[p + 1]; ++i) {
      const std::uint32_t x = successors.to[i], symbol = successors.symbol[i];
      ++out.begin[std::size_t{x} + 1];
      std::uint32_t& on = entered_on[x];
      on = on == kNoSymbol || on == symbol ? symbol : kMixedSymbol;
    }
  }
  // Turns counts into offsets: 2, 0 and 1 incoming edges give begin = 0, 2, 2, 3.
  for (std::size_t x = 0; x < n; ++x) out.begin[x + 1] += out.begin[x];
  out.to.resize(out.begin[n]);
  // Next free place per state. The second pass must skip the same states as the counting pass, or
  // the slots would not match.
  std::vector<std::uint32_t> fill(out.begin.begin(), out.begin.end() - 1);
  for (std::uint32_t p = 0; p < n; ++p) {
    pause.tick(successors.of(p).size() + 1);
    if (reachable[p])
      for (std::uint32_t x : successors.of(p)) out.to[fill[x]++] = p;
  }
  return {std::move(out), std::move(entered_on)};
}

// Gives kNoSymbol when the table has no `$END`; the last terminal is tried first to spare the
// scan.
std::uint32_t end_terminal_id(const ParseTable& t) {
  const auto& names = t.id_to_token;
  if (!names.empty() && names.back() == "$END") return static_cast<std::uint32_t>(names.size() - 1);
  if (auto it = std::find(names.begin(), names.end(), "$END"); it != names.end())
    return static_cast<std::uint32_t>(it - names.begin());
  return kNoSymbol;
}

}  // namespace quenvik
