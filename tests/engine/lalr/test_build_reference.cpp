// The table builder against a slow reference: a second, deliberately plain
// builder (ordered maps and sets, the relation closures by fixpoint iteration
// instead of the Digraph walk) written to follow the builder's contract step
// by step. Random small grammars (empty rules, priorities, several starts,
// terminals and non-terminals sharing a name, duplicate and undefined rules,
// incomplete name lists) must give the same message or the same table, cell
// for cell; or, where priorities made a run of reductions that input
// reaches and that never ends, the builder refuses the reference's table.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "engine/lalr/build.h"
#include "tests/engine/support/parse_runs.h"

using namespace quenvik;

namespace {

// A non-empty error means that no table was built. Otherwise the cells lie row by row, one row per
// state, with -1 for an empty cell; starts and ends pair a start's name with a state number.
struct RefTable {
  std::string error;
  std::vector<std::int32_t> action, go;
  std::size_t states = 0;
  std::vector<std::pair<std::string, std::uint32_t>> starts, ends;
};

// Good for one grammar only: run() adds to these fields and never clears them. Symbols, rules and
// states refer to one another by index into names, rules and states.
struct RefBuilder {
  // Symbols.
  std::map<std::pair<bool, std::string>, int> ids;
  std::vector<std::string> names;
  std::vector<bool> terminal;
  // The terminal flag is part of the key, so a terminal and a non-terminal both called n1 get two
  // ids. An id is the position in names and in terminal, which must grow together.
  int intern(bool term, const std::string& name) {
    auto [it, fresh] = ids.emplace(std::make_pair(term, name), static_cast<int>(names.size()));
    if (fresh) {
      names.push_back(name);
      terminal.push_back(term);
    }
    return it->second;
  }

  struct Rule {
    // Index of the record the rule came from; empty for the root rules that run() adds.
    std::optional<std::uint32_t> source;
    std::vector<int> exp;
    std::int64_t prio = 0;
    int origin = 0;
  };
  std::vector<Rule> rules;
  std::vector<std::string> start_names;
  std::vector<int> start_root;  // per distinct start: root rule
  std::map<int, std::vector<int>> by_origin;
  std::set<int> nullable;

  std::string display(const Rule& r) const {
    std::string s = "<" + names[r.origin] + " : ";
    for (std::size_t i = 0; i < r.exp.size(); ++i) s += (i ? " " : "") + names[r.exp[i]];
    return s + ">";
  }
  // by_origin is filled only after the check for undefined rules, so during the lookahead step a
  // symbol without rules is a terminal.
  bool has_rules(int sym) const { return by_origin.count(sym) != 0; }

  using Item = std::pair<int, int>;
  // An item is (rule, dot position). The kernel items come first in items, followed by those the
  // closure adds with the dot at 0.
  struct State {
    std::vector<Item> items;
    std::map<int, int> trans;
    std::map<int, std::set<int>> la;  // terminal -> rules
  };
  std::vector<State> states;
  // Finds a state again by its kernel. The key is a vector, so equal kernels match only if their
  // items stand in the same order.
  std::map<std::vector<Item>, int> kernels;
  std::deque<int> work;
  std::vector<int> start_state;

  // Collects breadth first the rules that can begin an expansion of a. Only the first symbol of
  // each rule is followed, even if it is nullable; what comes after it belongs to the state
  // reached over that symbol.
  std::vector<int> closure(int a) {
    std::deque<int> queue{a};
    std::set<int> visited{a}, taken;
    std::vector<int> out;
    while (!queue.empty()) {
      int b = queue.front();
      queue.pop_front();
      // Needed before the by_origin[b] below, which would otherwise add an empty entry and make
      // has_rules answer true for a symbol without rules.
      if (!by_origin.count(b)) continue;
      for (int r : by_origin[b]) {
        if (taken.insert(r).second) out.push_back(r);
        const Rule& rule = rules[r];
        if (!rule.exp.empty() && !terminal[rule.exp[0]] && visited.insert(rule.exp[0]).second)
          queue.push_back(rule.exp[0]);
      }
    }
    return out;
  }

  // Returns the state for a kernel, making it and queueing it for expansion if it is new. A call
  // may grow states, so references into that vector do not outlive it.
  int state_of(const std::vector<Item>& kernel) {
    if (auto it = kernels.find(kernel); it != kernels.end()) return it->second;
    State st;
    st.items = kernel;
    std::set<Item> seen(kernel.begin(), kernel.end());
    for (const Item& it : kernel) {
      const Rule& r = rules[it.first];
      if (it.second < static_cast<int>(r.exp.size()) && !terminal[r.exp[it.second]])
        for (int c : closure(r.exp[it.second]))
          if (seen.insert({c, 0}).second) st.items.push_back({c, 0});
    }
    int index = static_cast<int>(states.size());
    states.push_back(std::move(st));
    kernels[kernel] = index;
    work.push_back(index);
    return index;
  }

  RefTable run(const std::vector<RuleRecord>& recs, const std::vector<std::string>& id_to_token,
               const std::vector<std::string>& nonterm_names, const std::vector<std::string>& starts) {
    RefTable out;
    // Interned first so that $END has id 0, which the lookahead step relies on when it inserts 0.
    intern(true, "$END");
    for (std::size_t i = 0; i < recs.size(); ++i) {
      Rule r;
      r.source = static_cast<std::uint32_t>(i);
      r.origin = intern(false, recs[i].origin);
      for (const Symbol& s : recs[i].expansion) r.exp.push_back(intern(s.is_terminal, s.name));
      r.prio = recs[i].priority.value_or(0);
      rules.push_back(r);
    }
    for (const std::string& s : starts) {
      // A start named twice gets one root rule; a second one would be reported as a repeated rule.
      if (std::find(start_names.begin(), start_names.end(), s) != start_names.end()) continue;
      start_names.push_back(s);
      Rule root;
      // Root rules follow all the records, so a rule index below recs.size() is also the record's
      // index.
      root.origin = intern(false, "$root_" + s);
      root.exp = {intern(false, s)};
      start_root.push_back(static_cast<int>(rules.size()));
      rules.push_back(root);
    }
    // Checks.
    std::set<std::pair<int, std::vector<int>>> pairs;
    std::vector<std::string> repeats;
    // Every copy after the first is listed, so a rule given three times appears twice in the
    // message. This check comes before the one for undefined rules and so decides which message a
    // grammar with both faults gets.
    for (const Rule& r : rules)
      if (!pairs.insert({r.origin, r.exp}).second) repeats.push_back(display(r));
    if (!repeats.empty()) {
      out.error = "Rules defined twice: ";
      for (std::size_t i = 0; i < repeats.size(); ++i) out.error += (i ? ", " : "") + repeats[i];
      return out;
    }
    std::set<int> origins;
    for (const Rule& r : rules) origins.insert(r.origin);
    // The root rules are checked too, so a start without rules is caught here. Only the first
    // undefined name in rule order is reported.
    for (const Rule& r : rules)
      for (int s : r.exp)
        if (!terminal[s] && !origins.count(s)) {
          out.error = "Using an undefined rule: " + names[s];
          return out;
        }
    for (std::size_t i = 0; i < rules.size(); ++i) by_origin[rules[i].origin].push_back(static_cast<int>(i));
    // An empty expansion leaves all true, and later passes spread the result. With n0 : n1 n1 and
    // an empty n1, the first pass adds n1 and the second adds n0. Terminals never enter the set,
    // since only origins are inserted.
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t i = 0; i < recs.size(); ++i) {
        bool all = true;
        for (int s : rules[i].exp) all = all && nullable.count(s);
        if (all && nullable.insert(rules[i].origin).second) changed = true;
      }
    }
    // LR(0).
    for (int root : start_root) start_state.push_back(state_of({{root, 0}}));
    while (!work.empty()) {
      int p = work.front();
      work.pop_front();
      // The groups are complete before state_of is called, because that call may move the states
      // whose items are being read here.
      std::map<int, std::vector<Item>> groups;
      for (const Item& it : states[p].items) {
        const Rule& r = rules[it.first];
        if (it.second < static_cast<int>(r.exp.size())) groups[r.exp[it.second]].push_back({it.first, it.second + 1});
      }
      for (auto& [sym, kernel] : groups) {
        // Puts the kernel into the one form that state_of can recognise as already known.
        std::sort(kernel.begin(), kernel.end());
        kernel.erase(std::unique(kernel.begin(), kernel.end()), kernel.end());
        int target = state_of(kernel);
        states[p].trans[sym] = target;
      }
    }
    // Lookaheads.
    std::map<std::pair<int, int>, int> tnum;
    std::vector<std::pair<int, int>> tlist;
    std::vector<std::set<int>> dr;
    std::vector<std::set<std::pair<int, int>>> reads_pairs;
    for (int p = 0; p < static_cast<int>(states.size()); ++p)
      for (const Item& it : states[p].items) {
        const Rule& rule = rules[it.first];
        if (it.second >= static_cast<int>(rule.exp.size())) continue;
        int a = rule.exp[it.second];
        if (terminal[a] || !has_rules(a) || tnum.count({p, a})) continue;
        tnum[{p, a}] = static_cast<int>(tlist.size());
        tlist.push_back({p, a});
        dr.emplace_back();
        reads_pairs.emplace_back();
        int r = states[p].trans.at(a);
        for (const Item& ri : states[r].items) {
          const Rule& rr = rules[ri.first];
          if (ri.second >= static_cast<int>(rr.exp.size())) continue;
          int y = rr.exp[ri.second];
          // Direct reads: the terminals that can be shifted right after the transition over a.
          if (!has_rules(y)) dr.back().insert(y);
          // A nullable y may vanish, so what can be read after (r, y) can be read after this
          // transition too. It is kept as a pair because (r, y) may not have a number yet.
          if (nullable.count(y)) reads_pairs.back().insert({r, y});
        }
      }
    // The end of input can follow a whole start symbol, so $END joins the direct reads of each
    // start state's transition.
    for (std::size_t s = 0; s < start_names.size(); ++s)
      dr[tnum.at({start_state[s], rules[start_root[s]].exp[0]})].insert(0);
    const std::size_t nt = tlist.size();
    std::vector<std::set<int>> reads(nt), includes(nt);
    for (std::size_t i = 0; i < nt; ++i)
      for (const auto& pr : reads_pairs[i]) reads[i].insert(tnum.at(pr));
    std::vector<std::set<std::pair<int, int>>> lookback(nt);
    // Walks each rule of a through the states, starting at p and at the item's dot. This yields
    // the includes relation along the way and, for rules walked from their beginning, the lookback
    // at the end.
    for (std::size_t i = 0; i < nt; ++i) {
      auto [p, a] = tlist[i];
      for (const Item& it : states[p].items) {
        const Rule& rule = rules[it.first];
        if (rule.origin != a) continue;
        int q = p;
        for (std::size_t k = it.second; k < rule.exp.size(); ++k) {
          int x = rule.exp[k];
          bool rest_nullable = true;
          for (std::size_t m = k + 1; m < rule.exp.size(); ++m)
            rest_nullable = rest_nullable && nullable.count(rule.exp[m]);
          // If everything after x can be empty, whatever follows a also follows x. For n0 : n1 n2
          // with n2 nullable, both the n1 and the n2 transition include that of n0. Terminals have
          // no entry in tnum and drop out here.
          if (auto j = tnum.find({q, x}); j != tnum.end() && rest_nullable)
            includes[j->second].insert(static_cast<int>(i));
          q = states[q].trans.at(x);
        }
        // Only a walk from dot 0 has covered the whole rule, so only then is q the state where the
        // rule is reduced on behalf of transition i.
        if (it.second == 0) {
          const auto& qi = states[q].items;
          if (std::find(qi.begin(), qi.end(), Item{it.first, static_cast<int>(rule.exp.size())}) != qi.end())
            lookback[i].insert({q, it.first});
        }
      }
    }
    // Unions f[y] into f[x] for each y in succ[x] until nothing changes. The sets only grow and
    // the terminals are finite, so it ends even when the relation has cycles.
    auto close = [&](const std::vector<std::set<int>>& succ, std::vector<std::set<int>> f) {
      for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t x = 0; x < f.size(); ++x)
          for (int y : succ[x])
            for (int t : std::vector<int>(f[y].begin(), f[y].end()))
              if (f[x].insert(t).second) changed = true;
      }
      return f;
    };
    // The order matters: reads must be closed first, since includes passes on the completed read
    // sets.
    std::vector<std::set<int>> follow = close(includes, close(reads, dr));
    for (std::size_t i = 0; i < nt; ++i)
      for (const auto& [q, r] : lookback[i])
        for (int t : follow[i]) states[q].la[t].insert(r);
    // Actions and collisions.
    std::vector<std::map<int, std::pair<bool, int>>> acts(states.size());  // sym -> (reduce, value)
    std::vector<std::string> messages;
    for (std::size_t p = 0; p < states.size(); ++p) {
      // Shifts and gotos go in first, so the test further down lets a shift win over a reduction
      // on the same terminal.
      for (auto [sym, target] : states[p].trans) acts[p][sym] = {false, target};
      for (const auto& [t, cands] : states[p].la) {
        std::int64_t best = INT64_MIN;
        for (int r : cands) best = std::max(best, rules[r].prio);
        std::vector<int> top;
        for (int r : cands)
          if (rules[r].prio == best) top.push_back(r);
        // Priorities 2, 2 and 0 collide and all three rules are shown, not just the tied ones; 2
        // and 1 are settled for the first. This runs before the test for a shift, so a tie is
        // reported even where a shift exists.
        if (top.size() > 1) {
          std::vector<std::string> shown;
          for (int r : cands) shown.push_back(display(rules[r]));
          std::sort(shown.begin(), shown.end());
          std::string m = "Reduce/Reduce collision in Terminal('" + names[t] + "') between the following rules: ";
          for (const auto& s : shown) m += "\n\t- " + s;
          messages.push_back(m);
          continue;
        }
        if (acts[p].count(t)) continue;
        // The root symbols label no transition, so root rules get no lookahead and source is set
        // here.
        acts[p][t] = {true, static_cast<int>(*rules[top[0]].source)};
      }
    }
    if (!messages.empty()) {
      // Sorting keeps the text independent of the order in which states were made.
      std::sort(messages.begin(), messages.end());
      for (std::size_t i = 0; i < messages.size(); ++i) out.error += (i ? "\n\n" : "") + messages[i];
      return out;
    }
    std::vector<int> end_of(start_names.size(), -1);
    for (std::size_t p = 0; p < states.size(); ++p)
      for (const Item& it : states[p].items)
        for (std::size_t s = 0; s < start_names.size(); ++s)
          if (it.first == start_root[s] && it.second == 1) end_of[s] = static_cast<int>(p);
    // Canonical numbering.
    auto sym_less = [&](int a, int b) {
      if (names[a] != names[b]) return names[a] < names[b];
      return terminal[a] && !terminal[b];
    };
    std::vector<std::size_t> order(start_names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return start_names[a] < start_names[b]; });
    std::map<int, int> number;
    std::vector<int> by_number;
    std::deque<int> queue;
    // Gives a state the next free number when it is first met, and queues it so that numbering
    // runs breadth first from the starts in name order.
    auto give = [&](int p) {
      if (number.count(p)) return;
      number[p] = static_cast<int>(by_number.size());
      by_number.push_back(p);
      queue.push_back(p);
    };
    for (auto s : order) give(start_state[s]);
    auto sorted_acts = [&](int p) {
      std::vector<std::pair<int, std::pair<bool, int>>> v(acts[p].begin(), acts[p].end());
      std::sort(v.begin(), v.end(), [&](const auto& x, const auto& y) { return sym_less(x.first, y.first); });
      return v;
    };
    while (!queue.empty()) {
      int p = queue.front();
      queue.pop_front();
      // Only shifts and gotos lead to a state; the value of a reduction is a rule index.
      for (const auto& [sym, act] : sorted_acts(p))
        if (!act.first) give(act.second);
    }
    if (by_number.size() != states.size()) {
      out.error = "internal: unreachable";
      return out;
    }
    // The position in the given list is the column. Where a list repeats a name, the last position
    // counts.
    std::map<std::string, std::size_t> tpos, npos;
    for (std::size_t i = 0; i < id_to_token.size(); ++i) tpos[id_to_token[i]] = i;
    for (std::size_t i = 0; i < nonterm_names.size(); ++i) npos[nonterm_names[i]] = i;
    const std::size_t tw = id_to_token.size(), nw = nonterm_names.size();
    out.states = states.size();
    out.action.assign(states.size() * tw, -1);
    out.go.assign(states.size() * nw, -1);
    for (std::size_t num = 0; num < by_number.size(); ++num)
      for (const auto& [sym, act] : sorted_acts(by_number[num])) {
        if (terminal[sym]) {
          // The first missing name, by state number and then by symbol order, is the one reported.
          // The half-filled table is dropped first, so an error never comes with cells.
          if (!tpos.count(names[sym])) {
            out = {};
            out.error = "internal: terminal `" + names[sym] + "` absent from id_to_token";
            return out;
          }
          // A reduction is the rule index with the top bit set: rule 3 becomes 0x80000003, which
          // reads as -2147483645. A shift is the plain state number, so it is never negative.
          out.action[num * tw + tpos[names[sym]]] =
              act.first ? static_cast<std::int32_t>(static_cast<std::uint32_t>(act.second) | 0x80000000u)
                        : number[act.second];
        } else {
          if (!npos.count(names[sym])) {
            out = {};
            out.error = "internal: nonterminal `" + names[sym] + "` absent from nonterm_names";
            return out;
          }
          out.go[num * nw + npos[names[sym]]] = number[act.second];
        }
      }
    for (auto s : order) {
      out.starts.emplace_back(start_names[s], number[start_state[s]]);
      out.ends.emplace_back(start_names[s], number[end_of[s]]);
    }
    return out;
  }
};

// A random grammar over non-terminals n0..n4 and terminals A..D (and, now and
// then, a terminal named like a non-terminal).
struct RandomGrammar {
  std::vector<RuleRecord> rules;
  std::vector<std::string> terminals, nonterms, starts;
};

RandomGrammar random_grammar(std::mt19937& rng) {
  RandomGrammar g;
  const int nn = 2 + static_cast<int>(rng() % 4);
  const bool shared_name = rng() % 4 == 0;
  std::vector<std::string> terms{"A", "B", "C", "D"};
  // There are at least two non-terminals, so n1 always exists as one as well.
  if (shared_name) terms.push_back("n1");
  const int extra_nonterm = rng() % 8 == 0 ? 1 : 0;  // used but maybe undefined
  for (int a = 0; a < nn; ++a) {
    // The first rule of each non-terminal cannot be a duplicate, so none of n0 to n(nn-1) ends up
    // without rules.
    const int count = 1 + static_cast<int>(rng() % 3);
    for (int r = 0; r < count; ++r) {
      RuleDef d;
      d.origin = "n" + std::to_string(a);
      const int len = static_cast<int>(rng() % 4);
      for (int k = 0; k < len; ++k) {
        if (rng() % 2)
          d.expansion.push_back(Symbol::terminal(terms[rng() % terms.size()]));
        else
          d.expansion.push_back(Symbol::nonterminal("n" + std::to_string(rng() % (nn + extra_nonterm))));
      }
      // Half of the rules get no priority, which the reference counts as 0, so -1 ranks below
      // them.
      switch (rng() % 6) {
        case 0:
          d.priority = 1;
          break;
        case 1:
          d.priority = -1;
          break;
        case 2:
          d.priority = 2;
          break;
        default:
          break;
      }
      bool dup = false;
      for (const auto& r2 : g.rules) dup = dup || (r2.origin == d.origin && r2.expansion == d.expansion);
      // Three in four duplicates are dropped; if all were kept, too many rounds would end at the
      // repeated-rule message.
      if (dup && rng() % 4 != 0) continue;  // keep an occasional duplicate
      auto id = static_cast<std::uint32_t>(a);
      g.rules.push_back(*build_rule_record(std::move(d), id, id, false));
    }
  }
  for (int a = 0; a < nn; ++a) g.nonterms.push_back("n" + std::to_string(a));
  for (const auto& t : terms)
    if (rng() % 20 != 0) g.terminals.push_back(t);  // now and then one is missing
  if (rng() % 3 == 0) std::shuffle(g.terminals.begin(), g.terminals.end(), rng);
  // Added after the random omission and the shuffle, so $END is always present and always last.
  g.terminals.push_back("$END");
  // One to three starts, possibly the same one more than once.
  const int ns = static_cast<int>(rng() % 3);
  for (int s = 0; s < ns + 1; ++s) g.starts.push_back("n" + std::to_string(rng() % nn));
  return g;
}

}  // namespace

TEST(LalrBuildReference, RandomGrammarsMatchTheReference) {
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(1214);
  int tables = 0, collisions = 0, loops = 0;
  for (int round = 0; round < 3000; ++round) {
    RandomGrammar g = random_grammar(rng);
    RefTable want = RefBuilder().run(g.rules, g.terminals, g.nonterms, g.starts);
    auto got = build_lalr_table(g.rules, g.terminals, g.nonterms, g.nonterms, g.starts);
    // Whether input leads a parse of the reference's table into a run that
    // never ends, from one of its starts.
    auto runs_on = [&] {
      ParseTable t;
      t.state_count = static_cast<std::uint32_t>(want.states);
      t.action_cells = want.action;
      t.goto_cells = want.go;
      t.rules = g.rules;
      t.id_to_token = g.terminals;
      t.nonterm_names = g.nonterms;
      for (std::size_t i = 0; i < want.starts.size(); ++i)
        if (parse_runs::input_reaches_a_run_on(t, want.starts[i].second, want.ends[i].second, 8)) return true;
      return false;
    };
    // Must come before the checks below, which would take this refusal for a failure. It is
    // accepted only if a search over the reference's own table confirms the endless run.
    if (want.error.empty() && !got && got.error().find("go round for ever without a shift") != std::string::npos) {
      ASSERT_TRUE(runs_on()) << "round " << round << ": " << got.error();
      ++loops;
      continue;
    }
    if (!want.error.empty()) {
      ASSERT_FALSE(got) << "round " << round << ": expected " << want.error;
      ASSERT_EQ(got.error(), want.error) << "round " << round;
      // rfind with position 0 tests for a prefix, so duplicate, undefined and missing-name errors
      // are compared but not counted.
      collisions += want.error.rfind("Reduce/Reduce", 0) == 0;
      continue;
    }
    ASSERT_TRUE(got) << "round " << round << ": " << got.error();
    ASSERT_EQ(got->state_count, want.states) << "round " << round;
    ASSERT_EQ(got->action_cells, want.action) << "round " << round;
    ASSERT_EQ(got->goto_cells, want.go) << "round " << round;
    ASSERT_EQ(got->start_states, want.starts) << "round " << round;
    ASSERT_EQ(got->end_states, want.ends) << "round " << round;
    // The converse of the refusal above: a table that the builder accepts must show no endless run
    // in the same search.
    ASSERT_FALSE(runs_on()) << "round " << round;
    ++tables;
  }
  // These floors keep the test from passing emptily if the generator drifts and one of the
  // outcomes becomes rare.
  EXPECT_GT(tables, 500);
  EXPECT_GT(collisions, 100);
  EXPECT_GT(loops, 10);
}
