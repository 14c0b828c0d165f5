// Locks held across a fork: a transformer hook held by another thread when
// the process forks is free in the child, one held by the forking thread
// stays held there (its holder goes on), objects unregister when they go,
// and one made under an engine lock while a fork waits for that lock does
// not hold the fork up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/instance/transformer_hook.h"
#include "engine/threads/engine_lock.h"
#include "tests/engine/fixtures/instance_fixtures.h"
#include "tests/engine/support/forked_child.h"

using namespace instance_test;

namespace {

using quenvik::testing::in_forked_child;

TEST(ForkReset, AHookHeldByAnotherThreadIsFreeInTheChild) {
  TransformerHook hook(std::make_unique<driver_test::RecordingTransformer>());
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto guard = acquire_transformer_hook(&hook);
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int status = in_forked_child([&] {
    // No thread holds it here: taken at once, and again after the release.
    {
      auto guard = acquire_transformer_hook(&hook);
      if (!guard || !holds_transformer_hook(&hook)) return false;
    }
    return static_cast<bool>(acquire_transformer_hook(&hook));
  });
  release = true;
  holder.join();
  EXPECT_EQ(status, 0);
}

TEST(ForkReset, AHookHeldByTheForkingThreadStaysHeldInTheChild) {
  TransformerHook hook(std::make_unique<driver_test::RecordingTransformer>());
  auto guard = acquire_transformer_hook(&hook);
  ASSERT_TRUE(guard);
  const int status = in_forked_child([&] {
    if (!holds_transformer_hook(&hook)) return false;
    auto again = acquire_transformer_hook(&hook);  // the holder re-entering
    if (again || again.error().kind() != ParseErrorKind::Unsupported) return false;
    guard->release();
    return static_cast<bool>(acquire_transformer_hook(&hook));
  });
  EXPECT_EQ(status, 0);
}

TEST(ForkReset, ObjectsThatWentAreNotVisited) {
  // Many hooks made and dropped, then a fork: the child's handler walks only
  // the live ones (a dropped one visited would be a use after free, which
  // the sanitizer build reports).
  for (int i = 0; i < 100; ++i) TransformerHook dropped(std::make_unique<driver_test::RecordingTransformer>());
  TransformerHook kept(std::make_unique<driver_test::RecordingTransformer>());
  EXPECT_EQ(in_forked_child([&] { return static_cast<bool>(acquire_transformer_hook(&kept)); }), 0);
}

TEST(ForkReset, AnObjectMadeUnderAnEngineLockWhileAForkWaitsForItLetsTheForkGoOn) {
  // The fork waits for the engine lock before it takes the registry, which
  // the object's registration needs before the lock is let go. Run in a
  // child of its own, bounded: the fault is a hang.
  const int status = in_forked_child(
      [] {
        TransformerHook before(std::make_unique<driver_test::RecordingTransformer>());
        std::mutex mutex;
        std::atomic<bool> holding{false};
        std::thread holder([&] {
          quenvik::EngineLock lock(mutex);
          holding = true;
          // Long enough for the fork below to be waiting for the lock.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          TransformerHook made(std::make_unique<driver_test::RecordingTransformer>());
        });
        while (!holding) std::this_thread::sleep_for(std::chrono::microseconds(100));
        const int inner = in_forked_child([] { return true; });
        holder.join();
        return inner == 0;
      },
      std::chrono::seconds(20));
  EXPECT_EQ(status, 0);
}

}  // namespace
