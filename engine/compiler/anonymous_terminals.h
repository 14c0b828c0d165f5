// Terminals written inline in rules (`"("`, `"if"`, `/[0-9]+/`, `"a".."z"`):
// each literal or range of a rule's tree becomes a reference to the grammar
// terminal with exactly that pattern, or to a new anonymous terminal appended
// to the compile's terminal list. A new string terminal is named after its
// text where it can be (`LPAR`, `IF`, `CRLF`); every other one is numbered,
// `__ANON_0`, `__ANON_1`, ... across the whole compile. String literals are
// left out of the parse tree unless the rule keeps all tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/compiler/ebnf_node.h"
#include "engine/pattern/terminal.h"

namespace quenvik {

// What makes two patterns the same terminal.
struct PatternKey {
  std::string value;
  PatternKind kind = PatternKind::PatternStr;
  std::string flags;
  friend bool operator==(const PatternKey&, const PatternKey&) = default;
};

struct PatternKeyHash {
  std::size_t operator()(const PatternKey& key) const;
};

PatternKey pattern_key(const Pattern& pattern);

// The terminals of one compile.
struct TerminalTable {
  std::vector<TerminalDef> defs;  // the grammar's own, then the anonymous ones in creation order
  std::unordered_set<std::string> names;
  std::unordered_map<PatternKey, std::string, PatternKeyHash> by_pattern;
  std::uint64_t anon_count = 0;
  // Declared terminals (no pattern): a numbered name never takes one of these.
  std::unordered_set<std::string> declared;

  // Indexes the grammar's own terminals, already in `defs`; a later terminal
  // with an equal pattern takes the pattern's entry.
  void index_defs();
};

// Rewrites every literal and range of the tree, innermost groups first, then
// each node's own from left to right.
std::expected<void, std::string> replace_literals_with_terminals(EbnfNode& node, TerminalTable& table,
                                                                 bool keep_all_tokens);

// Rewrites the node when it is a literal or a range.
std::expected<void, std::string> literal_leaf_to_terminal(EbnfNode& node, TerminalTable& table, bool keep_all_tokens);

// (name, filter_out) of the terminal for the pattern, made when new.
std::pair<std::string, bool> anonymous_terminal_for(const Pattern& pattern, TerminalTable& table, bool keep_all_tokens);

}  // namespace quenvik
