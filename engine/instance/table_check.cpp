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
// which is all that its readers expect. Last, the runs of reductions on one
// lookahead, over the same paths, must each end (see "runs of reductions"
// below).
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

namespace quenvik {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// The symbol of an edge or a state entered on more than one symbol.
constexpr std::uint32_t kMixed = kNone - 1;

// Symbols as numbers: a terminal by the first id of its name, a non-terminal
// by the number of terminals plus its id. Rules name symbols, cells hold ids,
// and a name that two terminal ids share is one symbol to the rules.
class SymbolCodes {
 public:
  explicit SymbolCodes(const ParseTable& t) : terminals_(static_cast<std::uint32_t>(t.terminal_count())) {
    of_terminal_.reserve(t.terminal_count());
    terminal_names_.reserve(t.terminal_count());
    for (std::size_t i = 0; i < t.terminal_count(); ++i)
      of_terminal_.push_back(
          terminal_names_.try_emplace(t.id_to_token[i], static_cast<std::uint32_t>(i)).first->second);
    nonterminal_names_.reserve(t.nonterminal_count());
    for (std::size_t a = 0; a < t.nonterminal_count(); ++a)
      nonterminal_names_.try_emplace(t.nonterm_names[a], static_cast<std::uint32_t>(a));
  }

  std::uint32_t terminal(std::size_t id) const { return of_terminal_[id]; }
  std::uint32_t nonterminal(std::size_t id) const { return terminals_ + static_cast<std::uint32_t>(id); }
  // kNone for a name the table does not have.
  std::uint32_t of(const Symbol& s) const {
    if (s.is_terminal) {
      auto it = terminal_names_.find(s.name);
      return it == terminal_names_.end() ? kNone : it->second;
    }
    auto it = nonterminal_names_.find(s.name);
    return it == nonterminal_names_.end() ? kNone : nonterminal(it->second);
  }
  // How an edge of this symbol enters its state.
  std::string entry(const ParseTable& t, std::uint32_t code) const {
    if (code < terminals_) return "a shift of `" + message_excerpt(t.id_to_token[code]) + "`";
    return "a goto on `" + message_excerpt(t.nonterm_names[code - terminals_]) + "`";
  }

 private:
  std::uint32_t terminals_;
  std::vector<std::uint32_t> of_terminal_;
  std::unordered_map<std::string_view, std::uint32_t> terminal_names_, nonterminal_names_;
};

// Edge lists by state, without repeats (a state that shifts several
// terminals to one target has one edge to it), each with the symbol it
// carries (kMixed for several).
struct Edges {
  std::vector<std::uint32_t> begin;  // state_count + 1 offsets into `to`
  std::vector<std::uint32_t> to;
  std::vector<std::uint32_t> symbol;  // successors only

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

// What one pass over the cells gives: the edges out of every state, its
// reductions, and the cells (terminal, state) that reduce empty rules,
// whose runs differ by lookahead.
struct Cells {
  Edges successors;
  std::vector<Reduction> reductions;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> empty_reductions;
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

Cells read_cells(const ParseTable& t, const SymbolCodes& codes) {
  const std::uint32_t n = t.state_count;
  Cells out;
  Edges& edges = out.successors;
  edges.begin.reserve(std::size_t{n} + 1);
  edges.begin.push_back(0);
  // The edge from the current state to x, if any: where it is in `to`.
  std::vector<std::uint32_t> last_source(n, kNone), last_edge(n, 0), last_rule(t.rules.size(), kNone);
  std::vector<bool> empty_rule(t.rules.size());
  for (std::size_t r = 0; r < t.rules.size(); ++r) empty_rule[r] = t.rules[r].expansion.empty();
  for (std::uint32_t s = 0; s < n; ++s) {
    auto edge = [&](std::int32_t cell, std::uint32_t symbol) {
      const auto x = static_cast<std::uint32_t>(cell);
      if (last_source[x] == s) {
        std::uint32_t& seen = edges.symbol[last_edge[x]];
        if (seen != symbol) seen = kMixed;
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

// The edges turned around, from reachable states only, and the symbol on
// which each state is entered (kNone for a state that nothing enters).
std::pair<Edges, std::vector<std::uint32_t>> predecessors(const Edges& successors, const std::vector<bool>& reachable) {
  const std::size_t n = reachable.size();
  Edges out;
  std::vector<std::uint32_t> entered_on(n, kNone);
  out.begin.assign(n + 1, 0);
  for (std::uint32_t p = 0; p < n; ++p) {
    if (!reachable[p]) continue;
    for (std::uint32_t i = successors.begin[p]; i < successors.begin[p + 1]; ++i) {
      const std::uint32_t x = successors.to[i], symbol = successors.symbol[i];
      ++out.begin[std::size_t{x} + 1];
      std::uint32_t& on = entered_on[x];
      on = on == kNone || on == symbol ? symbol : kMixed;
    }
  }
  for (std::size_t x = 0; x < n; ++x) out.begin[x + 1] += out.begin[x];
  out.to.resize(out.begin[n]);
  std::vector<std::uint32_t> fill(out.begin.begin(), out.begin.end() - 1);
  for (std::uint32_t p = 0; p < n; ++p)
    if (reachable[p])
      for (std::uint32_t x : successors.of(p)) out.to[fill[x]++] = p;
  return {std::move(out), std::move(entered_on)};
}

// The prefixes A -> X1..Xj of the rules, numbered: the empty prefix of
// non-terminal a is a, and rules of one origin that begin with the same
// symbols share the numbers of those prefixes. The rules are sorted by origin
// and symbols, so that a rule shares its prefixes with the one before.
struct Prefixes {
  std::vector<std::uint32_t> parent;  // kNone for an empty prefix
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
    parent.assign(t.nonterminal_count(), kNone);
    symbol.assign(t.nonterminal_count(), kNone);
    parent.reserve(parent.size() + flat.size());
    symbol.reserve(symbol.size() + flat.size());
    whole.assign(rules, kNone);
    std::vector<std::uint32_t> path;  // the previous rule's prefixes, by length
    std::uint32_t previous = kNone;
    for (const std::uint32_t r : order) {
      const auto mine = codes_of(r);
      std::size_t shared = 0;
      if (previous != kNone && t.rules[previous].origin_id == t.rules[r].origin_id) {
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

// ---- runs of reductions ----
//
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
// table that the builder made for a grammar without A =>+ A that is so: an
// edge A -> B means a rule B -> A C... whose C... derive nothing. Only
// otherwise is every lookahead checked on its own, first by its own union,
// then by the walks.
class ReductionRuns {
 public:
  ReductionRuns(const ParseTable& t, const Cells& cells, const std::vector<bool>& reachable, const Edges& preds,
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

  // The first run found that never ends, as a message naming a state that
  // it comes back to and the lookahead.
  std::expected<void, std::string> check() {
    if (one_union_has_no_cycle()) return {};
    // Every lookahead on its own: the states that reduce by rules of at most
    // one symbol are the only ones whose summaries loop or give an edge.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> short_cells;
    for (std::uint32_t s = 0; s < t_.state_count; ++s) {
      if (!reachable_[s]) continue;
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
      if (const std::optional<std::uint32_t> state = endless_run()) return std::unexpected(message(*state));
    }
    return {};
  }

 private:
  // A summary: kEnds, kLoops (symbol: a state that the loop comes back to),
  // kBusy (being made) or the count of states popped below.
  static constexpr std::uint32_t kEnds = kNone;
  static constexpr std::uint32_t kLoops = kNone - 1;
  static constexpr std::uint32_t kBusy = kNone - 2;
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
    for (const Reduction& r : cells_.reductions)
      if (reachable_[r.state] && t_.rules[r.rule].expansion.size() == 1) {
        if (!add_edge(r.state, {0, t_.rules[r.rule].origin_id})) return false;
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
    if (on == kMixed) return false;
    // A state that no goto enters is never a top in a graph's cycle.
    if (on != kNone && on >= terminals_) edges_.emplace_back(on - terminals_, x.symbol);
    return true;
  }

  bool has_no_cycle(std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
    if (edges.empty()) return true;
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
      if (!reachable_[q]) continue;
      const bool above = preds_.begin[q] != preds_.begin[std::size_t{q} + 1];
      if (start_[q] && terminal_ == end_terminal_) {
        for (const auto& [bottom, end] : accepts_)
          if (bottom == q)
            if (auto state = walk(q, end)) return state;
        if (!above) continue;
      }
      if (auto state = walk(q, kNone)) return state;
    }
    return std::nullopt;
  }

  // Walks q's graph from every state that an edge of q enters; `accept` is
  // the state that ends the run there (kNone for none).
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

  std::string message(std::uint32_t state) const {
    std::string out = "state " + std::to_string(state) + ", key " + debug_quoted(t_.id_to_token[terminal_]) + ": ";
    const std::int32_t cell = cell_of(state);
    if (is_reduce_cell(cell)) {
      const std::uint32_t r = reduced_rule(cell);
      out += "reduce by rules[" + std::to_string(r) + "] (`" + message_excerpt(t_.rules[r].origin) + "`) ";
    }
    return out + "starts a run of reductions that comes back to state " + std::to_string(state) + " without a shift";
  }

  const ParseTable& t_;
  const Cells& cells_;
  const std::vector<bool>& reachable_;
  const Edges& preds_;
  const std::vector<std::uint32_t>& entered_on_;
  const std::uint32_t terminals_, nonterminals_;
  ByTerminal empty_;                                              // the states that reduce empty rules
  std::vector<std::pair<std::uint32_t, std::uint32_t>> accepts_;  // (start state, end state)
  std::uint32_t end_terminal_ = kNone;
  std::uint32_t terminal_ = 0;
  std::uint32_t current_ = 0;  // the stamp of the current terminal's summaries
  std::vector<Summary> summary_;
  std::vector<std::uint32_t> stamp_;
  std::vector<std::uint64_t> mark_;  // the last walk that met the state
  std::uint64_t walks_ = 0;
  std::vector<bool> start_;
  std::vector<Frame> frames_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;
  std::vector<std::uint32_t> indegree_, ready_;
};

}  // namespace

std::expected<void, std::string> check_table_reductions(const ParseTable& t) {
  const std::uint32_t n = t.state_count;
  const std::size_t terminals = t.terminal_count(), nonterminals = t.nonterminal_count();
  const SymbolCodes codes(t);
  const Cells cells = read_cells(t, codes);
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
  return ReductionRuns(t, cells, reachable, preds, entered_on).check();
}

}  // namespace quenvik
