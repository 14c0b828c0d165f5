// Keeping an Earley parse's storage from parse to parse (see scratch.h).
#include "engine/earley/scratch.h"

#include <algorithm>

namespace quenvik {

// Lends a run its working storage and decides afterwards whether to keep it. A hold takes a record
// from the pool and has its storage made at once; a run that succeeds must call settle, or the
// hold's destructor drops that storage.
std::size_t EarleyStorage::held_bytes() const noexcept {
  return recognizer.held_bytes() + dynamic.held_bytes() + prioritizer.held_bytes() + extractor.held_bytes();
}

EarleyStorage& EarleyScratch::storage() {
  if (!storage_) storage_ = std::make_unique<EarleyStorage>();
  return *storage_;
}

void EarleyScratch::settle(std::uint64_t need) noexcept {
  recent_[next_] = need;
  next_ = (next_ + 1) % recent_.size();
  filled_ = std::max(filled_, need);
  const std::uint64_t recent = *std::max_element(recent_.begin(), recent_.end());
  // After needs of 100, 10, 10, 10 and 10, the 100 has left `recent_` but not `filled_`: 100 / 2 >
  // 10, so the storage goes.
  if (filled_ / kScratchShrink > recent || held_bytes() > kScratchKeptBytes) drop();
}

std::unique_ptr<EarleyScratchPool> new_earley_scratch_pool() {
  return std::make_unique<EarleyScratchPool>([] { return std::make_unique<EarleyScratch>(); });
}

EarleyScratchHold::EarleyScratchHold(EarleyScratchPool* pool) {
  if (pool == nullptr) return;
  guard_.emplace(pool->get());
  // Not to be used after settle, which may free the storage.
  storage_ = &(*guard_)->storage();
}

void EarleyScratchHold::settle(std::uint64_t need) noexcept {
  if (!guard_) return;
  (*guard_)->settle(need);
  settled_ = true;
}

}  // namespace quenvik
