// The room left on a thread's stack: each thread reads its own stack's
// bounds, and a frame on a stack that is not the thread's (a coroutine's) is
// not refused.
#include <ucontext.h>

#include <gtest/gtest.h>

#include <vector>

#include "engine/base/stack_room.h"
#include "tests/engine/support/small_stack.h"

namespace quenvik {
namespace {

using quenvik::testing::run_on_stack_of;

TEST(StackRoom, EachThreadMeasuresItsOwnStack) {
  // The big thread first: a bound read once for the process would let the
  // small thread through.
  bool big_room = false;
  bool small_room = true;
  bool small_some_room = false;
  run_on_stack_of(16 << 20, [&] { big_room = stack_has_room(1 << 20); });
  run_on_stack_of(256 << 10, [&] {
    small_room = stack_has_room(512 << 10);
    small_some_room = stack_has_room(16 << 10);
  });
  EXPECT_TRUE(big_room);
  EXPECT_FALSE(small_room);
  EXPECT_TRUE(small_some_room);
}

ucontext_t caller_context;
ucontext_t coroutine_context;
bool coroutine_room = false;

void on_coroutine_stack() { coroutine_room = stack_has_room(16 << 10); }

TEST(StackRoom, AFrameOnAnotherStackIsNotRefused) {
#if defined(QV_SANITIZE)
  GTEST_SKIP() << "AddressSanitizer does not follow a switch of stacks";
#endif
  // A coroutine's stack on the heap, below the thread's: its owner bounds
  // it.
  ASSERT_TRUE(stack_has_room(0));
  std::vector<char> stack(256 << 10);
  getcontext(&coroutine_context);
  coroutine_context.uc_stack.ss_sp = stack.data();
  coroutine_context.uc_stack.ss_size = stack.size();
  coroutine_context.uc_link = &caller_context;
  makecontext(&coroutine_context, on_coroutine_stack, 0);
  swapcontext(&caller_context, &coroutine_context);
  EXPECT_TRUE(coroutine_room);
}

}  // namespace
}  // namespace quenvik
