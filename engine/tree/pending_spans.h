// Finishing deferred node positions. Under an embedded transformer a node's
// span may depend on values the transformer produces later; such nodes carry a
// `Pending` meta. Once the transformer's batch has run, resolve_pending_spans
// replaces every pending meta of a result by a final one (known, Empty or
// Poisoned), dependencies first, asking the caller for the positions of
// transformed values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/tree/model.h"

namespace quenvik {

// (caller context, value slot, is_end) -> the start (is_end false) or end
// position of the transformed value in that slot, or none.
using SlotPositionFn = std::optional<TextPos> (*)(void* context, std::uint32_t slot, bool is_end);

void resolve_pending_spans(std::span<NodeMeta> metas, void* context, SlotPositionFn position);

}  // namespace quenvik
