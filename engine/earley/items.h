// Earley items and the per-position item sets of the recognizer. An item is a
// rule with a dot and the position where the rule began, plus the forest node
// of what it has matched so far; its identity is (rule, dot, start), never the
// node. An item set records which items a position already holds.
//
// An item's identity is packed into one 64-bit key, start << 32 | item index
// (the grammar's dense number for a (rule, dot) pair, below 2^32 by
// construction), so every item fits and no second, general set is needed.
// The table is open addressing with linear probing and a multiply-xorshift
// hash; clearing resets only the slots that were filled, so a position costs
// what it stored even after an earlier position grew the table.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "engine/earley/forest.h"

namespace quenvik {

struct EarleyItem {
  std::uint32_t node = kNoNode;  // forest node id; none until the dot moves
  std::uint32_t rule = 0;
  std::uint32_t dot = 0;
  std::uint32_t start = 0;
  friend bool operator==(const EarleyItem&, const EarleyItem&) = default;
};

class ItemKeySet {
 public:
  ItemKeySet() : keys_(kFirstSlots, kEmpty) {}

  static std::uint64_t key(std::uint32_t start, std::uint32_t item_index) noexcept {
    return std::uint64_t{start} << 32 | item_index;
  }

  // Inserts the key; false when it was there already.
  bool insert(std::uint64_t key) {
    std::size_t slot = find(key);
    if (keys_[slot] == key) return false;
    if ((used_.size() + 1) * 2 > keys_.size()) {
      grow();
      slot = find(key);
    }
    keys_[slot] = key;
    used_.push_back(static_cast<std::uint32_t>(slot));
    return true;
  }

  std::size_t size() const noexcept { return used_.size(); }

  // Empties the set; its storage stays.
  void clear() noexcept {
    for (std::uint32_t slot : used_) keys_[slot] = kEmpty;
    used_.clear();
  }

 private:
  // No item has this key: its item index would be 2^32 - 1.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::size_t kFirstSlots = 64;

  static std::uint64_t hash(std::uint64_t key) noexcept {
    std::uint64_t h = key ^ (key >> 33);
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
  }
  // The key's slot, or the empty slot where it would go.
  std::size_t find(std::uint64_t key) const noexcept {
    const std::size_t mask = keys_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash(key)) & mask;
    while (keys_[slot] != key && keys_[slot] != kEmpty) slot = (slot + 1) & mask;
    return slot;
  }
  void grow();

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> used_;  // filled slots
};

}  // namespace quenvik
