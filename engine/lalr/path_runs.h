// Whether every run of reductions over every path of a table ends (see
// path_runs.cpp): the quick test that spares most tables the search of
// reduction_loops.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/lalr/table_graph.h"

namespace quenvik {

// A run of reductions on a path: its lookahead and a state it comes back
// to, whose cell on the lookahead reduces.
struct PathLoop {
  std::uint32_t terminal;
  std::uint32_t state;
};

// The first run of reductions found, on any lookahead, from any stack that
// is a path of the table's edges from a start state, that goes on for ever;
// none when every such run ends. `cells`, `reachable`, `preds` and
// `entered_on` are the table's graph (table_graph.h).
std::optional<PathLoop> first_path_loop(const ParseTable& t, const TableCells& cells,
                                        const std::vector<bool>& reachable, const Edges& preds,
                                        const std::vector<std::uint32_t>& entered_on);

}  // namespace quenvik
