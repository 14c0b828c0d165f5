// Growing and filling big vectors with pause points: every item arrives in
// order, a big move pauses about once per kPausedMoveItems (moving and then
// dropping the old items), a small one not at all, and a pause that throws
// leaves the vector as it was before the growth or as it is after it, never
// in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/threads/paused_growth.h"
#include "tests/engine/support/pauses.h"

namespace quenvik {
namespace {

using quenvik::testing::CountingPause;
using quenvik::testing::Stop;
using quenvik::testing::StoppingPause;

// Items that own memory: a move that lost one would show as an empty string.
std::vector<std::string> numbered(std::size_t count) {
  std::vector<std::string> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) items.push_back("item number " + std::to_string(i) + " of many");
  return items;
}

TEST(PausedGrowth, ABigMovePausesInStretchesAndKeepsEveryItem) {
  const std::size_t count = 5 * kPausedMoveItems + 7;
  std::vector<std::string> items = numbered(count);
  const std::vector<std::string> expected = items;
  CountingPause pause;
  RunPauseScope scope(&pause);
  reserve_with_pauses(items, 2 * count);
  EXPECT_EQ(items, expected);
  EXPECT_GE(items.capacity(), 2 * count);
  // Five stretches moved, five dropped.
  EXPECT_GE(pause.count, 8);
  EXPECT_LE(pause.count, 12);
}

TEST(PausedGrowth, ASmallVectorGrowsWithoutPausing) {
  std::vector<std::string> items = numbered(100);
  CountingPause pause;
  RunPauseScope scope(&pause);
  keep_room_with_pauses(items, 1000);
  EXPECT_GE(items.capacity() - items.size(), 1000u);
  EXPECT_EQ(pause.count, 0);
}

TEST(PausedGrowth, APauseThatThrowsLeavesTheVectorWhole) {
  const std::size_t count = 4 * kPausedMoveItems;
  const std::vector<std::string> expected = numbered(count);
  // While moving (the first pauses), the vector is as it was; while
  // dropping the moved-from items (the later ones), it is already grown.
  for (std::size_t after : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(after);
    std::vector<std::string> items = expected;
    const std::size_t capacity = items.capacity();
    StoppingPause pause(after);
    RunPauseScope scope(&pause);
    EXPECT_THROW(reserve_with_pauses(items, 2 * count), Stop);
    EXPECT_EQ(items, expected);
    if (after <= 3) {
      EXPECT_EQ(items.capacity(), capacity);
    } else {
      EXPECT_GE(items.capacity(), 2 * count);
    }
  }
}

TEST(PausedGrowth, AFillSetsEveryItemAndPauses) {
  std::vector<int> cells = {1, 2, 3};
  CountingPause pause;
  RunPauseScope scope(&pause);
  assign_with_pauses(cells, 3 * kPausedFillItems + 5, -1);
  EXPECT_EQ(cells.size(), 3 * kPausedFillItems + 5);
  EXPECT_EQ(std::count(cells.begin(), cells.end(), -1), static_cast<std::ptrdiff_t>(cells.size()));
  EXPECT_EQ(pause.count, 4);
}

}  // namespace
}  // namespace quenvik
