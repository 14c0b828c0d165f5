// Runs a function on a new thread of a given stack size (pthread attributes:
// std::thread cannot choose one), for the tests of what a small stack does
// to the engine's recursions.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/base/stack_room.h"

namespace quenvik::testing {

// Calls `body` on a thread of `stack_bytes` of stack and waits for it.
inline void run_on_stack_of(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) throw std::runtime_error("stack size refused");
  pthread_t thread;
  auto start = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int made = pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (made != 0) throw std::runtime_error("thread not made");
  pthread_join(thread, nullptr);
}

// The stacks on which an engine recursion must end in its result or in
// StackExhausted, never in a crash: the least a CPython thread may have, two
// small ones, and one a little past a recursion at its limits.
inline constexpr std::size_t kSmallStacks[] = {32 << 10, 64 << 10, 128 << 10, 1 << 20};
// A main thread's default stack, which holds every recursion at its limits.
inline constexpr std::size_t kDefaultStack = 8 << 20;

// What `body` gives on a thread of `stack_bytes`, or "StackExhausted: " and
// the text of the refusal it throws there ("StackUnread: " and the words of
// what the readings met, where the thread's stack bounds could not be read).
inline std::string outcome_on_stack_of(std::size_t stack_bytes, const std::function<std::string()>& body) {
  std::string outcome;
  run_on_stack_of(stack_bytes, [&] {
    try {
      outcome = body();
    } catch (const StackExhausted& e) {
      outcome = std::string("StackExhausted: ") + e.what();
    } catch (const StackUnread& e) {
      outcome = std::string("StackUnread: ") + stack_unread_words(e.failure()).text;
    }
  });
  return outcome;
}

// Runs `body` on the small stacks and on the default stack: on the default
// stack it must give `result`, on a small one `result` or StackExhausted
// with `no_room` for its text (with any text that blames the thread's stack,
// when `no_room` is empty).
inline void expect_result_or_no_room(const std::function<std::string()>& body, const std::string& result,
                                     const std::string& no_room, const std::string& what) {
  for (std::size_t stack : kSmallStacks) {
    const std::string got = outcome_on_stack_of(stack, body);
    if (got == result) continue;
    if (no_room.empty()) {
      EXPECT_TRUE(got.starts_with("StackExhausted: ") && got.find("this thread's stack") != std::string::npos)
          << what << " on " << stack << " bytes: " << got.substr(0, 200);
    } else {
      EXPECT_EQ(got, "StackExhausted: " + no_room) << what << " on " << stack << " bytes";
    }
  }
  EXPECT_EQ(outcome_on_stack_of(kDefaultStack, body), result) << what;
}

}  // namespace quenvik::testing
