// The quick test of the runs of reductions: whether every run, on every
// lookahead, from every stack that is a path of the table from a start
// state, ends. It is wider than what input reaches (a path may hold a state
// that no parse pushes there), so a table that passes it has no run that
// loops, and one that fails it is searched again by reduction_loops.cpp,
// which follows only what input reaches. Most tables pass it at once: see
// "Cost" below.
#include "engine/lalr/path_runs.h"

#include <algorithm>
#include <optional>

#include "engine/threads/run_pause.h"

namespace quenvik {
namespace {

// On one lookahead t the reductions are a deterministic pushdown system
// without input: a reduction by a rule of length k pops k states and pushes
// the uncovered state's goto on the rule's origin, and any other cell ends
// the run (a shift, an error, a missing goto). The parse accepts, before it
// reads a cell, when the lookahead is "$END" and the stack holds just its
// start state and its end state. A run that never ends would go on in the
// parse until the parse's guard gave up with a broken-invariant text.
//
// The summary of a state s on t is what the run from a stack [X..., s] does
// until it first pops s, whatever X is: it ends, it loops, or it pops s and
// d states of X and goes to on A, written (d, A). The cell of s gives it: a
// reduction by a rule of length k >= 1 is (k - 1, A); an empty rule pushes
// goto(s, A) and follows the local run above s, where a top y with summary
// (0, B) gives way to goto(s, B) and (d >= 1, B) returns (d - 1, B). That
// local run loops when a top comes back (more steps than there are
// non-terminals), and so does a run that pushes a state above a copy of
// itself whose summary is still being made: the upper copy repeats what the
// lower one did. Nothing of this reads what lies below s, and the states it
// pushes are two or more above the bottom when s is above it, where no
// accept happens.
//
// An endless run that pops below the state it began on has a lowest state
// q that it uncovers, and from then on it runs above q: it pushes goto(q, A)
// and stays on the functional graph goto(q, A) -> goto(q, B) of the tops
// whose summary is (0, B), or meets a top whose summary loops. So the runs
// all end exactly when, for every state q in every place a stack can hold
// it, no walk of q's graph from a state that an edge of q enters meets a
// cycle or a summary that loops; at the bottom of a parse on "$END" the
// parse's end state is an accept there, not a top. The stacks are the paths
// of the table from a start state, as in the check of the reductions.
//
// Cost. A cycle in q's graph is A1 -> A2 -> ... -> A1 for the symbols that
// its tops are entered on, and the edge A -> B of a top y, summary (0, B),
// is the same for every q and, where y reduces a rule of one symbol, for
// every lookahead; only empty rules make summaries that differ by
// lookahead. So the union of these edges over all states and lookaheads is
// made from the reductions by one-symbol rules and the summaries of the
// states that reduce empty rules, and when it has no cycle (and no summary
// loops, and every such top is entered on one symbol) no run loops. On a
// table that the builder made for a grammar without A =>+ A the union has
// no cycle: an edge A -> B means a rule B -> A C... whose C... derive
// nothing. Only otherwise is every lookahead checked on its own, first by its own union,
// then by the walks.
class ReductionRuns {
 public:
  ReductionRuns(const ParseTable& t, const TableCells& cells, const std::vector<bool>& reachable, const Edges& preds,
                const std::vector<std::uint32_t>& entered_on)
      : t_(t),
        cells_(cells),
        reachable_(reachable),
        preds_(preds),
        entered_on_(entered_on),
        terminals_(static_cast<std::uint32_t>(t.terminal_count())),
        nonterminals_(static_cast<std::uint32_t>(t.nonterminal_count())),
        summary_(t.state_count),
        stamp_(t.state_count, 0),
        mark_(t.state_count, 0),
        start_(t.state_count, false) {
    by_terminal(cells.empty_reductions, empty_);
    for (const auto& [name, state] : t.start_states) start_[state] = true;
    // Both lists are sorted by name.
    auto end = t.end_states.begin();
    for (const auto& [name, state] : t.start_states) {
      while (end != t.end_states.end() && end->first < name) ++end;
      if (end != t.end_states.end() && end->first == name) accepts_.emplace_back(state, end->second);
    }
    const auto& names = t.id_to_token;
    if (!names.empty() && names.back() == "$END") {
      end_terminal_ = terminals_ - 1;
    } else if (auto it = std::find(names.begin(), names.end(), "$END"); it != names.end()) {
      end_terminal_ = static_cast<std::uint32_t>(it - names.begin());
    }
  }

  // A run that never ends, if any.
  std::optional<PathLoop> first_loop() {
    if (one_union_has_no_cycle()) return std::nullopt;
    // Every lookahead on its own: the states that reduce by rules of at most
    // one symbol are the only ones whose summaries loop or give an edge.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> short_cells;
    for (std::uint32_t s = 0; s < t_.state_count; ++s) {
      if (!reachable_[s]) continue;
      cell_pause_.tick(terminals_);
      each_filled_cell(t_.action_row(s), [&](std::size_t terminal, std::int32_t cell) {
        if (is_reduce_cell(cell) && t_.rules[reduced_rule(cell)].expansion.size() <= 1)
          short_cells.emplace_back(static_cast<std::uint32_t>(terminal), s);
      });
    }
    ByTerminal roots;
    by_terminal(short_cells, roots);
    for (std::uint32_t terminal = 0; terminal < terminals_; ++terminal) {
      const std::span<const std::uint32_t> states = roots.of(terminal);
      if (states.empty()) continue;
      begin_terminal(terminal);
      edges_.clear();
      bool walk = false;
      for (const std::uint32_t s : states) {
        if (stamp_[s] != current_) summarize(s);
        walk = walk || !add_edge(s, summary_[s]);
      }
      if (!walk && has_no_cycle(edges_)) continue;
      if (const std::optional<std::uint32_t> state = endless_run()) return PathLoop{terminal, *state};
    }
    return std::nullopt;
  }

 private:
  // A summary: kEnds, kLoops (symbol: a state that the loop comes back to),
  // kBusy (being made) or the count of states popped below.
  static constexpr std::uint32_t kEnds = kNoSymbol;
  static constexpr std::uint32_t kLoops = kNoSymbol - 1;
  static constexpr std::uint32_t kBusy = kNoSymbol - 2;
  struct Summary {
    std::uint32_t depth = kEnds;
    std::uint32_t symbol = 0;
  };
  // A state whose empty rule pushed `top` above it; `steps` tops so far.
  struct Frame {
    std::uint32_t state;
    std::uint32_t top;
    std::uint32_t steps;
  };
  // Reachable states by terminal.
  struct ByTerminal {
    std::vector<std::uint32_t> begin, states;
    std::span<const std::uint32_t> of(std::uint32_t terminal) const {
      return {states.data() + begin[terminal], states.data() + begin[terminal + 1]};
    }
  };

  void by_terminal(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cells, ByTerminal& out) const {
    out.begin.assign(std::size_t{terminals_} + 1, 0);
    for (const auto& [terminal, state] : cells)
      if (reachable_[state]) ++out.begin[std::size_t{terminal} + 1];
    for (std::size_t i = 0; i < terminals_; ++i) out.begin[i + 1] += out.begin[i];
    out.states.resize(out.begin[terminals_]);
    std::vector<std::uint32_t> fill(out.begin.begin(), out.begin.end() - 1);
    for (const auto& [terminal, state] : cells)
      if (reachable_[state]) out.states[fill[terminal]++] = state;
  }

  std::int32_t goto_of(std::uint32_t state, std::uint32_t nonterminal) const {
    return t_.goto_state(state, nonterminal);
  }
  std::int32_t cell_of(std::uint32_t state) const { return t_.action(state, terminal_); }
  void begin_terminal(std::uint32_t terminal) {
    terminal_ = terminal;
    current_ = terminal + 1;
  }
  // A state that the current terminal's summaries have not met does not
  // reduce on it, or reduces by a rule of two or more symbols: either way
  // its run pops more than itself or ends, which ends a walk.
  Summary summary_of(std::uint32_t state) const { return stamp_[state] == current_ ? summary_[state] : Summary{}; }

  // The union of the edges over every lookahead (see above): false when it
  // has a cycle, a summary loops or a top is entered on several symbols.
  bool one_union_has_no_cycle() {
    edges_.clear();
    for (const Reduction& r : cells_.reductions) {
      cell_pause_.tick(1);
      if (reachable_[r.state] && t_.rules[r.rule].expansion.size() == 1) {
        if (!add_edge(r.state, {0, t_.rules[r.rule].origin_id})) return false;
      }
    }
    for (std::uint32_t terminal = 0; terminal < terminals_; ++terminal) {
      const std::span<const std::uint32_t> states = empty_.of(terminal);
      if (states.empty()) continue;
      begin_terminal(terminal);
      for (const std::uint32_t s : states)
        if (stamp_[s] != current_) summarize(s);
      for (const std::uint32_t s : states)
        if (!add_edge(s, summary_[s])) return false;
    }
    return has_no_cycle(edges_);
  }

  // The edge of `s` from its summary `x`, if it gives one; false for a
  // summary that loops or a top entered on several symbols, which the union
  // cannot judge.
  bool add_edge(std::uint32_t s, Summary x) {
    if (x.depth == kLoops) return false;
    if (x.depth != 0) return true;
    const std::uint32_t on = entered_on_[s];
    if (on == kMixedSymbol) return false;
    // A state that no goto enters is never a top in a graph's cycle.
    if (on != kNoSymbol && on >= terminals_) edges_.emplace_back(on - terminals_, x.symbol);
    return true;
  }

  bool has_no_cycle(std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
    if (edges.empty()) return true;
    cell_pause_.tick(edges.size());
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    if (indegree_.empty()) indegree_.assign(nonterminals_, 0);
    for (const auto& [from, to] : edges) ++indegree_[to];
    ready_.clear();
    for (std::size_t i = 0; i < edges.size(); ++i)
      if ((i == 0 || edges[i - 1].first != edges[i].first) && indegree_[edges[i].first] == 0)
        ready_.push_back(edges[i].first);
    std::size_t removed = 0;
    while (!ready_.empty()) {
      const std::uint32_t a = ready_.back();
      ready_.pop_back();
      cell_pause_.tick(1);
      auto from = std::lower_bound(edges.begin(), edges.end(), std::pair<std::uint32_t, std::uint32_t>(a, 0));
      for (; from != edges.end() && from->first == a; ++from, ++removed)
        if (--indegree_[from->second] == 0) ready_.push_back(from->second);
    }
    for (const auto& [from, to] : edges) indegree_[to] = 0;
    return removed == edges.size();
  }

  // Sets the summary of `s` where its cell decides it, else opens its frame.
  void open(std::uint32_t s) {
    stamp_[s] = current_;
    const std::int32_t cell = cell_of(s);
    summary_[s] = Summary{};
    if (!is_reduce_cell(cell)) return;
    const RuleRecord& rule = t_.rules[reduced_rule(cell)];
    if (!rule.expansion.empty()) {
      const std::size_t below = std::min<std::size_t>(rule.expansion.size() - 1, kBusy - 1);
      summary_[s] = {static_cast<std::uint32_t>(below), rule.origin_id};
      return;
    }
    const std::int32_t pushed = goto_of(s, rule.origin_id);
    if (pushed < 0) return;
    summary_[s].depth = kBusy;
    frames_.push_back({s, static_cast<std::uint32_t>(pushed), 0});
  }

  // Makes the summary of `s` and of every state it depends on, with an
  // explicit stack: a document decides how deep the dependencies go.
  void summarize(std::uint32_t s) {
    open(s);
    while (!frames_.empty()) {
      pause_.tick();
      Frame& f = frames_.back();
      if (stamp_[f.top] != current_) {
        open(f.top);
        continue;
      }
      const Summary above = summary_[f.top];
      Summary result;
      if (above.depth == kBusy) {
        // The top's own frame is below: every frame from there up runs
        // above a copy of it that never returns, and the ones under it wait
        // on that.
        for (const Frame& g : frames_) summary_[g.state] = {kLoops, f.top};
        frames_.clear();
        return;
      }
      if (above.depth == kEnds || above.depth == kLoops) {
        result = above;
      } else if (above.depth > 0) {
        result = {above.depth - 1, above.symbol};
      } else {
        const std::int32_t next = goto_of(f.state, above.symbol);
        if (next >= 0 && ++f.steps <= nonterminals_) {
          f.top = static_cast<std::uint32_t>(next);
          continue;
        }
        // More tops than non-terminals: one came back, and the one reached
        // now is on the loop.
        if (next >= 0) result = {kLoops, static_cast<std::uint32_t>(next)};
      }
      summary_[f.state] = result;
      frames_.pop_back();
    }
  }

  // A state that a run on the current terminal comes back to, found by
  // walking the graph of every state in every place it can have: above
  // another state (it is entered by an edge) and at the bottom.
  std::optional<std::uint32_t> endless_run() {
    for (std::uint32_t q = 0; q < t_.state_count; ++q) {
      pause_.tick();
      if (!reachable_[q]) continue;
      const bool above = preds_.begin[q] != preds_.begin[std::size_t{q} + 1];
      if (start_[q] && terminal_ == end_terminal_) {
        for (const auto& [bottom, end] : accepts_)
          if (bottom == q)
            if (auto state = walk(q, end)) return state;
        if (!above) continue;
      }
      if (auto state = walk(q, kNoSymbol)) return state;
    }
    return std::nullopt;
  }

  // Walks q's graph from every state that an edge of q enters; `accept` is
  // the state that ends the run there (kNoSymbol for none).
  std::optional<std::uint32_t> walk(std::uint32_t q, std::uint32_t accept) {
    const std::uint64_t first = walks_ + 1;
    for (const std::uint32_t entered : cells_.successors.of(q)) {
      if (mark_[entered] >= first) continue;
      const std::uint64_t walk = ++walks_;
      for (std::uint32_t y = entered; y != accept;) {
        if (mark_[y] >= first) {
          if (mark_[y] == walk) return y;
          break;
        }
        mark_[y] = walk;
        pause_.tick();
        const Summary x = summary_of(y);
        if (x.depth == kLoops) return x.symbol;
        if (x.depth != 0) break;
        const std::int32_t next = goto_of(q, x.symbol);
        if (next < 0) break;
        y = static_cast<std::uint32_t>(next);
      }
    }
    return std::nullopt;
  }

  const ParseTable& t_;
  const TableCells& cells_;
  const std::vector<bool>& reachable_;
  const Edges& preds_;
  const std::vector<std::uint32_t>& entered_on_;
  const std::uint32_t terminals_, nonterminals_;
  ByTerminal empty_;                                              // the states that reduce empty rules
  std::vector<std::pair<std::uint32_t, std::uint32_t>> accepts_;  // (start state, end state)
  std::uint32_t end_terminal_ = kNoSymbol;
  std::uint32_t terminal_ = 0;
  std::uint32_t current_ = 0;  // the stamp of the current terminal's summaries
  std::vector<Summary> summary_;
  std::vector<std::uint32_t> stamp_;
  std::vector<std::uint64_t> mark_;  // the last walk that met the state
  std::uint64_t walks_ = 0;
  // The walks of every lookahead go over the states once per state each:
  // a pause point every so many steps.
  PauseCountdown<4096> pause_;
  // Cells and edges read, apart.
  PauseCountdown<kCellsPerPause> cell_pause_;
  std::vector<bool> start_;
  std::vector<Frame> frames_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;
  std::vector<std::uint32_t> indegree_, ready_;
};

}  // namespace

std::optional<PathLoop> first_path_loop(const ParseTable& t, const TableCells& cells,
                                        const std::vector<bool>& reachable, const Edges& preds,
                                        const std::vector<std::uint32_t>& entered_on) {
  return ReductionRuns(t, cells, reachable, preds, entered_on).first_loop();
}

}  // namespace quenvik
