// The refusals of the per-thread bounds on nested native entries: for the
// count or the stack's room, RecursionError; where the stack's bounds could
// not be read, MemoryError.
#include "python/runtime/threads/parse_nesting.h"

#include <Python.h>

#include "python/runtime/objects/interpreter_exit.h"

namespace quenvik::py::nesting_detail {

bool refuse(const NestedRoad& road) noexcept {
  // The ninth level by the road's own count; the top's words on a thread
  // that holds no level of either count.
  const std::uint32_t levels = road.count == NestingCount::saves ? save_depth : depth;
  const bool too_deep = road.nesting_text != nullptr && levels >= kMaxParseNesting;
  if (!too_deep && stack_bounds_unread()) {
    // The stack's bounds could not be read, for want of memory: the next
    // entry reads them again.
    park_on_thread_end([] { PyErr_SetString(PyExc_MemoryError, kStackUnreadMessage); });
    return false;
  }
  const char* text = too_deep                        ? road.nesting_text
                     : depth == 0 && save_depth == 0 ? road.top_room_text.for_this_thread()
                                                     : road.room_text.for_this_thread();
  park_on_thread_end([text] { PyErr_SetString(PyExc_RecursionError, text); });
  return false;
}

}  // namespace quenvik::py::nesting_detail
