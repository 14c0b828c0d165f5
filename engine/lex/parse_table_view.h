// What the lexers read of an LALR parse table: the terminal names by id and,
// for each parser state, the row of action cells that says which terminals
// the state accepts. The contextual lexer builds its per-state terminal sets
// from it, and a custom token source's type names are resolved against its
// names. The parse table (engine/lalr/parse_table.h) converts into this view,
// so the lexing layer never depends on the parser's own types.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/base/common.h"

namespace quenvik {

// The action cell of a state that has no action on a terminal (the table's
// other cells shift or reduce).
inline constexpr std::int32_t kNoAction = -1;

struct ParseTableView {
  std::span<const std::string> names;  // terminal names by id, "$END" included
  std::uint32_t state_count = 0;
  std::span<const std::int32_t> action_cells;  // state-major, names.size() cells per state

  std::size_t terminal_count() const { return names.size(); }

  std::span<const std::int32_t> action_row(std::uint32_t state) const {
    if (state >= state_count || action_cells.size() != std::size_t{state_count} * terminal_count())
      throw InternalError("state outside the parse table");
    return action_cells.subspan(std::size_t{state} * terminal_count(), terminal_count());
  }
};

}  // namespace quenvik
