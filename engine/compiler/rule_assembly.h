// The last stage of a compile before the parse table: the expanded rule trees
// become rule records. Each tree is simplified and read off into its
// alternatives (placeholders recorded as empty indices); rules defined twice
// are refused; rules that nothing references are removed, and with them the
// terminals that no remaining rule uses; the caller's hook may edit the kept
// terminals; the priority mode is applied; and the rule, display and
// terminal names are numbered for the table.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/compiler/compiled_grammar.h"
#include "engine/compiler/ebnf_node.h"
#include "engine/lalr/parse_table.h"

namespace quenvik {

// One rule after expansion.
struct BnfRule {
  std::string name;
  std::optional<std::string> template_source;
  std::optional<std::int32_t> priority;
  bool keep_all_tokens = false;
  bool expand1 = false;
  EbnfNode tree;
};

// One alternative on its way to a rule record.
using PendingRule = RuleDef;

struct AssemblyInput {
  std::vector<BnfRule> rules;
  std::vector<TerminalDef> terminals;  // the grammar's own, then the anonymous ones
  std::vector<std::string> declared;   // terminals without a pattern, in definition order
  std::vector<std::string> ignore;     // %ignore names
  const std::vector<std::string>* start = nullptr;
  const std::vector<std::string>* terminals_to_keep = nullptr;
  const std::function<void(TerminalDef&)>* edit_terminals = nullptr;
  bool maybe_placeholders = true;
  PriorityMode priority = PriorityMode::Auto;
};

struct AssembledRules {
  std::vector<RuleRecord> rules;
  std::vector<TerminalDef> terminals;  // kept, edited, with the priority mode applied
  std::vector<std::string> nonterm_names;
  std::vector<std::string> display_names;
  std::vector<std::string> id_to_token;  // ends with "$END"
};

// `budget` bounds what multiplying out alternatives may create.
std::expected<AssembledRules, std::string> assemble_rules(AssemblyInput input, ExpansionBudget& budget);

}  // namespace quenvik
