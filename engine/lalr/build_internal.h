// Working structures shared by the phases of the LALR(1) table builder. They
// live only during one build_lalr_table call. Symbols, rules and states are
// dense numbers; names come back only in messages and in the emitted table.
// Internal state numbers are creation order; the emitted table renumbers them
// canonically, so nothing outside the builder sees them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/lalr/parse_table.h"
#include "engine/threads/run_pause.h"

namespace quenvik {

inline constexpr std::uint32_t kNoState = 0xFFFFFFFFu;

// The phases count their pause points by the work they do, never by states:
// one state of a grammar can carry thousands of items and edges, and a
// chain of 500 rules that each offer six keywords went 0.6 s without one.
// A unit is an item made or read, a symbol or an edge walked, a word of a
// bit set joined.
inline constexpr std::uint32_t kBuildWorkPerPause = 8192;
using BuildPauses = PauseCountdown<kBuildWorkPerPause>;

// Symbol ids, dense from 0 in order of first sight; `$END` is always 0. A
// terminal and a non-terminal with the same name are two symbols.
struct SymbolInterner {
  std::vector<bool> is_terminal;
  std::vector<std::string> names;
  std::unordered_map<std::string, std::uint32_t> terminal_ids;
  std::unordered_map<std::string, std::uint32_t> nonterminal_ids;
};

std::uint32_t intern_symbol(SymbolInterner& symbols, bool is_terminal, const std::string& name);

struct BuildRule {
  std::optional<std::uint32_t> source;  // index of the caller's rule; none for a root rule
  std::vector<std::uint32_t> expansion;
  std::optional<std::int32_t> priority;
  std::uint32_t origin = 0;
};

// The outcome of the first phase: numbered symbols and rules, the root rule of
// each start, rules by origin and the nullable non-terminals.
struct BuildGrammar {
  SymbolInterner symbols;
  std::vector<BuildRule> rules;                             // caller rules first (rule i has source i), then root rules
  std::vector<std::string> starts;                          // distinct start names, first occurrence order
  std::vector<std::uint32_t> start_root_rule;               // per start: its root rule
  std::vector<std::uint32_t> root_rule_start;               // per rule: index of its start, or kNoState
  std::vector<std::vector<std::uint32_t>> rules_by_origin;  // per symbol id, ascending
  std::vector<bool> nullable;                               // per symbol id

  bool is_terminal(std::uint32_t sym) const {
    if (sym >= symbols.is_terminal.size()) throw InternalError("symbol id outside the interner");
    return symbols.is_terminal[sym];
  }
  const std::string& name(std::uint32_t sym) const {
    if (sym >= symbols.names.size()) throw InternalError("symbol id outside the interner");
    return symbols.names[sym];
  }
  const BuildRule& rule(std::uint32_t r) const {
    if (r >= rules.size()) throw InternalError("rule index outside the build rules");
    return rules[r];
  }
};

// "<origin : sym sym ...>"
std::string display_rule(const BuildGrammar& g, const BuildRule& rule);

// Interning, root rules, the duplicate and undefined-rule checks, indexing and
// the nullable set. The error is the user-facing message.
std::expected<BuildGrammar, std::string> prepare_build_grammar(const std::vector<RuleRecord>& rules,
                                                               const std::vector<std::string>& start_names);

struct LrItem {
  std::uint32_t rule = 0;
  std::uint32_t pos = 0;
  friend bool operator==(const LrItem&, const LrItem&) = default;
  friend auto operator<=>(const LrItem&, const LrItem&) = default;
};

struct Lr0State {
  std::vector<LrItem> items;  // kernel first (sorted), then closure items in order of addition
  std::uint32_t kernel_size = 0;
  // (symbol, target state), sorted by symbol.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> transitions;
  // (build rule, terminals it is reduced on as a bitset over dense terminal
  // numbers); filled by the lookahead phase.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> lookaheads;

  std::uint32_t target(std::uint32_t symbol) const;  // kNoState when none
};

struct Lr0Automaton {
  std::vector<Lr0State> states;
  std::vector<std::uint32_t> start_state;  // per start (BuildGrammar::starts order)
};

Lr0Automaton build_lr0_automaton(const BuildGrammar& g);

// Dense numbering of the terminal symbols, for the lookahead bitsets.
struct TerminalNumbering {
  std::vector<std::uint32_t> dense_of_symbol;  // per symbol id: dense number or kNoState
  std::vector<std::uint32_t> symbol_of_dense;
  std::size_t words = 0;  // 64-bit words per bitset
};
TerminalNumbering number_terminals(const BuildGrammar& g);

void compute_lookaheads(const BuildGrammar& g, const TerminalNumbering& terms, Lr0Automaton& automaton);

// Actions, collisions, canonical numbering and the table rows.
std::expected<ParseTable, std::string> emit_parse_table(const BuildGrammar& g, const TerminalNumbering& terms,
                                                        const Lr0Automaton& automaton, std::vector<RuleRecord> rules,
                                                        std::vector<std::string> id_to_token,
                                                        std::vector<std::string> nonterm_names,
                                                        std::vector<std::string> display_names);

}  // namespace quenvik
