// Growing and filling big vectors with pause points: every item arrives in
// order, a big move pauses once between two stretches of kPausedMoveItems
// (each item moved and its old self destroyed in one step, as a reserve
// relocates it), a small one not at all; the items are made and destroyed
// as a plain reserve makes and destroys them, each exactly once; and a
// pause that throws leaves the vector as it was before the growth, never in
// between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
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

// Items that keep a register of the living ones: a construction over a
// living item or a destruction of a dead one is counted as a fault (and the
// string, which owns memory past its inline room, would leak or be freed
// twice under the sanitizers).
struct Counted {
  static inline std::unordered_set<const void*> living;
  static inline std::int64_t made = 0;
  static inline std::int64_t destroyed = 0;
  static inline std::int64_t faults = 0;

  explicit Counted(std::string v) : value(std::move(v)) { enter(); }
  Counted(Counted&& other) noexcept : value(std::move(other.value)) { enter(); }
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() {
    ++destroyed;
    if (living.erase(this) != 1) ++faults;
  }
  bool operator==(const Counted& other) const { return value == other.value; }

  std::string value;

 private:
  void enter() {
    ++made;
    if (!living.insert(this).second) ++faults;
  }
};

std::vector<Counted> counted(std::size_t count) {
  std::vector<Counted> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) items.emplace_back("counted item number " + std::to_string(i));
  return items;
}

std::vector<std::string> values_of(const std::vector<Counted>& items) {
  std::vector<std::string> values;
  for (const Counted& c : items) values.push_back(c.value);
  return values;
}

struct Tally {
  std::int64_t made;
  std::int64_t destroyed;
  bool operator==(const Tally&) const = default;
};

Tally tally() { return {Counted::made, Counted::destroyed}; }
Tally since(const Tally& before) { return {Counted::made - before.made, Counted::destroyed - before.destroyed}; }

// A big move gives what a plain reserve gives: the same items in order, the
// same capacity, each item made once in the new buffer and its old self
// destroyed once; and nothing is destroyed twice or left alive after.
TEST(PausedGrowth, ABigMoveMakesAndDestroysTheItemsAsAReserveDoes) {
  const std::size_t count = 3 * kPausedMoveItems + 11;
  Counted::faults = 0;
  {
    std::vector<Counted> reserved = counted(count);
    std::vector<Counted> paused = counted(count);
    const Tally before_reserve = tally();
    reserved.reserve(2 * count + 1);
    const Tally by_reserve = since(before_reserve);

    CountingPause pause;
    RunPauseScope scope(&pause);
    const Tally before_paused = tally();
    reserve_with_pauses(paused, 2 * count + 1);
    EXPECT_EQ(since(before_paused), by_reserve);
    EXPECT_EQ(by_reserve, (Tally{static_cast<std::int64_t>(count), static_cast<std::int64_t>(count)}));
    EXPECT_EQ(paused, reserved);
    EXPECT_EQ(paused.capacity(), reserved.capacity());
    EXPECT_EQ(pause.count, 3);  // between four stretches
    EXPECT_EQ(Counted::living.size(), 2 * count);
  }
  EXPECT_EQ(Counted::faults, 0);
  EXPECT_TRUE(Counted::living.empty());
}

// Items that a copy moves (a memmove, as a reserve moves them).
TEST(PausedGrowth, ABigMoveOfPlainItemsKeepsEveryItem) {
  std::vector<std::uint64_t> items(2 * kPausedMoveItems + 3);
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = i * 7919;
  const std::vector<std::uint64_t> expected = items;
  CountingPause pause;
  RunPauseScope scope(&pause);
  reserve_with_pauses(items, 3 * expected.size());
  EXPECT_EQ(items, expected);
  EXPECT_EQ(items.capacity(), 3 * expected.size());
  EXPECT_EQ(pause.count, 2);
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
  // Six stretches moved (the old items destroyed on the way).
  EXPECT_EQ(pause.count, 5);
}

TEST(PausedGrowth, ASmallVectorGrowsWithoutPausing) {
  std::vector<std::string> items = numbered(100);
  CountingPause pause;
  RunPauseScope scope(&pause);
  keep_room_with_pauses(items, 1000);
  EXPECT_GE(items.capacity() - items.size(), 1000u);
  EXPECT_EQ(pause.count, 0);
}

// A pause that throws, at the first, a middle or the last of the three
// pauses of a move of four stretches: the items moved so far come back, the
// vector is as it was (items, order, capacity), nothing is destroyed twice,
// and all is freed with the vector. The same for plain items, which are
// copied and so stay where they were.
TEST(PausedGrowth, APauseThatThrowsLeavesTheVectorWhole) {
  const std::size_t count = 3 * kPausedMoveItems + 5;
  const std::vector<std::string> expected = values_of(counted(count));
  for (int after : {1, 2, 3}) {
    SCOPED_TRACE(after);
    Counted::faults = 0;
    {
      std::vector<Counted> items = counted(count);
      const std::size_t capacity = items.capacity();
      {
        StoppingPause pause(after);
        RunPauseScope scope(&pause);
        EXPECT_THROW(reserve_with_pauses(items, 2 * count), Stop);
      }
      EXPECT_EQ(values_of(items), expected);
      EXPECT_EQ(items.capacity(), capacity);
      EXPECT_EQ(Counted::living.size(), count);
      // Still a vector that grows: the next growth goes through.
      reserve_with_pauses(items, 2 * count);
      EXPECT_EQ(values_of(items), expected);
    }
    EXPECT_EQ(Counted::faults, 0);
    EXPECT_TRUE(Counted::living.empty());

    std::vector<int> plain(count);
    for (std::size_t i = 0; i < count; ++i) plain[i] = static_cast<int>(i);
    const std::vector<int> plain_expected = plain;
    const std::size_t plain_capacity = plain.capacity();
    StoppingPause pause(after);
    RunPauseScope scope(&pause);
    EXPECT_THROW(reserve_with_pauses(plain, 2 * count), Stop);
    EXPECT_EQ(plain, plain_expected);
    EXPECT_EQ(plain.capacity(), plain_capacity);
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
