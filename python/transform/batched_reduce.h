// The hooks of the embedded transformer that queue work in the current batch
// slot: reductions (with side trees and span plans), shifted tokens and
// position stamps, and the engine's view of the bridge that calls them. They
// run on the parsing thread, without the interpreter lock when the parse
// released it; see batched_reduce.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/instance/lexing.h"
#include "engine/instance/parse_result.h"
#include "engine/instance/transformer_hook.h"
#include "python/transform/transformer_bridge.h"

namespace quenvik::py {

// One end of a pending span as a span-plan end; `meta_refs` maps the meta
// index of a Tree child to its side-tree ordinal.
PlanEnd remap_plan_end(const SpanEnd& end, const std::vector<std::pair<MetaIdx, std::uint32_t>>& meta_refs);

// A Handle of the new value slot, or None when the bridge has failed or the
// reduction could not be queued (the failure is latched).
TreeValue batched_reduce(const TransformerBridge& bridge, std::optional<PendingSpan>& span, const ReduceArenas& arenas,
                         DisplayId display_id, std::vector<TreeValue>&& children, std::uint8_t flag);

std::pair<bool, std::uint32_t> queue_token(const TransformerBridge& bridge, const LexedToken& token);
void queue_stamp(const TransformerBridge& bridge, std::uint32_t value_slot, PendingSpan span);

// The engine's view of the bridge: the LALR driver's EmbeddedTransformer.
std::unique_ptr<EmbeddedTransformer> make_embedded_transformer(TransformerBridge bridge);

}  // namespace quenvik::py
