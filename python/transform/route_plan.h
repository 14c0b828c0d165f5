// Which reductions and shifted tokens an embedded transformer takes. A
// transformer that names a native route table handles some rules itself and
// lets the engine build the rest natively; the plan starts from its mask and
// adds the leaf rules (only terminals in every alternative) whose nodes only
// ever become children of reductions handled in Python: built natively, such a
// node would only be copied out again as a side tree for its Python parent.
// The plan runs once per build over the compiled rule records; it touches no
// Python object.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/instance/parse_result.h"
#include "engine/instance/transformer_hook.h"

namespace quenvik::py {

// `native_mask`: one byte per display id, 1 where the transformer handles the
// reduction; `terminal_routes`: one byte per terminal id, 1 where it has a
// token callback; `start_names`: the grammar's start symbols.
std::shared_ptr<const RouteMasks> route_plan(const ParseTable& tables, std::span<const std::uint8_t> native_mask,
                                             std::span<const std::uint8_t> terminal_routes,
                                             std::span<const std::string> start_names);

// Every reduction to Python and the given terminal routes: the masks of a
// transformer that names token callbacks but no native route table.
std::shared_ptr<const RouteMasks> token_only_route_masks(std::size_t display_count,
                                                         std::span<const std::uint8_t> terminal_routes);

}  // namespace quenvik::py
