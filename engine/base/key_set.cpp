// Out-of-line part of the key set: growth (doubling, re-placing only the
// filled slots).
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

}  // namespace quenvik
