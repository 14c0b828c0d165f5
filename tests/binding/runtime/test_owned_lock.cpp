// The binding's owner-aware lock: an internal error that unwinds through a
// holder poisons it for good (the guarded state is unknown), while running
// out of memory there is an ordinary failure that leaves it usable.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "engine/base/common.h"
#include "python/runtime/owned_lock.h"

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

}  // namespace
}  // namespace quenvik::testing
