// The refusals of the per-thread bounds on nested native entries: for the
// count or the stack's room, RecursionError; where the stack's bounds could
// not be read, the error of what the readings met.
#include "python/runtime/threads/parse_nesting.h"

#include <Python.h>

#include <cstdio>

#include "python/runtime/objects/interpreter_exit.h"

namespace quenvik::py {

void raise_stack_unread(const StackReadingFailure& failure) noexcept {
  const StackUnreadWords words = stack_unread_words(failure);
  if (failure.past_limit) {
    char advised[sizeof words.text + sizeof QV_MAIN_THREAD_ADVICE + 2];
    std::snprintf(advised, sizeof advised, "%s; %s", words.text, QV_MAIN_THREAD_ADVICE);
    park_on_thread_end([&] { PyErr_SetString(PyExc_RecursionError, advised); });
    return;
  }
  PyObject* type = for_want_of_memory(failure) ? PyExc_MemoryError : PyExc_OSError;
  park_on_thread_end([&] { PyErr_SetString(type, words.text); });
}

}  // namespace quenvik::py

namespace quenvik::py::nesting_detail {

bool refuse(const NestedRoad& road) noexcept {
  // The ninth level by the road's own count; the top's words on a thread
  // that holds no level of either count.
  const std::uint32_t levels = road.count == NestingCount::saves ? save_depth : depth;
  const bool too_deep = road.nesting_text != nullptr && levels >= kMaxParseNesting;
  if (!too_deep && stack_bounds_unread()) {
    // The stack's bounds could not be read: the next entry reads them again.
    raise_stack_unread(stack_reading_failure());
    return false;
  }
  const char* text = too_deep                        ? road.nesting_text
                     : depth == 0 && save_depth == 0 ? road.top_room_text.for_this_thread()
                                                     : road.room_text.for_this_thread();
  park_on_thread_end([text] { PyErr_SetString(PyExc_RecursionError, text); });
  return false;
}

}  // namespace quenvik::py::nesting_detail
