// Binding a transformer to a grammar: the call of its `_quenvik_resolve`,
// the checks of its reply, the routing plan, and the bridge that the build
// keeps. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/instance/parse_result.h"
#include "engine/instance/transformer_hook.h"
#include "python/transform/transformer_bridge.h"

namespace quenvik::py {

// Binds `transformer` to the grammar of `tables`; nullopt with the Python
// exception set on failure. `defined_terminals`: 1 per terminal id that the
// grammar defines.
std::optional<TransformerBridge> resolve_transformer(PyObject* transformer, std::shared_ptr<const ParseTable> tables,
                                                     std::size_t batch_size, bool fast_tokens, bool propagate_positions,
                                                     const std::vector<std::uint8_t>& defined_terminals,
                                                     std::span<const std::string> start_names);

// The rules byte vector when some display id is built natively; else none.
std::optional<std::vector<std::uint8_t>> partial_route_mask(const std::shared_ptr<const RouteMasks>& masks);

}  // namespace quenvik::py
