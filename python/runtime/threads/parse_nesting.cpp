// The per-thread nesting counter of native entries.
#include "python/runtime/threads/parse_nesting.h"

#include <Python.h>

#include "python/runtime/objects/interpreter_exit.h"

namespace quenvik::py {
namespace {

thread_local std::uint32_t nesting_depth = 0;

}  // namespace

std::optional<ParseNesting> ParseNesting::enter() noexcept {
  if (nesting_depth >= kMaxParseNesting) {
    park_on_thread_end([] {
      PyErr_SetString(PyExc_RecursionError,
                      "parsing re-entered more than 8 levels deep on one thread (a custom lexer or transformer "
                      "callback that parses, or drives an interactive parser); each level costs a native parse "
                      "frame, so this would overflow the stack");
    });
    return std::nullopt;
  }
  ++nesting_depth;
  return ParseNesting();
}

ParseNesting::~ParseNesting() {
  if (active_ && nesting_depth > 0) --nesting_depth;
}

}  // namespace quenvik::py
