// The last rewrite of an expanded rule tree and its reading: nested lists of
// the same kind are flattened, alternatives inside a sequence are multiplied
// out (a (b | c) d gives a b d | a c d), repeated alternatives are dropped, and
// an alias over alternatives goes to each of them. What remains is a list of
// alternatives, each a flat sequence of symbols and placeholders, that
// RuleTreeToText reads off for rule assembly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compiler/ebnf_node.h"

namespace quenvik {

struct RuleSymbol {
  enum class Kind : std::uint8_t { Terminal, Nonterminal, Placeholder };
  Kind kind = Kind::Nonterminal;
  std::string name;         // empty for a placeholder
  bool filter_out = false;  // terminals
};

struct RuleAlternative {
  std::vector<RuleSymbol> symbols;
  std::optional<std::string> alias;
};

// Rewrites in place. Multiplying out charges the budget; its refusal names
// `rule`.
std::expected<void, std::string> simplify_rule_tree(EbnfNode& node, ExpansionBudget& budget, std::string_view rule);

// One alternative of a simplified tree: a Sequence, possibly under aliases.
std::expected<RuleAlternative, std::string> RuleTreeToText(const EbnfNode& node);

}  // namespace quenvik
