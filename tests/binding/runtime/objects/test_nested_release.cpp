// Releases nested in deallocs: a long chain of tokens, each the value of
// the one before, dropped on a small thread while no memory is left to park
// the nested releases, ends within the thread's stack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "embedded_python.h"
#include "engine/instance/lexing.h"
#include "python/token/token_factory.h"
#include "tests/engine/support/small_stack.h"

namespace {

// Set on the thread that drops the chain: every operator new there fails,
// as when memory has run out (the interpreter's own allocator is not it).
thread_local bool allocations_fail = false;

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_fail) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace quenvik::testing {
namespace {

TEST(NestedRelease, AChainDroppedWithoutMemoryToParkEndsWithinTheStack) {
  auto cache = py::build_name_cache(std::vector<std::string>{"$END", "NAME"}, 1);
  PyRef token = PyRef::steal(py::make_py_token(*cache, LexedToken(std::string_view("a"), 1, {0, 1, 1, 1, 1, 2}), true));
  ASSERT_TRUE(token);
  PyRef made = run_python(
      "head = type(token)('NAME', 'a')\n"
      "link = head\n"
      "for _ in range(200000):\n"
      "    link.value = type(token)('NAME', 'a')\n"
      "    link = link.value\n"
      "del link\n",
      {{"token", token.get()}});
  ASSERT_TRUE(made);
  PyRef head = PyRef::borrow(PyDict_GetItemString(made.get(), "head"));
  made = PyRef();
  bool dropped = false;
  Py_BEGIN_ALLOW_THREADS run_on_stack_of(256 << 10, [&] {
    PyGILState_STATE state = PyGILState_Ensure();
    allocations_fail = true;
    head = PyRef();
    allocations_fail = false;
    dropped = true;
    PyGILState_Release(state);
  });
  Py_END_ALLOW_THREADS EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace quenvik::testing
