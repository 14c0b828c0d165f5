// Growing a vector that a long run appends to. A full vector moves what it
// holds to a buffer twice as big in one stretch, and for the big vectors of
// a long run that stretch is long: the tokens of a 64 MB text took 0.7 s to
// move, with no pause point meanwhile, so Ctrl-C went unanswered for as long.
// Here a big move runs in stretches with a pause point between two, and
// costs what the reserve costs.
//
// How a reserve moves (libstdc++): it relocates each item, a move into the
// new buffer and the destruction of the old item in one step, which for
// most items folds into a plain copy (the move's reset of the source is dead
// once the source is destroyed), or a memmove for trivial items; then it
// frees the old buffer. A move in stretches cannot hand a vector raw storage
// filled by hand (std::vector adopts no buffer), so the new buffer is a
// vector of its own, filled by its own range insert, one stretch per
// insert. The insert reads each item through Relocating below, which moves
// the item out and destroys the old one in the same step: the reserve's
// relocation, as cheap (a reserve and a paused move of 4 million tree values
// both take 32.0 M instructions; moving in one pass and destroying in a
// second took 64.0 M). The old vector then holds destroyed items only, and
// its destructor would destroy them again: its buffer goes back to the
// allocator by hand, as the vector would give it back (allocated for
// capacity() items, as libstdc++ allocates it), and the vector object itself
// is left in storage of its own, never destroyed. It owns nothing else, so
// nothing leaks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/threads/run_pause.h"

namespace quenvik {

// Items moved between two pause points: about a megabyte of tokens, a
// fraction of a millisecond with the page faults of the new buffer.
inline constexpr std::size_t kPausedMoveItems = 16384;

namespace paused_growth_detail {

// One item to relocate, as an iterator reads it: turned into the item that
// the vector makes in its buffer, it moves the old item out and destroys it.
// The conversion's result becomes that new item itself (the vector makes
// its item of it directly, with no move of a temporary between), so an item
// is made once and destroyed once, as by a reserve.
template <typename T>
class Relocation {
 public:
  explicit Relocation(T* from) noexcept : from_(from) {}
  operator T() const noexcept {
    T item(std::move(*from_));
    std::destroy_at(from_);
    return item;
  }

 private:
  T* from_;
};

// An iterator over items to relocate, for a range insert: libstdc++'s
// insert counts a forward range by its increments and then reads each item
// once, in order, as it makes the new one.
template <typename T>
class Relocating {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using reference = Relocation<T>;

  Relocating() = default;
  explicit Relocating(T* at) noexcept : at_(at) {}
  Relocation<T> operator*() const noexcept { return Relocation<T>(at_); }
  Relocating& operator++() noexcept {
    ++at_;
    return *this;
  }
  Relocating operator++(int) noexcept {
    Relocating before = *this;
    ++at_;
    return before;
  }
  bool operator==(const Relocating&) const = default;

 private:
  T* at_ = nullptr;
};

// Gives back the buffer of a vector whose items were all destroyed already,
// without destroying them again.
template <typename T>
void free_relocated_buffer(std::vector<T>&& relocated) noexcept {
  alignas(std::vector<T>) std::byte storage[sizeof(std::vector<T>)];
  auto* left = ::new (static_cast<void*>(storage)) std::vector<T>(std::move(relocated));
  std::allocator<T> allocator;
  allocator.deallocate(left->data(), left->capacity());
}

}  // namespace paused_growth_detail

// Reserves room for `capacity` items. A pause that ends the run (by
// throwing) leaves `items` as it was, as a failed allocation would: the
// items moved so far are moved back.
template <typename T>
void reserve_with_pauses(std::vector<T>& items, std::size_t capacity) {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>);
  if (capacity <= items.capacity()) return;
  if (items.size() <= kPausedMoveItems) {
    items.reserve(capacity);
    return;
  }
  std::vector<T> bigger;
  bigger.reserve(capacity);
  T* const old = items.data();
  const std::size_t count = items.size();
  if constexpr (std::is_trivially_copyable_v<T>) {
    // A copy is the relocation (a memmove), and the old items need no
    // destruction: the old buffer goes with the old vector.
    for (std::size_t moved = 0; moved < count;) {
      if (moved != 0) run_pause_point();
      const std::size_t end = std::min(count, moved + kPausedMoveItems);
      bigger.insert(bigger.end(), old + moved, old + end);
      moved = end;
    }
    items.swap(bigger);
  } else {
    using paused_growth_detail::Relocating;
    try {
      for (std::size_t moved = 0; moved < count;) {
        if (moved != 0) run_pause_point();
        const std::size_t end = std::min(count, moved + kPausedMoveItems);
        bigger.insert(bigger.end(), Relocating<T>(old + moved), Relocating<T>(old + end));
        moved = end;
      }
    } catch (...) {
      // The first bigger.size() old items were destroyed: made again from
      // their moves, and `bigger` destroys the moved-from ones.
      for (std::size_t i = 0; i < bigger.size(); ++i) std::construct_at(old + i, std::move(bigger[i]));
      throw;
    }
    items.swap(bigger);
    paused_growth_detail::free_relocated_buffer(std::move(bigger));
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
