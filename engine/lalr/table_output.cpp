// Last phases of the table builder: each state's moves (shifts and gotos from
// the LR(0) transitions, reductions from the lookaheads, reduce/reduce ties
// reported as collisions), the canonical state numbering, and the rows in the
// caller's terminal and non-terminal numbering; last, the refusal of a table
// whose reductions can go round for ever on input (reduction_loops.h), named
// by the loop's rules and the priorities that chose them.
//
// Canonical numbering is a breadth-first walk from the start states (sorted by
// name) that visits each state's shift and goto targets in bytewise order of
// the symbol name, a terminal before a non-terminal of the same name. It
// depends only on the rules, the names and the start names, so a saved grammar
// is the same from run to run. Every walk that decides an order or a "first
// met" error goes through this sorted order, never through hash order.
#include <algorithm>
#include <bit>
#include <deque>
#include <limits>

#include "engine/base/quoted.h"
#include "engine/lalr/build_internal.h"
#include "engine/lalr/reduction_loops.h"
#include "engine/threads/paused_growth.h"
#include "engine/threads/run_pause.h"

namespace quenvik {

namespace {

struct Action {
  std::uint32_t symbol = 0;
  bool reduce = false;
  std::uint32_t value = 0;  // shift: target state; reduce: the caller's rule index
};

struct Collision {
  std::uint32_t terminal = 0;
  std::vector<std::uint32_t> candidates;  // build rules
};

// A collision that rule priorities settled: in `state` (the builder's number,
// then the table's), on `terminal` (a symbol, then a column), `winner`
// reduces instead of the others (build rules).
struct PriorityChoice {
  std::uint32_t state = 0;
  std::uint32_t terminal = 0;
  std::uint32_t winner = 0;
  std::vector<std::uint32_t> candidates;
};

std::string format_collisions(const BuildGrammar& g, const std::vector<Collision>& collisions) {
  std::vector<std::string> messages;
  messages.reserve(collisions.size());
  for (const Collision& c : collisions) {
    std::vector<std::string> shown;
    for (std::uint32_t r : c.candidates) shown.push_back(display_rule(g, g.rule(r)));
    std::sort(shown.begin(), shown.end());
    std::string list;
    for (const std::string& s : shown) list += "\n\t- " + s;
    messages.push_back("Reduce/Reduce collision in Terminal('" + message_excerpt(g.name(c.terminal)) +
                       "') between the following rules: " + list);
  }
  std::sort(messages.begin(), messages.end());
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += "\n\n";
    out += messages[i];
  }
  return out;
}

// A run of reductions that input reaches and that never ends, in the
// grammar's words: its lookahead, the rules it reduces by, and the
// priorities that chose those reductions where rules collided.
std::string format_loop(const BuildGrammar& g, const ParseTable& table, const ReductionLoop& loop,
                        const std::vector<PriorityChoice>& choices) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cells = loop.round;
  if (cells.empty() && is_reduce_cell(table.action(loop.state, loop.terminal)))
    cells.emplace_back(loop.state, loop.rule);
  std::vector<std::uint32_t> rules;
  std::string list, chosen;
  for (const auto& [state, rule] : cells) {
    if (std::find(rules.begin(), rules.end(), rule) != rules.end()) continue;
    rules.push_back(rule);
    list += "\n\t- " + display_rule(g, g.rule(rule));
  }
  std::vector<const PriorityChoice*> named;
  for (const auto& [state, rule] : cells)
    for (const PriorityChoice& c : choices)
      if (c.state == state && c.terminal == loop.terminal && std::find(named.begin(), named.end(), &c) == named.end()) {
        named.push_back(&c);
        std::string others;
        for (std::uint32_t r : c.candidates)
          if (r != c.winner) others += (others.empty() ? "" : ", ") + display_rule(g, g.rule(r));
        chosen += "\n\t- " + display_rule(g, g.rule(c.winner)) + " (priority " +
                  std::to_string(g.rule(c.winner).priority.value_or(0)) + ") over " + others;
      }
  std::string out = reduction_loop_heading(table, loop.terminal) + list;
  if (!chosen.empty()) out += "\nRule priorities chose them where rules collided: " + chosen;
  return out;
}

// Whether the graph has a cycle: Kahn's order leaves the nodes of a cycle
// never freed.
bool has_cycle(const std::vector<std::vector<std::uint32_t>>& edges, BuildPauses& pause) {
  std::vector<std::uint32_t> incoming(edges.size(), 0), ready;
  for (const auto& out : edges) {
    pause.tick(out.size() + 1);
    for (std::uint32_t x : out) ++incoming[x];
  }
  for (std::uint32_t a = 0; a < edges.size(); ++a)
    if (incoming[a] == 0) ready.push_back(a);
  std::size_t freed = 0;
  while (!ready.empty()) {
    const std::uint32_t a = ready.back();
    ready.pop_back();
    ++freed;
    pause.tick(edges[a].size() + 1);
    for (std::uint32_t x : edges[a])
      if (--incoming[x] == 0) ready.push_back(x);
  }
  return freed != edges.size();
}

// Whether a run of reductions without a shift can go on for ever at all.
// Each reduction adds a node to the trees on the stack while the text under
// them stays the same, so a run that never ends either builds ever larger
// trees over that text, which needs a non-terminal that derives itself
// (A =>+ A: a cycle of the edges A -> X for the rules A -> ... X ... whose
// other symbols all derive nothing), or piles up ever more trees that derive
// nothing, which needs a cycle of gotos on symbols that derive nothing.
// Without both, every run ends and the table needs no search for one.
bool reductions_can_go_round(const BuildGrammar& g, const std::vector<Lr0State>& states, BuildPauses& pause) {
  std::vector<std::vector<std::uint32_t>> derives(g.symbols.names.size());
  for (const BuildRule& r : g.rules) {
    std::size_t derive_nothing = 0;
    for (std::uint32_t x : r.expansion) derive_nothing += g.nullable[x] ? 1 : 0;
    for (std::uint32_t x : r.expansion)
      if (!g.is_terminal(x) && derive_nothing - (g.nullable[x] ? 1 : 0) == r.expansion.size() - 1)
        derives[r.origin].push_back(x);
  }
  if (has_cycle(derives, pause)) return true;
  std::vector<std::vector<std::uint32_t>> empty_gotos(states.size());
  for (std::uint32_t p = 0; p < states.size(); ++p) {
    pause.tick(states[p].transitions.size() + 1);
    for (const auto& [sym, target] : states[p].transitions)
      if (g.nullable[sym]) empty_gotos[p].push_back(target);
  }
  return has_cycle(empty_gotos, pause);
}

}  // namespace

std::expected<ParseTable, std::string> emit_parse_table(const BuildGrammar& g, const TerminalNumbering& terms,
                                                        const Lr0Automaton& automaton, std::vector<RuleRecord> rules,
                                                        std::vector<std::string> id_to_token,
                                                        std::vector<std::string> nonterm_names,
                                                        std::vector<std::string> display_names) {
  const auto& states = automaton.states;
  const std::size_t n = states.size();

  // Symbols ranked by (name bytes, terminal first): the canonical order.
  std::vector<std::uint32_t> by_name(g.symbols.names.size());
  for (std::uint32_t s = 0; s < by_name.size(); ++s) by_name[s] = s;
  std::sort(by_name.begin(), by_name.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::string& na = g.symbols.names[a];
    const std::string& nb = g.symbols.names[b];
    if (na != nb) return na < nb;
    return g.symbols.is_terminal[a] && !g.symbols.is_terminal[b];
  });
  std::vector<std::uint32_t> rank(by_name.size());
  for (std::uint32_t i = 0; i < by_name.size(); ++i) rank[by_name[i]] = i;

  // build_actions: the moves of each state, sorted by symbol rank.
  std::vector<std::vector<Action>> actions(n);
  std::vector<Collision> collisions;
  std::vector<PriorityChoice> choices;
  BuildPauses pause;
  for (std::size_t p = 0; p < n; ++p) {
    const Lr0State& st = states[p];
    std::vector<Action>& acts = actions[p];
    for (const auto& [sym, target] : st.transitions) acts.push_back(Action{sym, false, target});
    // (dense terminal, build rule) for every lookahead bit, grouped by terminal.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bits_set;
    for (const auto& [rule, bits] : st.lookaheads)
      for (std::size_t w = 0; w < bits.size(); ++w)
        for (std::uint64_t word = bits[w]; word; word &= word - 1)
          bits_set.emplace_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(word)), rule);
    pause.tick(st.transitions.size() + st.lookaheads.size() * (terms.words + 1) + bits_set.size());
    std::sort(bits_set.begin(), bits_set.end());
    for (std::size_t lo = 0; lo < bits_set.size();) {
      std::size_t hi = lo;
      while (hi < bits_set.size() && bits_set[hi].first == bits_set[lo].first) ++hi;
      const std::uint32_t d = bits_set[lo].first;
      if (d >= terms.symbol_of_dense.size()) throw InternalError("lookahead outside the terminals");
      std::vector<std::uint32_t> candidates;
      for (std::size_t k = lo; k < hi; ++k) candidates.push_back(bits_set[k].second);
      lo = hi;
      const std::uint32_t t = terms.symbol_of_dense[d];
      std::int64_t best = std::numeric_limits<std::int64_t>::min();
      std::size_t best_count = 0;
      std::uint32_t winner = 0;
      for (std::uint32_t r : candidates) {
        std::int64_t prio = g.rule(r).priority.value_or(0);
        if (prio > best) {
          best = prio;
          best_count = 1;
          winner = r;
        } else if (prio == best) {
          ++best_count;
        }
      }
      if (best_count > 1) {
        collisions.push_back(Collision{t, std::move(candidates)});
        continue;
      }
      if (st.target(t) != kNoState) continue;  // a shift beats a reduction, silently
      if (candidates.size() > 1)
        choices.push_back(PriorityChoice{static_cast<std::uint32_t>(p), t, winner, std::move(candidates)});
      const BuildRule& w = g.rule(winner);
      if (!w.source) throw InternalError("reduce targets a real rule");
      acts.push_back(Action{t, true, *w.source});
    }
    std::sort(acts.begin(), acts.end(),
              [&](const Action& a, const Action& b) { return rank[a.symbol] < rank[b.symbol]; });
  }
  if (!collisions.empty()) return std::unexpected(format_collisions(g, collisions));

  // End entries: the state holding the completed root item of each start.
  std::vector<std::uint32_t> end_state(g.starts.size(), kNoState);
  for (std::uint32_t p = 0; p < n; ++p) {
    pause.tick(states[p].items.size());
    for (const LrItem& it : states[p].items) {
      if (it.rule >= g.root_rule_start.size()) throw InternalError("item rule outside the build rules");
      std::uint32_t s = g.root_rule_start[it.rule];
      if (s != kNoState && it.pos == g.rule(it.rule).expansion.size()) end_state[s] = p;
    }
  }

  // renumber_states: breadth-first from the start states in name order.
  std::vector<std::uint32_t> order(g.starts.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return g.starts[a] < g.starts[b]; });
  std::vector<std::uint32_t> number(n, kNoState);
  std::vector<std::uint32_t> by_number;
  by_number.reserve(n);
  std::deque<std::uint32_t> queue;
  auto give_number = [&](std::uint32_t p) {
    if (p >= n) throw InternalError("state outside the automaton");
    if (number[p] != kNoState) return;
    number[p] = static_cast<std::uint32_t>(by_number.size());
    by_number.push_back(p);
    queue.push_back(p);
  };
  for (std::uint32_t s : order) give_number(automaton.start_state[s]);
  while (!queue.empty()) {
    std::uint32_t p = queue.front();
    queue.pop_front();
    pause.tick(actions[p].size() + 1);
    for (const Action& a : actions[p])
      if (!a.reduce) give_number(a.value);
  }
  if (by_number.size() != n)
    return std::unexpected("internal: " + std::to_string(n - by_number.size()) + " of " + std::to_string(n) +
                           " LALR states unreachable in canonical BFS");

  // emit_table: rows at the caller's name positions (a repeated name maps to
  // its later position).
  std::unordered_map<std::string, std::uint32_t> term_pos, nonterm_pos;
  for (std::uint32_t i = 0; i < id_to_token.size(); ++i) term_pos[id_to_token[i]] = i;
  for (std::uint32_t i = 0; i < nonterm_names.size(); ++i) nonterm_pos[nonterm_names[i]] = i;
  // The column of each symbol, or kNoState when its name is not listed.
  std::vector<std::uint32_t> column(g.symbols.names.size(), kNoState);
  for (std::uint32_t sym = 0; sym < column.size(); ++sym) {
    const auto& pos = g.symbols.is_terminal[sym] ? term_pos : nonterm_pos;
    if (auto it = pos.find(g.symbols.names[sym]); it != pos.end()) column[sym] = it->second;
  }
  const std::size_t tw = id_to_token.size();
  const std::size_t nw = nonterm_names.size();
  ParseTable table;
  table.state_count = static_cast<std::uint32_t>(n);
  assign_with_pauses(table.action_cells, n * tw, kNoAction);
  assign_with_pauses(table.goto_cells, n * nw, kNoAction);
  for (std::uint32_t num = 0; num < n; ++num) {
    pause.tick(actions[by_number[num]].size() + 1);
    for (const Action& a : actions[by_number[num]]) {
      const std::uint32_t col = column[a.symbol];
      if (g.is_terminal(a.symbol)) {
        if (col == kNoState)
          return std::unexpected("internal: terminal `" + g.name(a.symbol) + "` absent from id_to_token");
        table.action_cells[num * tw + col] =
            a.reduce ? reduce_cell(a.value) : static_cast<std::int32_t>(number[a.value]);
      } else {
        if (a.reduce) throw InternalError("reduction on a non-terminal");
        if (col == kNoState)
          return std::unexpected("internal: nonterminal `" + g.name(a.symbol) + "` absent from nonterm_names");
        table.goto_cells[num * nw + col] = static_cast<std::int32_t>(number[a.value]);
      }
    }
  }

  for (std::uint32_t s : order) {
    if (end_state[s] == kNoState) throw InternalError("start without an accepting state");
    table.start_states.emplace_back(g.starts[s], number[automaton.start_state[s]]);
    table.end_states.emplace_back(g.starts[s], number[end_state[s]]);
  }
  table.rules = std::move(rules);
  table.id_to_token = std::move(id_to_token);
  table.nonterm_names = std::move(nonterm_names);
  table.display_names = std::move(display_names);

  // Priorities can settle a collision between rules that derive each other
  // into a run of reductions that never ends; where input reaches one, the
  // grammar is refused here, as its saved table would be at load (within
  // the search's bound, a function of the table: past it both accept, and
  // the parse's guard names the loop to a parse that meets it).
  if (!reductions_can_go_round(g, states, pause)) return table;
  if (const std::optional<ReductionLoop> loop = find_reduction_loop(table)) {
    for (PriorityChoice& c : choices) {
      c.state = number[c.state];
      c.terminal = column[c.terminal];
    }
    return std::unexpected(format_loop(g, table, *loop, choices));
  }
  return table;
}

}  // namespace quenvik
