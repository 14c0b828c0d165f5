// Earley items and the per-position item sets of the recognizer. An item is a
// rule with a dot and the position where the rule began, plus the forest node
// of what it has matched so far; its identity is (rule, dot, start), never the
// node. An item set records which items a position already holds.
//
// An item's identity is packed into one 64-bit key, start << 32 | item index
// (the grammar's dense number for a (rule, dot) pair, below 2^32 by
// construction, so never the key 2^64 - 1 that the set cannot hold), so
// every item fits and no second, general set is needed.
// The set is the engine's key set (key_set.h): clearing it per position
// costs what the position stored.
#pragma once

#include <cstdint>

#include "engine/base/key_set.h"
#include "engine/earley/forest.h"

namespace quenvik {

struct EarleyItem {
  std::uint32_t node = kNoNode;  // forest node id; none until the dot moves
  std::uint32_t rule = 0;
  std::uint32_t dot = 0;
  std::uint32_t start = 0;
  friend bool operator==(const EarleyItem&, const EarleyItem&) = default;
};

// The item sets of the recognizer; a key is item_key(start, item index).
using ItemKeySet = KeySet64;

inline std::uint64_t item_key(std::uint32_t start, std::uint32_t item_index) noexcept {
  return std::uint64_t{start} << 32 | item_index;
}

}  // namespace quenvik
