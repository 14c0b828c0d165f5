// Test helpers for the table builder: rules written as "origin[.prio]: sym
// sym ..." (a symbol is a terminal when it starts with an upper-case letter or
// '$'), a build wrapper, cell lookups by name, and a small recognizer that runs
// a token-name sequence through a table and records the reductions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "engine/lalr/build.h"

namespace lalr_test {

using namespace quenvik;

struct Grammar {
  std::vector<RuleRecord> rules;
  std::vector<std::string> terminals;  // id_to_token, "$END" last
  std::vector<std::string> nonterms;
};

inline bool is_terminal_name(const std::string& s) {
  return !s.empty() && (std::isupper(static_cast<unsigned char>(s[0])) || s[0] == '$');
}

inline Grammar grammar(const std::vector<std::string>& lines, std::vector<std::string> terminals = {}) {
  Grammar g;
  bool given = !terminals.empty();
  g.terminals = std::move(terminals);
  for (const std::string& line : lines) {
    auto colon = line.find(':');
    std::string head = line.substr(0, colon);
    std::optional<std::int32_t> prio;
    if (auto dot = head.find('.'); dot != std::string::npos) {
      prio = std::stoi(head.substr(dot + 1));
      head = head.substr(0, dot);
    }
    RuleDef d;
    d.origin = head;
    std::istringstream in(line.substr(colon + 1));
    for (std::string sym; in >> sym;) {
      if (is_terminal_name(sym)) {
        d.expansion.push_back(Symbol::terminal(sym));
        if (!given && std::find(g.terminals.begin(), g.terminals.end(), sym) == g.terminals.end())
          g.terminals.push_back(sym);
      } else {
        d.expansion.push_back(Symbol::nonterminal(sym));
      }
    }
    d.priority = prio;
    auto pos = std::find(g.nonterms.begin(), g.nonterms.end(), head);
    if (pos == g.nonterms.end()) pos = g.nonterms.insert(g.nonterms.end(), head);
    auto id = static_cast<std::uint32_t>(pos - g.nonterms.begin());
    g.rules.push_back(*build_rule_record(std::move(d), id, id, false));
  }
  if (!given) g.terminals.push_back("$END");
  return g;
}

// The invariants every built table keeps: row widths, states and rules in
// range, reductions only on terminals, start states 0.. in name order, end
// states reached from the start states by the start symbols.
inline void expect_table_invariants(const ParseTable& t) {
  const std::size_t n = t.state_count;
  ASSERT_EQ(t.action_cells.size(), n * t.id_to_token.size());
  ASSERT_EQ(t.goto_cells.size(), n * t.nonterm_names.size());
  for (std::int32_t c : t.action_cells) {
    if (is_reduce_cell(c)) {
      EXPECT_LT(reduced_rule(c), t.rules.size());
    } else if (c != kNoAction) {
      EXPECT_GE(c, 0);
      EXPECT_LT(static_cast<std::size_t>(c), n);
    }
  }
  for (std::int32_t c : t.goto_cells) {
    EXPECT_GE(c, -1);  // a goto cell never reduces
    EXPECT_LT(c, static_cast<std::int64_t>(n));
  }
  ASSERT_EQ(t.start_states.size(), t.end_states.size());
  for (std::size_t i = 0; i < t.start_states.size(); ++i) {
    EXPECT_EQ(t.start_states[i].second, i);
    EXPECT_EQ(t.start_states[i].first, t.end_states[i].first);
    if (i) {
      EXPECT_LT(t.start_states[i - 1].first, t.start_states[i].first);
    }
    EXPECT_LT(t.end_states[i].second, n);
  }
}

inline std::expected<ParseTable, std::string> build(const Grammar& g, const std::vector<std::string>& starts) {
  auto t = build_lalr_table(g.rules, g.terminals, g.nonterms, g.nonterms, starts);
  if (t) expect_table_invariants(*t);
  return t;
}

inline std::uint32_t column(const std::vector<std::string>& names, const std::string& name) {
  for (std::size_t i = names.size(); i-- > 0;)
    if (names[i] == name) return static_cast<std::uint32_t>(i);
  ADD_FAILURE() << "no column " << name;
  return 0;
}
inline std::int32_t action(const ParseTable& t, std::uint32_t state, const std::string& terminal) {
  return t.action(state, column(t.id_to_token, terminal));
}
inline std::int32_t go(const ParseTable& t, std::uint32_t state, const std::string& nonterm) {
  return t.goto_state(state, column(t.nonterm_names, nonterm));
}
inline std::uint32_t start_state(const ParseTable& t, const std::string& name) {
  for (auto& [n, s] : t.start_states)
    if (n == name) return s;
  ADD_FAILURE() << "no start " << name;
  return 0;
}
inline std::uint32_t end_state(const ParseTable& t, const std::string& name) {
  for (auto& [n, s] : t.end_states)
    if (n == name) return s;
  ADD_FAILURE() << "no end " << name;
  return 0;
}

// Runs the token names (then $END) through the table. Returns the rules
// reduced, in order, or nullopt when the input is rejected.
inline std::optional<std::vector<std::uint32_t>> recognize(const ParseTable& t, const std::string& start,
                                                           const std::vector<std::string>& input) {
  std::vector<std::uint32_t> stack{start_state(t, start)};
  std::vector<std::uint32_t> reduced;
  const std::uint32_t accept = end_state(t, start);
  std::vector<std::string> tokens = input;
  tokens.push_back("$END");
  for (std::size_t i = 0; i < tokens.size();) {
    const bool is_end = i + 1 == tokens.size();
    std::int32_t cell = action(t, stack.back(), tokens[i]);
    if (cell == kNoAction) return std::nullopt;
    if (cell >= 0) {
      if (is_end) return std::nullopt;
      stack.push_back(static_cast<std::uint32_t>(cell));
      ++i;
      continue;
    }
    std::uint32_t r = reduced_rule(cell);
    reduced.push_back(r);
    if (reduced.size() > 10000) return std::nullopt;
    std::size_t k = t.rules.at(r).expansion.size();
    if (stack.size() <= k) return std::nullopt;
    stack.resize(stack.size() - k);
    std::int32_t g = t.goto_state(stack.back(), t.rules[r].origin_id);
    if (g < 0) return std::nullopt;
    stack.push_back(static_cast<std::uint32_t>(g));
    if (is_end && static_cast<std::uint32_t>(g) == accept) return reduced;
  }
  return std::nullopt;
}

}  // namespace lalr_test
