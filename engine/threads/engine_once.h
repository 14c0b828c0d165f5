// A value made once per process on first use, under an engine lock: the form
// for one-time work that takes a lock itself or must be finished before a
// fork copies the process (a table made with ICU, whose own first-use
// initialisation takes ICU's locks; the grammar language's parser).
//
// Not a function-local static: its initialisation guard is a lock that no
// fork waits for, so a child forked while another thread was inside the
// initialiser would wait for it for ever, and an initialiser that takes an
// engine lock could wait for a fork that waits for a thread stuck on the
// guard. An EngineOnce has a constant initialiser and no destructor (the
// value lives until the process ends), so it is declared at namespace scope.
#pragma once

#include <atomic>
#include <mutex>

#include "engine/threads/engine_lock.h"

namespace quenvik {

template <typename T>
class EngineOnce {
 public:
  constexpr EngineOnce() noexcept = default;
  EngineOnce(const EngineOnce&) = delete;
  EngineOnce& operator=(const EngineOnce&) = delete;

  // The value; the first caller makes it with `make()` (which keeps the rule
  // of engine locks, run_pause.h) while later ones wait. A `make()` that
  // throws leaves the value unmade for the next caller.
  template <typename Make>
  const T& get(Make&& make) {
    if (const T* made = value_.load(std::memory_order_acquire)) return *made;
    EngineLock lock(mutex_);
    if (const T* made = value_.load(std::memory_order_acquire)) return *made;
    const T* made = new T(make());
    value_.store(made, std::memory_order_release);
    return *made;
  }

 private:
  std::atomic<const T*> value_{nullptr};
  std::mutex mutex_;
};

}  // namespace quenvik
