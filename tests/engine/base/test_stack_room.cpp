// The room left on a thread's stack: each thread reads its own stack's
// bounds, the reading takes almost none of the stack of the check that
// makes it, and a frame on a stack that is not the thread's (a coroutine's)
// is not refused.
#include <alloca.h>
#include <ucontext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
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

// The stack below the caller's frame painted, as [low, caller's frame).
[[gnu::noinline]] std::uintptr_t paint_below(std::size_t bytes) {
  auto* painted = static_cast<unsigned char*>(alloca(bytes));
  std::memset(painted, 0xA5, bytes);
  asm volatile("" : : "r"(painted) : "memory");
  return reinterpret_cast<std::uintptr_t>(painted);
}

// Threads whose first checks come at once share the one stack the readings
// run on, or read on one of their own while it is taken: each learns its
// own stack's bounds either way.
TEST(StackRoom, ThreadsThatReadAtOnceEachGetTheirOwnBounds) {
  constexpr int kThreads = 32;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<int> right(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::size_t size = (i % 2 == 0 ? 256 : 1024) << 10;
      run_on_stack_of(size, [&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        right[i] = stack_has_room(size / 2 / kStackRoomScale) && !stack_has_room(size * 2);
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::count(right.begin(), right.end(), 1), kThreads);
}

// The bytes below this frame that the first check of the thread writes.
[[gnu::noinline]] std::size_t first_check_writes() {
  char mark;
  asm volatile("" : : "r"(&mark) : "memory");
  const std::uintptr_t low = paint_below(32 << 10);
  if (!stack_has_room(1)) return SIZE_MAX;
  const volatile unsigned char* byte = reinterpret_cast<const volatile unsigned char*>(low);
  while (*byte == 0xA5) ++byte;
  return reinterpret_cast<std::uintptr_t>(&mark) - reinterpret_cast<std::uintptr_t>(byte);
}

// Below the frame of the check's caller, a reading in place writes 2.7 KiB
// on the main thread (it reads the stack's mapping) and 0.5 KiB on another;
// one on a stack of its own, 0.3 KiB (the switch) on either.
constexpr std::size_t kFirstCheckWrites = 384;

TEST(StackRoom, TheFirstCheckOfAThreadTakesAlmostNoneOfItsStack) {
#if defined(QV_SANITIZE)
  GTEST_SKIP() << "a sanitizer build reads the bounds in place";
#endif
  // A reading of another thread first, so that the C library's lazy binding
  // of what the reading calls is not counted.
  std::thread([] { (void)stack_has_room(1); }).join();
  std::size_t written = 0;
  run_on_stack_of(256 << 10, [&] { written = first_check_writes(); });
  EXPECT_LE(written, kFirstCheckWrites);
  // The main thread's first check, in a process of its own; errno is left
  // as it was.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] { (void)stack_has_room(1); }).join();
        errno = EDOM;
        const std::size_t main_written = first_check_writes();
        std::exit(main_written <= kFirstCheckWrites && errno == EDOM && stack_has_room(64 << 10) &&
                          !stack_has_room(std::size_t{1} << 40)
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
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
