// A set of 64-bit keys for the engine's hot "seen it already?" questions
// (the Earley recognizer's items, the load-time table check's obligations):
// open addressing with linear probing and a multiply-xorshift hash, without
// a node allocation per key. Clearing resets only the slots that were
// filled, so a set reused per position costs what it stored even after an
// earlier use grew it. The one key it cannot hold is 2^64 - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/common.h"

namespace quenvik {

class KeySet64 {
 public:
  KeySet64() : keys_(kFirstSlots, kEmpty) {}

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
  // The bytes of storage the set holds.
  std::size_t held_bytes() const noexcept { return held_vector_bytes(keys_, used_); }

  // Empties the set; its storage stays.
  void clear() noexcept {
    for (std::uint32_t slot : used_) keys_[slot] = kEmpty;
    used_.clear();
  }

 private:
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
