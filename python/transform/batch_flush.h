// Running a batch slot's queued work in Python: token objects and token
// callbacks, the rule callables in their calling conventions, natively built
// subtrees handed to the side-tree callable as ParseTrees, and positions
// stamped onto the trees the callables return. Also the end of a transformed
// parse (the last flush, and the swap of every Handle in the result for the
// Python value it stands for), the position reader that it uses for pending
// spans, and the latching of a queueing failure.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/instance/parse_result.h"
#include "python/runtime/objects/py_ref.h"
#include "python/transform/batch_state.h"
#include "python/transform/resolved_table.h"
#include "python/transform/transformer_bridge.h"

namespace quenvik::py {

// Runs the queue of `handle_id`'s slot; a failure is latched in the slot:
// what a parse does before it reports an error, consults on_error or ends.
// The caller holds the interpreter lock, not the batch lock.
void flush_batch_slot(const TransformerBridge& bridge, std::uint64_t handle_id);

// Records `message` as a SystemError in the current slot and marks the bridge
// failed. Called without the batch lock; takes the interpreter lock.
void latch_batch_error(const TransformerBridge& bridge, std::string_view message);

// The start (or end) point of a Python value; `ok` false with the exception
// set when reading it raised.
struct PointRead {
  bool ok = true;
  std::optional<Point> point;
};
PointRead value_span_point(PyObject* value, bool is_start, const ResolvedTable& table);

// Resolves the pending metas of an arena, a Slot source reading the value
// of that value slot (none when it is out of range or empty). Gives the first
// exception a reader raised, or null.
PyRef resolve_spans_from_values(std::span<NodeMeta> metas, const ResolvedTable& table,
                                const std::vector<PyRef>& values);

// Runs what is queued for the handle and swaps every Handle of `result` for
// the Python value it stands for (positions first, when propagated). Null on
// success, else the exception to raise. The interpreter lock is held.
PyRef finish_batched_transform(const TransformerBridge& bridge, TreeArena& result, std::uint64_t handle_id);

}  // namespace quenvik::py
