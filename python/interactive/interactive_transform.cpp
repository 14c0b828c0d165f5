// The embedded-transformer side of InteractiveParser (see
// interactive_transform.h).
#include "python/interactive/interactive_transform.h"

#include <string>

#include "python/runtime/boundary.h"
#include "python/runtime/errors.h"
#include "python/transform/batch_flush.h"
#include "python/tree/parse_tree.h"

namespace quenvik::py {
namespace {

constexpr const char* kRecursiveUseMessage =
    "recursive use of this instance's parsers from inside a transformer callback is not supported (the running "
    "parse holds the transformer hook)";
constexpr const char* kFailedEarlierMessage = "embedded transformer failed earlier in this interactive parse";

}  // namespace

// Once the handle is gone, batch_id gives 0 and run_native_step no longer selects a slot for this
// parse.
void fail_transformed_parse(InteractiveParserData& data) {
  data.batch.reset();
  data.failed = true;
}

bool check_recursive_use(const InteractiveParserData& data) {
  if (!data.transformer) return true;
  // Either sign is enough: a batch active on this thread, or the instance's hook being held; a
  // null instance leaves only the first test.
  const bool inside =
      batch_active_on_thread(*data.transformer->batch) || (data.instance && holds_transformer_hook(*data.instance));
  if (!inside) return true;
  raise_exception(map_parse_error(ParseError::unsupported(kRecursiveUseMessage), {}, true));
  return false;
}

PyObject* deliver_transformed_result(InteractiveParserData& data, TreeArena result) {
  const TransformerBridge& bridge = *data.transformer;
  // Read before the reset below, after which batch_id would give 0 and the three calls that follow
  // would ask about the wrong slot.
  const std::uint64_t id = batch_id(data);
  // The flush comes before the two queries, so that what its callbacks latch or fail is seen by
  // them.
  PyRef flush_error = finish_batched_transform(bridge, result, id);
  PyRef latched = take_latched_error(bridge, id);
  const bool slot_failed = batch_slot_failed(bridge, id);
  data.batch.reset();
  data.finished = true;
  if (latched || slot_failed) {
    data.failed = true;
    // The flush error wins over a latched one; the SystemError serves a slot that failed with
    // neither exception at hand.
    if (flush_error) return raise_exception(std::move(flush_error));
    if (latched) return raise_exception(std::move(latched));
    PyErr_SetString(PyExc_SystemError, kFailedEarlierMessage);
    return nullptr;
  }
  if (flush_error) return raise_exception(std::move(flush_error));
  return new_parse_tree(std::make_shared<const TreeArena>(std::move(result)), data.tables, data.name_cache,
                        data.fast_tokens, true);
}

}  // namespace quenvik::py
