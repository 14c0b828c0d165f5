// Derivation extraction: turns the forest below the root into tree values in
// the parse result, building one rule node per chosen derivation of a symbol
// node through the tree builder (tree_builder.h). The walk is depth first
// with an explicit stack of frames, one per forest node being extracted, so
// no forest depth can exhaust the native stack.
//
// Each node's derivations (packed children) are tried in derivation_before
// order (prioritizer.h). A derivation that reaches a node whose frame is still
// open (a cycle), or a node that yielded nothing, is skipped.
//   - Resolve: a node yields its first derivation that can be extracted;
//     nothing is remembered, so a node reached twice is built twice.
//   - Explicit: a node yields every derivation. A symbol node with several
//     becomes an `_ambig` node, an intermediate node with several an
//     `_iambig` node over `_inter` nodes (the tree builder lifts it to the
//     rule); every node that yielded something is remembered, and reaching
//     it again reuses a copy (the same arena slices).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/earley/forest.h"
#include "engine/earley/tree_builder.h"

namespace quenvik {

// The value of symbol node `root`, or none when no derivation of it could be
// extracted; the values are written to ctx's arenas.
std::optional<TreeValue> extract_tree(const Forest& forest, std::uint32_t root, std::span<const RuleTreePlan> plans,
                                      std::span<const RuleRecord> rules, bool explicit_ambiguity,
                                      TreeBuildContext& ctx);

}  // namespace quenvik
