// Third phase of the table builder: LALR(1) lookahead sets by the relations
// of DeRemer and Pennello over the non-terminal transitions (direct reads,
// reads, includes, lookback), closed by two iterative runs of the Digraph
// algorithm. One point is deliberate and differs from the textbook method:
// the includes walk also runs from the items past position 0 whose origin is
// the transition's non-terminal, starting at their own position. That can add
// lookaheads (and so report a collision a textbook builder would not); saved
// tables and their users rely on exactly these sets.
//
// Sets of terminals are bitsets over a dense numbering of the terminals. A
// big grammar has millions of transitions, each with a set of thousands of
// terminals, so everything per transition lives in a few flat arrays: a
// vector or a hash node per transition took longer to free than a signal may
// wait (a chain of 500 rules freed three million of them in 0.1 s, after the
// work or while Ctrl-C unwound it). The pause points count the items read,
// the edges walked and the words of sets joined.
#include <algorithm>
#include <unordered_map>

#include "engine/lalr/build_internal.h"
#include "engine/threads/paused_growth.h"

namespace quenvik {

TerminalNumbering number_terminals(const BuildGrammar& g) {
  TerminalNumbering t;
  t.dense_of_symbol.assign(g.symbols.names.size(), kNoState);
  for (std::uint32_t s = 0; s < g.symbols.names.size(); ++s) {
    if (!g.symbols.is_terminal[s]) continue;
    t.dense_of_symbol[s] = static_cast<std::uint32_t>(t.symbol_of_dense.size());
    t.symbol_of_dense.push_back(s);
  }
  t.words = (t.symbol_of_dense.size() + 63) / 64;
  return t;
}

namespace {

// The non-terminal transitions, numbered in the order of the states and of
// their sorted transition lists. Every transition of every state has a slot,
// the state's first slot plus its place in the list, which holds its number
// (kNoState for a terminal's).
class Transitions {
 public:
  Transitions(const BuildGrammar& g, const std::vector<Lr0State>& states, BuildPauses& pause) : states_(states) {
    first_slot_.reserve(states.size() + 1);
    first_slot_.push_back(0);
    for (const Lr0State& st : states) first_slot_.push_back(first_slot_.back() + st.transitions.size());
    assign_with_pauses(numbers_, first_slot_.back(), kNoState);
    for (std::uint32_t p = 0; p < states.size(); ++p) {
      const auto& list = states[p].transitions;
      pause.tick(list.size() + 1);
      for (std::size_t k = 0; k < list.size(); ++k) {
        const auto [symbol, target] = list[k];
        if (g.is_terminal(symbol) || g.rules_by_origin[symbol].empty()) continue;
        if (targets.size() >= kNoState) throw InternalError("too many non-terminal transitions");
        numbers_[first_slot_[p] + k] = static_cast<std::uint32_t>(targets.size());
        keep_room_with_pauses(targets, 1);
        targets.push_back(target);
      }
    }
  }

  // Per non-terminal transition: the state it goes to.
  std::vector<std::uint32_t> targets;

  std::size_t size() const { return targets.size(); }

  struct Found {
    std::uint32_t target = kNoState;  // none: no transition
    std::uint32_t number = kNoState;  // none: no transition, or a terminal's
  };
  Found find(std::uint32_t p, std::uint32_t symbol) const {
    const auto& list = states_[p].transitions;
    auto it =
        std::lower_bound(list.begin(), list.end(), symbol, [](const auto& t, std::uint32_t s) { return t.first < s; });
    if (it == list.end() || it->first != symbol) return {};
    return {it->second, numbers_[first_slot_[p] + static_cast<std::size_t>(it - list.begin())]};
  }

 private:
  const std::vector<Lr0State>& states_;
  std::vector<std::size_t> first_slot_;
  std::vector<std::uint32_t> numbers_;
};

// A relation over the non-terminal transitions in rows: the successors of x
// are to[begin[x]] .. to[begin[x + 1] - 1].
struct Relation {
  std::vector<std::size_t> begin;
  std::vector<std::uint32_t> to;

  std::size_t size() const { return begin.size() - 1; }
};

// Sorts each row and drops its repeats.
void sort_unique_rows(Relation& r, BuildPauses& pause) {
  std::size_t kept = 0;
  for (std::size_t x = 0; x < r.size(); ++x) {
    const auto first = r.to.begin() + static_cast<std::ptrdiff_t>(r.begin[x]);
    auto last = r.to.begin() + static_cast<std::ptrdiff_t>(r.begin[x + 1]);
    pause.tick(static_cast<std::size_t>(last - first) + 1);
    std::sort(first, last);
    last = std::unique(first, last);
    r.begin[x] = kept;
    kept = static_cast<std::size_t>(std::move(first, last, r.to.begin() + static_cast<std::ptrdiff_t>(kept)) -
                                    r.to.begin());
  }
  r.begin.back() = kept;
  r.to.resize(kept);
}

// The relation of `n` transitions with the (from, to) edges, in rows: each
// row's count, then where each row ends, then each edge put in its row from
// the end down, which leaves begin[x] where row x starts. The edges are
// freed on the way out.
Relation rows_of(std::size_t n, std::vector<std::pair<std::uint32_t, std::uint32_t>> edges, BuildPauses& pause) {
  Relation r;
  assign_with_pauses(r.begin, n + 1, std::size_t{0});
  for (const auto& [from, to] : edges) {
    pause.tick(1);
    if (from >= n || to >= n) throw InternalError("relation edge outside the transitions");
    ++r.begin[from];
  }
  for (std::size_t x = 0; x < n; ++x) {
    pause.tick(1);
    r.begin[x + 1] += r.begin[x];
  }
  assign_with_pauses(r.to, edges.size(), std::uint32_t{0});
  for (const auto& [from, to] : edges) {
    pause.tick(1);
    r.to[--r.begin[from]] = to;
  }
  return r;
}

// Relation closure over bitsets: F(x) = initial(x) united with F(y) for every
// successor y; members of one strongly connected component share one set.
// Iterative, with an explicit frame stack. The initial sets are taken over and
// grown in place: a row is only written once its node has been opened, so an
// unopened node's row still holds its initial set.
std::vector<std::uint64_t> digraph(const Relation& successors, std::vector<std::uint64_t> f, std::size_t words,
                                   BuildPauses& pause) {
  const std::size_t n = successors.size();
  if (f.size() != n * words) throw InternalError("relation sets do not match the node count");
  std::vector<std::int64_t> mark;
  assign_with_pauses(mark, n, std::int64_t{0});
  std::vector<std::uint32_t> stack;
  struct Frame {
    std::uint32_t node;
    std::size_t next;
    std::int64_t depth;
  };
  std::vector<Frame> frames;
  auto row = [&](std::uint32_t x) { return f.data() + std::size_t{x} * words; };
  auto traverse = [&](std::uint32_t x) {
    stack.push_back(x);
    auto depth = static_cast<std::int64_t>(stack.size());
    mark[x] = depth;
    frames.push_back(Frame{x, successors.begin[x], depth});
  };
  for (std::uint32_t start = 0; start < n; ++start) {
    if (mark[start] != 0) continue;
    traverse(start);
    while (!frames.empty()) {
      Frame& fr = frames.back();
      const std::uint32_t x = fr.node;
      if (fr.next < successors.begin[std::size_t{x} + 1]) {
        std::uint32_t y = successors.to[fr.next];
        if (y >= n) throw InternalError("relation successor outside the node range");
        if (mark[y] == 0) {
          traverse(y);  // x's frame still points at y: it is looked at again once y closes
          continue;
        }
        if (mark[y] > 0) mark[x] = std::min(mark[x], mark[y]);
        pause.tick(words);
        if (y != x) {
          std::uint64_t* fx = row(x);
          const std::uint64_t* fy = row(y);
          for (std::size_t w = 0; w < words; ++w) fx[w] |= fy[w];
        }
        ++fr.next;
        continue;
      }
      if (mark[x] == fr.depth) {
        for (;;) {
          if (stack.empty()) throw InternalError("Tarjan stack non-empty at SCC close");
          std::uint32_t v = stack.back();
          stack.pop_back();
          mark[v] = -1;
          pause.tick(words);
          if (v != x) std::copy(row(x), row(x) + words, row(v));
          if (v == x) break;
        }
      }
      frames.pop_back();
    }
  }
  return f;
}

}  // namespace

void compute_lookaheads(const BuildGrammar& g, const TerminalNumbering& terms, Lr0Automaton& automaton) {
  auto& states = automaton.states;
  const std::size_t words = terms.words;
  auto next_symbol = [&](const LrItem& it) -> std::uint32_t {
    const BuildRule& r = g.rule(it.rule);
    return it.pos < r.expansion.size() ? r.expansion[it.pos] : kNoState;
  };
  BuildPauses pause;

  // Non-terminal transitions, their direct reads and the reads relation.
  const Transitions trans(g, states, pause);
  const std::size_t nt = trans.size();
  std::vector<std::uint64_t> dr;
  assign_with_pauses(dr, nt * words, std::uint64_t{0});
  Relation reads;
  reads.begin.reserve(nt + 1);
  reads.begin.push_back(0);
  for (std::size_t i = 0; i < nt; ++i) {
    const Lr0State& r = states[trans.targets[i]];
    pause.tick(r.items.size() + 1);
    for (const LrItem& rit : r.items) {
      std::uint32_t y = next_symbol(rit);
      if (y == kNoState) continue;
      if (g.is_terminal(y)) {
        std::uint32_t d = terms.dense_of_symbol[y];
        dr[i * words + d / 64] |= std::uint64_t{1} << (d % 64);
      }
      if (g.nullable[y]) {
        const std::uint32_t j = trans.find(trans.targets[i], y).number;
        if (j == kNoState) throw InternalError("reads pair without a transition");
        keep_room_with_pauses(reads.to, 1);
        reads.to.push_back(j);
      }
    }
    reads.begin.push_back(reads.to.size());
  }
  sort_unique_rows(reads, pause);

  // End of input is read after each start non-terminal in its start state.
  for (std::size_t s = 0; s < g.starts.size(); ++s) {
    const BuildRule& root = g.rule(g.start_root_rule[s]);
    if (root.expansion.size() != 1) throw InternalError("root rule without its start symbol");
    const std::uint32_t i = trans.find(automaton.start_state[s], root.expansion[0]).number;
    if (i == kNoState) throw InternalError("start state without its start transition");
    dr[std::size_t{i} * words] |= 1;  // `$END` is terminal 0
  }

  // Includes and lookback. For each rule, the first position from which
  // every later symbol is nullable.
  std::vector<std::uint32_t> nullable_tail(g.rules.size());
  for (std::size_t r = 0; r < g.rules.size(); ++r) {
    const auto& exp = g.rules[r].expansion;
    std::size_t k = exp.size();
    while (k > 0 && g.nullable[exp[k - 1]]) --k;
    nullable_tail[r] = static_cast<std::uint32_t>(k);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> included;  // (j, i): j includes i
  struct Lookback {
    std::uint32_t transition, state, rule;
  };
  std::vector<Lookback> lookback;
  // Each item (R, d) of p whose origin A has a transition i = (p, A) is walked
  // for i: one pass over the items instead of one per transition.
  for (std::uint32_t p = 0; p < states.size(); ++p) {
    for (const LrItem& it : states[p].items) {
      const BuildRule& rule = g.rule(it.rule);
      pause.tick(rule.expansion.size() - it.pos + 1);
      const std::uint32_t i = trans.find(p, rule.origin).number;
      if (i == kNoState) continue;
      std::uint32_t q = p;
      for (std::uint32_t k = it.pos; k < rule.expansion.size(); ++k) {
        const Transitions::Found next = trans.find(q, rule.expansion[k]);
        if (next.number != kNoState && k + 1 >= nullable_tail[it.rule]) {
          keep_room_with_pauses(included, 1);
          included.emplace_back(next.number, i);
        }
        q = next.target;
        if (q == kNoState) throw InternalError("includes walk without a transition");
      }
      if (it.pos == 0) {
        // The completed item is a kernel item of q (sorted), or, for an
        // empty rule, the item itself in p.
        const LrItem done{it.rule, static_cast<std::uint32_t>(rule.expansion.size())};
        const Lr0State& qs = states[q];
        const auto kernel_end = qs.items.begin() + qs.kernel_size;
        bool holds = rule.expansion.empty() || std::binary_search(qs.items.begin(), kernel_end, done);
        if (holds) {
          keep_room_with_pauses(lookback, 1);
          lookback.push_back({i, q, it.rule});
        }
      }
    }
  }
  Relation includes = rows_of(nt, std::move(included), pause);
  sort_unique_rows(includes, pause);

  // 5-6. Read and Follow.
  std::vector<std::uint64_t> follow = digraph(includes, digraph(reads, std::move(dr), words, pause), words, pause);

  // Lookaheads per (state, rule), gathered as bitsets.
  std::vector<std::unordered_map<std::uint32_t, std::size_t>> slot(states.size());
  for (const auto& [i, q, r] : lookback) {
    pause.tick(words + 1);
    const std::uint64_t* fi = follow.data() + std::size_t{i} * words;
    Lr0State& st = states[q];
    auto [it, fresh] = slot[q].try_emplace(r, st.lookaheads.size());
    if (fresh) st.lookaheads.emplace_back(r, std::vector<std::uint64_t>(words, 0));
    auto& bits = st.lookaheads[it->second].second;
    for (std::size_t w = 0; w < words; ++w) bits[w] |= fi[w];
  }
  for (Lr0State& st : states) {
    pause.tick(st.lookaheads.size() + 1);
    std::sort(st.lookaheads.begin(), st.lookaheads.end());
  }
}

}  // namespace quenvik
