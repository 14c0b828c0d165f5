// What a parse table and its rules must vouch for together before a parse
// may run on them: that no reduction the table can reach pops more states
// than the stack can hold, that every state it pops was entered on the
// symbol that the rule has in that place (so the values it pops are what the
// rule's shape takes them for: tokens where it has terminals, values of the
// named rules where it has non-terminals), that every state it can expose
// has the goto on the rule's origin, and that the reductions on one
// lookahead never run on for ever without a shift on a stack that input
// reaches. A table that the table builder made always holds the first three
// (a state that reduces A -> X1..Xk is entered only along paths that spell
// X1..Xk from a state holding A -> .X1..Xk, which has the goto on A), and
// the builder refuses one that breaks the last, by the same search
// (engine/lalr/reduction_loops.h); a saved document whose numbers are
// merely in range may break any of them, and would otherwise fail in the
// middle of a parse, or when its tree is read, with a broken-invariant
// text.
#pragma once

#include <expected>
#include <string>

#include "engine/lalr/parse_table.h"

namespace quenvik {

// Checks every reduce cell, and the "$END" cell when "$END" is the last
// terminal, of the states reachable from the start states; then the runs of
// reductions, on every lookahead, from every stack that input reaches
// (error recovery included).
// The cells must already be in range (shift and goto targets below
// state_count, reduced rules below rules.size(), origin ids below the number
// of non-terminals). The message names the reduce cell, "state {}, key {}:
// ...", with the key quoted, then the rule, "reduce by rules[{}] (`{}`)",
// and what goes wrong. A missing goto or an underflow is reported before any
// popped state entered on the wrong symbol, and both before a run that never
// ends: "state {}, key {}: reduce by rules[{}] (`{}`) starts a run of
// reductions that comes back to state {} without a shift", naming a state
// that the run comes back to and its reduce cell.
std::expected<void, std::string> check_table_reductions(const ParseTable& table);

}  // namespace quenvik
