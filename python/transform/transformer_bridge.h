// The embedded transformer's bridge: what a Tolm instance built with
// `transformer=` keeps between parses, shared by the engine's hook
// (batched_reduce.cpp), the Tolm object, each parse and each interactive
// parser. The transformer is bound once, at build (transformer_resolve.h):
// its reply becomes the immutable ResolvedTable and the route masks that
// decide which work goes to Python at all (route_plan.h); parses queue their
// work in the shared BatchState (batch_state.h) under the instance's parse
// gate (parse_gate.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/instance/transformer_hook.h"
#include "python/transform/batch_state.h"
#include "python/transform/parse_gate.h"
#include "python/transform/resolved_table.h"

namespace quenvik::py {

// Every member but `batch_size` is shared, so the copies held by the
// engine's hook, the Tolm object, parses and interactive parsers see one
// state.
struct TransformerBridge {
  std::shared_ptr<const ResolvedTable> table;
  std::shared_ptr<BatchState> batch;
  std::shared_ptr<std::atomic<bool>> failed;
  std::shared_ptr<std::atomic<std::uint64_t>> active_handles;
  std::shared_ptr<std::atomic<std::uint64_t>> next_handle_id;
  std::shared_ptr<DeferredRelease> deferred_release;
  std::shared_ptr<ParseGate> gate;
  std::size_t batch_size = 128;
  std::shared_ptr<const RouteMasks> route_masks;  // none: every reduction to Python, no token
};

}  // namespace quenvik::py
