// build_lalr_table: runs the builder's phases in order; the first failure's
// message is the whole result and no partial table is returned.
#include "engine/lalr/build.h"

#include "engine/lalr/build_internal.h"

namespace quenvik {

std::expected<ParseTable, std::string> build_lalr_table(std::vector<RuleRecord> rules,
                                                        std::vector<std::string> id_to_token,
                                                        std::vector<std::string> nonterm_names,
                                                        std::vector<std::string> display_names,
                                                        const std::vector<std::string>& start_names) {
  auto grammar = prepare_build_grammar(rules, start_names);
  if (!grammar) return std::unexpected(std::move(grammar.error()));
  Lr0Automaton automaton = build_lr0_automaton(*grammar);
  TerminalNumbering terms = number_terminals(*grammar);
  compute_lookaheads(*grammar, terms, automaton);
  return emit_parse_table(*grammar, terms, automaton, std::move(rules), std::move(id_to_token),
                          std::move(nonterm_names), std::move(display_names));
}

}  // namespace quenvik
