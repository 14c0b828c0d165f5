// The binding's owner-aware lock: an internal error that unwinds through a
// holder poisons it for good (the guarded state is unknown), while running
// out of memory there is an ordinary failure that leaves it usable; it is an
// engine lock, which a pause point under it breaks and a fork waits for, and
// which a bridge into Python that takes nothing does not break.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "engine/base/common.h"
#include "engine/instance/host_hooks.h"
#include "python/runtime/threads/gil.h"
#include "python/runtime/threads/owned_lock.h"
#include "tests/engine/support/forked_child.h"

namespace quenvik::testing {
namespace {

// Takes `lock` and throws what `stop` makes while holding it.
template <typename Stop>
void stop_while_holding(py::OwnedLock& lock, Stop stop) {
  try {
    auto guard = lock.lock();
    throw stop();
  } catch (const decltype(stop())&) {
  }
}

// What a later lock() of `lock` answers: "" when it is acquired, else the
// internal error's text.
std::string next_use(py::OwnedLock& lock) {
  try {
    auto guard = lock.lock();
    return "";
  } catch (const InternalError& e) {
    return e.what();
  }
}

TEST(OwnedLock, AnInternalErrorPoisonsRunningOutOfMemoryDoesNot) {
  py::OwnedLock poisoned("batch state");
  stop_while_holding(poisoned, [] { return InternalError("internal: broken"); });
  EXPECT_TRUE(poisoned.poisoned());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(next_use(poisoned), "batch state poisoned by an earlier internal failure");
  EXPECT_FALSE(poisoned.try_lock());

  py::OwnedLock usable("batch state");
  stop_while_holding(usable, [] { return std::bad_alloc(); });
  EXPECT_FALSE(usable.poisoned());
  EXPECT_EQ(next_use(usable), "");
  EXPECT_TRUE(usable.try_lock());
}

TEST(OwnedLock, CountsAsAnEngineLock) {
  py::OwnedLock lock("loader error slot");
  EXPECT_EQ(engine_locks_held(), 0u);
  {
    auto guard = lock.lock();
    EXPECT_EQ(engine_locks_held(), 1u);
  }
  EXPECT_EQ(engine_locks_held(), 0u);
  {
    auto guard = lock.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(engine_locks_held(), 1u);
  }
  EXPECT_EQ(engine_locks_held(), 0u);
}

TEST(OwnedLock, AForkWaitsForALockAnotherThreadHoldsAndTheChildFindsItFree) {
  py::OwnedLock lock("postlex tables");
  std::atomic<bool> holding{false};
  std::atomic<bool> let_go{false};
  std::thread holder([&] {
    auto guard = lock.lock();
    holding = true;
    // Long enough for the fork below to come while the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    let_go = true;
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::microseconds(100));
  const int status = in_forked_child([&] { return let_go && lock.try_lock().has_value(); });
  holder.join();
  EXPECT_EQ(status, 0);
}

TEST(OwnedLock, ABridgeOnAThreadThatHoldsTheInterpreterLockIsNoBrokenRuleUnderIt) {
  // The test's main thread holds the interpreter lock: the bridge takes
  // nothing and waits for nothing (the rule-checking build aborted here).
  py::OwnedLock lock("thread error slot");
  auto guard = lock.lock();
  const PyGILState_STATE state = py::ensure_gil();
  EXPECT_EQ(state, PyGILState_LOCKED);
  py::release_ensured_gil(state);
}

}  // namespace
}  // namespace quenvik::testing
