// Runs a function on a new thread of a given stack size (pthread attributes:
// std::thread cannot choose one), for the tests of what a small stack does
// to the engine's recursions.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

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

}  // namespace quenvik::testing
