// Running out of memory in the grammar compiler: a compile that fails at any
// allocation ends with std::bad_alloc (the expression trees it drops on the
// way release their nested groups without allocating from a destructor, which
// would end the process), and the next compile gives the usual result.
#include <gtest/gtest.h>

#include <string>

#include "engine/compiler/compiled_grammar.h"
#include "tests/engine/support/failing_allocator.h"

using namespace quenvik;
using failing_allocator::fail_after;
using failing_allocator::stop_failing;

namespace {

TEST(CompilerOutOfMemory, ACompileThatRunsOutOfMemoryEndsInBadAllocAtEveryAllocation) {
  const std::string grammar =
      "start: (item (\",\" (item | (\"[\" (item (\";\" item)*)? \"]\")))*)?\n"
      "item: NAME | \"(\" start \")\"\n"
      "NAME: /[a-z]+/\n";
  const auto expected = compile_grammar(grammar, {});
  ASSERT_TRUE(expected) << expected.error();
  int failures = 0;
  for (long n = 0;; ++n) {
    fail_after(n);
    try {
      auto compiled = compile_grammar(grammar, {});
      stop_failing();
      ASSERT_TRUE(compiled) << compiled.error();
      break;
    } catch (const std::bad_alloc&) {
      stop_failing();
      ++failures;
    }
  }
  EXPECT_GT(failures, 100);
  auto again = compile_grammar(grammar, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->parse_table.action_cells, expected->parse_table.action_cells);
}

}  // namespace
