// Engine locks: a pause point reached under one is caught (the sanitizer
// build aborts, the release build skips the pause) unless the work runs in a
// PauselessScope; a fork waits for every engine lock that another thread
// holds, so that the child finds it free, and a thread that forks inside an
// engine lock of its own does not wait for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/threads/engine_lock.h"
#include "engine/threads/run_pause.h"
#include "tests/engine/support/forked_child.h"
#include "tests/engine/support/pauses.h"

namespace quenvik {
namespace {

using quenvik::testing::CountingPause;
using quenvik::testing::in_forked_child;

TEST(EngineLock, CountsTheLocksThisThreadHolds) {
  std::mutex outer;
  std::mutex inner;
  EXPECT_EQ(engine_locks_held(), 0u);
  {
    EngineLock a(outer);
    EngineLock b(inner, std::try_to_lock);
    EXPECT_TRUE(b.owns_lock());
    EXPECT_EQ(engine_locks_held(), 2u);
    b.unlock();
    EXPECT_EQ(engine_locks_held(), 1u);
    // Held by another thread: a try holds nothing and counts nothing.
    std::thread other([&] {
      EngineLock taken(outer, std::try_to_lock);
      EXPECT_FALSE(taken.owns_lock());
      EXPECT_EQ(engine_locks_held(), 0u);
    });
    other.join();
  }
  EXPECT_EQ(engine_locks_held(), 0u);
}

#ifdef QV_SANITIZE
TEST(EngineLockDeathTest, APausePointUnderAnEngineLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With a pause installed or not: every point is checked.
  for (const bool installed : {true, false}) {
    EXPECT_DEATH(
        {
          std::mutex mutex;
          CountingPause pause;
          RunPauseScope scope(installed ? &pause : nullptr);
          EngineLock lock(mutex);
          run_pause_point();
        },
        "pause point reached while this thread holds 1 engine lock");
  }
}

TEST(EngineLockDeathTest, AHostStepUnderAnEngineLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  check_no_engine_lock("the host's lock taken");
  EXPECT_DEATH(
      {
        std::mutex mutex;
        EngineLock lock(mutex);
        check_no_engine_lock("the host's lock taken");
      },
      "the host's lock taken while this thread holds 1 engine lock");
}
#else
TEST(EngineLock, APausePointUnderAnEngineLockSkipsThePause) {
  std::mutex mutex;
  CountingPause pause;
  RunPauseScope scope(&pause);
  {
    EngineLock lock(mutex);
    run_pause_point();
  }
  EXPECT_EQ(pause.count, 0);
  run_pause_point();
  EXPECT_EQ(pause.count, 1);
}
#endif

TEST(EngineLock, APauselessScopeUnderAnEngineLockIsNoBrokenRule) {
  std::mutex mutex;
  CountingPause pause;
  RunPauseScope scope(&pause);
  {
    EngineLock lock(mutex);
    PauselessScope pauseless;
    run_pause_point();
  }
  EXPECT_EQ(pause.count, 0);
  run_pause_point();  // the pause is back
  EXPECT_EQ(pause.count, 1);
}

TEST(EngineLock, AForkWaitsForALockAnotherThreadHoldsAndTheChildFindsItFree) {
  std::mutex mutex;
  std::atomic<bool> holding{false};
  std::atomic<bool> let_go{false};
  std::thread holder([&] {
    EngineLock lock(mutex);
    holding = true;
    // Long enough for the fork below to come while the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    let_go = true;
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::microseconds(100));
  const int status = in_forked_child([&] {
    if (!let_go) return false;
    EngineLock taken(mutex, std::try_to_lock);
    return taken.owns_lock();
  });
  holder.join();
  EXPECT_EQ(status, 0);
}

TEST(EngineLock, AThreadThatForksInsideItsOwnEngineLockKeepsItInTheChild) {
  std::mutex mutex;
  EngineLock lock(mutex);
  const int status = in_forked_child([&] {
    if (engine_locks_held() != 1) return false;
    lock.unlock();
    EngineLock after(mutex, std::try_to_lock);
    return after.owns_lock();
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quenvik
