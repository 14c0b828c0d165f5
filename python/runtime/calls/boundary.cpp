// Translating C++ exceptions into Python exceptions.
#include "python/runtime/calls/boundary.h"

#include <exception>
#include <new>
#include <string>

#include "engine/base/common.h"
#include "engine/base/stack_room.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/threads/parse_nesting.h"

namespace quenvik::py {

// Rethrows the exception in flight with a bare throw so that one chain of catch clauses can sort
// it by type and set the Python exception.
void raise_current_cpp_exception() noexcept {
  park_on_thread_end([] {
    try {
      throw;
    } catch (const InternalError& e) {
      raise_with_message(PyExc_SystemError, e.what());
    } catch (const StackUnread& e) {
      raise_stack_unread(e.failure());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const StackExhausted& e) {
      raise_with_message(
          PyExc_RecursionError,
          std::string(e.what()) + (on_initial_stack() ? "; " QV_MAIN_THREAD_ADVICE : "; " QV_OTHER_THREAD_ADVICE));
    } catch (const std::exception& e) {
      // Stands after the std::bad_alloc clause, which it would otherwise shadow: the first
      // matching clause wins.
      raise_with_message(PyExc_SystemError, e.what());
    } catch (abi::__forced_unwind&) {
      // Has to go on unwinding: glibc aborts the process when a catch (...) swallows a forced
      // unwind.
      throw;
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "internal: unknown native failure");
    }
  });
}

}  // namespace quenvik::py
