// Out-of-line parts of the key set and map: growth (doubling, re-placing
// only the filled slots).
#include "engine/base/key_set.h"

namespace quenvik {

void KeySet64::grow() {
  std::vector<std::uint64_t> entries;
  entries.reserve(used_.size());
  for (std::uint32_t slot : used_) entries.push_back(keys_[slot]);
  keys_.assign(keys_.size() * 2, kEmpty);
  used_.clear();
  for (std::uint64_t k : entries) {
    const std::size_t slot = find(k);
    keys_[slot] = k;
    used_.push_back(static_cast<std::uint32_t>(slot));
  }
}

void KeyMap64::grow() {
  std::vector<std::uint64_t> keys(keys_.size() * 2, kEmpty);
  std::vector<std::uint32_t> values(keys.size(), 0);
  keys.swap(keys_);
  values.swap(values_);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] != kEmpty) {
      const std::size_t slot = find_slot(keys[i]);
      keys_[slot] = keys[i];
      values_[slot] = values[i];
    }
}

}  // namespace quenvik
