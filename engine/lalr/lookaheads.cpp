// Third phase of the table builder: LALR(1) lookahead sets by the relations
// of DeRemer and Pennello over the non-terminal transitions (direct reads,
// reads, includes, lookback), closed by two iterative runs of the Digraph
// algorithm. One point is deliberate and differs from the textbook method:
// the includes walk also runs from the items past position 0 whose origin is
// the transition's non-terminal, starting at their own position. That can add
// lookaheads (and so report a collision a textbook builder would not); saved
// tables and their users rely on exactly these sets.
//
// Sets of terminals are bitsets over a dense numbering of the terminals.
#include <algorithm>

#include "engine/lalr/build_internal.h"
#include "engine/threads/run_pause.h"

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

// Relation closure over bitsets: F(x) = initial(x) united with F(y) for every
// successor y; members of one strongly connected component share one set.
// Iterative, with an explicit frame stack. The initial sets are taken over and
// grown in place: a row is only written once its node has been opened, so an
// unopened node's row still holds its initial set.
std::vector<std::uint64_t> digraph(const std::vector<std::vector<std::uint32_t>>& successors,
                                   std::vector<std::uint64_t> f, std::size_t words) {
  const std::size_t n = successors.size();
  if (f.size() != n * words) throw InternalError("relation sets do not match the node count");
  std::vector<std::int64_t> mark(n, 0);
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
    frames.push_back(Frame{x, 0, depth});
  };
  for (std::uint32_t start = 0; start < n; ++start) {
    if (mark[start] != 0) continue;
    traverse(start);
    while (!frames.empty()) {
      Frame& fr = frames.back();
      const std::uint32_t x = fr.node;
      if (fr.next < successors[x].size()) {
        std::uint32_t y = successors[x][fr.next];
        if (y >= n) throw InternalError("relation successor outside the node range");
        if (mark[y] == 0) {
          traverse(y);  // x's frame still points at y: it is looked at again once y closes
          continue;
        }
        if (mark[y] > 0) mark[x] = std::min(mark[x], mark[y]);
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
          if (v != x) std::copy(row(x), row(x) + words, row(v));
          if (v == x) break;
        }
      }
      frames.pop_back();
    }
  }
  return f;
}

void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

void compute_lookaheads(const BuildGrammar& g, const TerminalNumbering& terms, Lr0Automaton& automaton) {
  auto& states = automaton.states;
  const std::size_t words = terms.words;
  auto next_symbol = [&](const LrItem& it) -> std::uint32_t {
    const BuildRule& r = g.rule(it.rule);
    return it.pos < r.expansion.size() ? r.expansion[it.pos] : kNoState;
  };
  auto key = [](std::uint32_t p, std::uint32_t a) { return (std::uint64_t{p} << 32) | a; };

  // Non-terminal transitions, their direct reads and reads pairs.
  std::unordered_map<std::uint64_t, std::uint32_t> trans_index;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> trans;  // (state, non-terminal)
  std::vector<std::uint64_t> dr;
  std::vector<std::vector<std::uint64_t>> reads_pairs;
  PauseCountdown<64> pause;
  for (std::uint32_t p = 0; p < states.size(); ++p) {
    pause.tick();
    for (const LrItem& it : states[p].items) {
      std::uint32_t a = next_symbol(it);
      if (a == kNoState || g.is_terminal(a) || g.rules_by_origin[a].empty()) continue;
      if (trans_index.contains(key(p, a))) continue;
      auto i = static_cast<std::uint32_t>(trans.size());
      trans_index.emplace(key(p, a), i);
      trans.emplace_back(p, a);
      dr.resize(dr.size() + words, 0);
      reads_pairs.emplace_back();
      std::uint32_t r = states[p].target(a);
      if (r == kNoState) throw InternalError("missing transition on a non-terminal");
      for (const LrItem& rit : states[r].items) {
        std::uint32_t y = next_symbol(rit);
        if (y == kNoState) continue;
        if (g.is_terminal(y)) {
          std::uint32_t d = terms.dense_of_symbol[y];
          dr[std::size_t{i} * words + d / 64] |= std::uint64_t{1} << (d % 64);
        }
        if (g.nullable[y]) reads_pairs[i].push_back(key(r, y));
      }
    }
  }
  const std::size_t nt = trans.size();

  // End of input is read after each start non-terminal in its start state.
  for (std::size_t s = 0; s < g.starts.size(); ++s) {
    const BuildRule& root = g.rule(g.start_root_rule[s]);
    if (root.expansion.size() != 1) throw InternalError("root rule without its start symbol");
    auto it = trans_index.find(key(automaton.start_state[s], root.expansion[0]));
    if (it == trans_index.end()) throw InternalError("start state without its start transition");
    dr[std::size_t{it->second} * words] |= 1;  // `$END` is terminal 0
  }

  // Reads pairs become transition numbers.
  std::vector<std::vector<std::uint32_t>> reads(nt);
  for (std::size_t i = 0; i < nt; ++i) {
    for (std::uint64_t pr : reads_pairs[i]) {
      auto it = trans_index.find(pr);
      if (it == trans_index.end()) throw InternalError("reads pair without a transition");
      reads[i].push_back(it->second);
    }
    sort_unique(reads[i]);
  }
  reads_pairs.clear();

  // Includes and lookback. For each rule, the first position from which
  // every later symbol is nullable.
  std::vector<std::uint32_t> nullable_tail(g.rules.size());
  for (std::size_t r = 0; r < g.rules.size(); ++r) {
    const auto& exp = g.rules[r].expansion;
    std::size_t k = exp.size();
    while (k > 0 && g.nullable[exp[k - 1]]) --k;
    nullable_tail[r] = static_cast<std::uint32_t>(k);
  }
  std::vector<std::vector<std::uint32_t>> includes(nt);
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> lookback(nt);
  // Each item (R, d) of p whose origin A has a transition i = (p, A) is walked
  // for i: one pass over the items instead of one per transition.
  for (std::uint32_t p = 0; p < states.size(); ++p) {
    pause.tick();
    for (const LrItem& it : states[p].items) {
      const BuildRule& rule = g.rule(it.rule);
      auto ti = trans_index.find(key(p, rule.origin));
      if (ti == trans_index.end()) continue;
      const std::uint32_t i = ti->second;
      std::uint32_t q = p;
      for (std::uint32_t k = it.pos; k < rule.expansion.size(); ++k) {
        std::uint32_t x = rule.expansion[k];
        if (!g.is_terminal(x) && k + 1 >= nullable_tail[it.rule]) {
          auto j = trans_index.find(key(q, x));
          if (j != trans_index.end()) includes[j->second].push_back(i);
        }
        q = states[q].target(x);
        if (q == kNoState) throw InternalError("includes walk without a transition");
      }
      if (it.pos == 0) {
        // The completed item is a kernel item of q (sorted), or, for an
        // empty rule, the item itself in p.
        const LrItem done{it.rule, static_cast<std::uint32_t>(rule.expansion.size())};
        const Lr0State& qs = states[q];
        const auto kernel_end = qs.items.begin() + qs.kernel_size;
        bool holds = rule.expansion.empty() || std::binary_search(qs.items.begin(), kernel_end, done);
        if (holds) lookback[i].emplace_back(q, it.rule);
      }
    }
  }
  for (auto& inc : includes) sort_unique(inc);

  // 5-6. Read and Follow.
  std::vector<std::uint64_t> follow = digraph(includes, digraph(reads, std::move(dr), words), words);

  // Lookaheads per (state, rule), gathered as bitsets.
  std::vector<std::unordered_map<std::uint32_t, std::size_t>> slot(states.size());
  for (std::size_t i = 0; i < nt; ++i) {
    const std::uint64_t* fi = follow.data() + i * words;
    for (const auto& [q, r] : lookback[i]) {
      Lr0State& st = states[q];
      auto [it, fresh] = slot[q].try_emplace(r, st.lookaheads.size());
      if (fresh) st.lookaheads.emplace_back(r, std::vector<std::uint64_t>(words, 0));
      auto& bits = st.lookaheads[it->second].second;
      for (std::size_t w = 0; w < words; ++w) bits[w] |= fi[w];
    }
  }
  for (Lr0State& st : states) std::sort(st.lookaheads.begin(), st.lookaheads.end());
}

}  // namespace quenvik
