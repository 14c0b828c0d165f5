// A set of 64-bit keys for the engine's hot "seen it already?" questions
// (the Earley recognizer's items, the load-time table check's obligations),
// and a map of such keys to 32-bit numbers (the search of a table's runs
// numbers its frames by them): open addressing with linear probing and a
// multiply-xorshift hash, without a node allocation per key. Clearing a set
// resets only the slots that were filled, so a set reused per position
// costs what it stored even after an earlier use grew it. The one key
// neither can hold is 2^64 - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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

// Keys to numbers; entries are never removed.
class KeyMap64 {
 public:
  KeyMap64() : keys_(kFirstSlots, kEmpty), values_(kFirstSlots, 0) {}

  // The key's number, and whether it is new: a new key gets `value`.
  std::pair<std::uint32_t, bool> try_emplace(std::uint64_t key, std::uint32_t value) {
    std::size_t slot = find_slot(key);
    if (keys_[slot] == key) return {values_[slot], false};
    if ((size_ + 1) * 2 > keys_.size()) {
      grow();
      slot = find_slot(key);
    }
    keys_[slot] = key;
    values_[slot] = value;
    ++size_;
    return {value, true};
  }

  // The key's number, or nullptr.
  const std::uint32_t* find(std::uint64_t key) const noexcept {
    const std::size_t slot = find_slot(key);
    return keys_[slot] == key ? &values_[slot] : nullptr;
  }

  std::size_t size() const noexcept { return size_; }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::size_t kFirstSlots = 64;

  // Keys made of several numbers (high and low halves) need both halves
  // mixed into the low bits that pick the slot: a full 64-bit finalizer.
  static std::uint64_t hash(std::uint64_t key) noexcept {
    std::uint64_t h = key ^ (key >> 33);
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
  }
  std::size_t find_slot(std::uint64_t key) const noexcept {
    const std::size_t mask = keys_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash(key)) & mask;
    while (keys_[slot] != key && keys_[slot] != kEmpty) slot = (slot + 1) & mask;
    return slot;
  }
  void grow();

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t size_ = 0;
};

}  // namespace quenvik
