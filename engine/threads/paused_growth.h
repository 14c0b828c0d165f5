// Growing a vector that a long run appends to. A full vector moves what it
// holds to a buffer twice as big in one stretch, and for the big vectors of
// a long run that stretch is long: the tokens of a 64 MB text took 0.7 s to
// move, with no pause point meanwhile, so Ctrl-C went unanswered for as long.
// Here a big move runs in stretches with a pause point between two.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/threads/run_pause.h"

namespace quenvik {

// Items moved between two pause points: about a megabyte of tokens, a
// fraction of a millisecond with the page faults of the new buffer.
inline constexpr std::size_t kPausedMoveItems = 16384;

// Reserves room for `capacity` items. A pause that ends the run (by
// throwing) leaves `items` as it was, or as it is to be, as a failed
// allocation would.
template <typename T>
void reserve_with_pauses(std::vector<T>& items, std::size_t capacity) {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);
  if (capacity <= items.capacity()) return;
  if (items.size() <= kPausedMoveItems) {
    items.reserve(capacity);
    return;
  }
  std::vector<T> bigger;
  bigger.reserve(capacity);
  try {
    // A stretch at a time, each moved as a reserve moves it (one append of
    // a range, not an append per item, which took twice as long).
    for (std::size_t moved = 0; moved < items.size();) {
      if (moved != 0) run_pause_point();
      const std::size_t end = std::min(items.size(), moved + kPausedMoveItems);
      bigger.insert(bigger.end(), std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(moved)),
                    std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
      moved = end;
    }
  } catch (...) {
    for (std::size_t i = 0; i < bigger.size(); ++i) items[i] = std::move(bigger[i]);
    throw;
  }
  items.swap(bigger);
  // The moved-from items go in stretches too: destroying 9.6 million tokens
  // took 0.08 s, twice as long as releasing their buffer.
  while (bigger.size() > kPausedMoveItems) {
    bigger.erase(bigger.end() - kPausedMoveItems, bigger.end());
    run_pause_point();
  }
}

// Items set between two pause points by a fill: a megabyte of table cells.
inline constexpr std::size_t kPausedFillItems = std::size_t{1} << 18;

// Makes `items` `count` copies of `value`: a dense table of a big grammar
// fills hundreds of megabytes.
template <typename T>
void assign_with_pauses(std::vector<T>& items, std::size_t count, const T& value) {
  items.clear();
  items.reserve(count);
  while (items.size() < count) {
    items.insert(items.end(), std::min(count - items.size(), kPausedFillItems), value);
    run_pause_point();
  }
}

// Room for `headroom` more items: doubles the vector, as an append to a full
// one would, when it has less.
template <typename T>
void keep_room_with_pauses(std::vector<T>& items, std::size_t headroom) {
  if (items.capacity() - items.size() >= headroom) [[likely]]
    return;
  reserve_with_pauses(items, std::max(2 * items.capacity(), items.size() + headroom));
}

}  // namespace quenvik
