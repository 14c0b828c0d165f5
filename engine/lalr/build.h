// The LALR(1) table builder's entry: rule records, terminal and non-terminal
// names and start names in, a canonically numbered ParseTable (or one message)
// out. The phases live in their own files: grammar_check.cpp (symbols, root
// rules, checks, nullable set), lr0.cpp (LR(0) automaton), lookaheads.cpp
// (lookahead sets), table_output.cpp (actions, collisions, numbering, rows).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "engine/lalr/parse_table.h"

namespace quenvik {

std::expected<ParseTable, std::string> build_lalr_table(std::vector<RuleRecord> rules,
                                                        std::vector<std::string> id_to_token,
                                                        std::vector<std::string> nonterm_names,
                                                        std::vector<std::string> display_names,
                                                        const std::vector<std::string>& start_names);

}  // namespace quenvik
