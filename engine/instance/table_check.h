// What a parse table and its rules must vouch for together before a parse
// may run on them: that no reduction the table can reach pops more states
// than the stack can hold, that every state it pops was entered on the
// symbol that the rule has in that place (so the values it pops are what the
// rule's shape takes them for: tokens where it has terminals, values of the
// named rules where it has non-terminals), and that every state it can
// expose has the goto on the rule's origin. A table that the table builder
// made always holds (a state that reduces A -> X1..Xk is entered only along
// paths that spell X1..Xk from a state holding A -> .X1..Xk, which has the
// goto on A); a saved document whose numbers are merely in range may not,
// and would otherwise fail in the middle of a parse, or when its tree is
// read, with a broken-invariant text.
#pragma once

#include <expected>
#include <string>

#include "engine/lalr/parse_table.h"

namespace quenvik {

// Checks every reduce cell, and the "$END" cell when "$END" is the last
// terminal, of the states reachable from the start states.
// The cells must already be in range (shift and goto targets below
// state_count, reduced rules below rules.size(), origin ids below the number
// of non-terminals). The message names the reduce cell, "state {}, key {}:
// ...", with the key quoted, then the rule, "reduce by rules[{}] (`{}`)",
// and what goes wrong. A missing goto or an underflow is reported before any
// popped state entered on the wrong symbol.
std::expected<void, std::string> check_table_reductions(const ParseTable& table);

}  // namespace quenvik
