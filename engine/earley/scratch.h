// What an Earley parse works in and does not hand over: the recognizer's
// columns, sets and forest, the dynamic input's tables, the priority pass's
// stack and the extraction's frames and memo. A parser keeps it from parse to
// parse, one record per thread that parses with it (the engine's scratch
// pool, regex/pool.h), so that a repeated parse works in pages it has
// already. Given back to the allocator, they went back to the system
// whenever the allocator's thresholds and where its heap's top stood said
// so: a repeated parse of an ambiguous sum of 100 terms faulted 1,500 to
// 2,000 pages in again under `MALLOC_MMAP_THRESHOLD_=131072`, 40 to 1,500
// without it, depending on what the process had done before.
//
// What a record keeps is what its recent parses needed: after a parse, a
// record whose storage a parse at least kScratchShrink times bigger than
// every one of the last kScratchRecentRuns made is given back whole, and so
// is one that holds more than kScratchKeptBytes, so one big parse does not
// pin its memory for the parser's life. A run that ends with an exception (a
// pause that throws, a failed allocation) gives its record's storage back
// too: it may have left it half updated, and a run begins from the storage
// it finds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/earley/dynamic_scan.h"
#include "engine/earley/extract.h"
#include "engine/earley/prioritizer.h"
#include "engine/earley/recognizer.h"
#include "engine/regex/pool.h"

namespace quenvik {

// The parses whose needs a record keeps room for, and the ratio past which a
// record's storage is more than they needed.
inline constexpr std::size_t kScratchRecentRuns = 4;
inline constexpr std::uint64_t kScratchShrink = 2;
// The most a record keeps after a parse: an ambiguous sum of 150 terms works
// in 18 MiB with the dynamic lexer, 12 MiB over the basic lexer's tokens.
inline constexpr std::size_t kScratchKeptBytes = std::size_t{64} << 20;

struct EarleyStorage {
  RecognizerScratch recognizer;
  DynamicScanTables dynamic;
  PrioritizerScratch prioritizer;
  ExtractorScratch extractor;

  // The bytes of storage held.
  std::size_t held_bytes() const noexcept;
};

class EarleyScratch {
 public:
  // The storage for a run, made when the record has none.
  EarleyStorage& storage();
  // After a run that ended without an exception, whose forest took `need`
  // bytes: the storage is given back when the policy above says so.
  void settle(std::uint64_t need) noexcept;
  // Gives the storage back to the allocator.
  void drop() noexcept {
    storage_.reset();
    filled_ = 0;
  }
  // The bytes of storage held between runs.
  std::size_t held_bytes() const noexcept { return storage_ ? storage_->held_bytes() : 0; }

 private:
  std::unique_ptr<EarleyStorage> storage_;
  std::array<std::uint64_t, kScratchRecentRuns> recent_{};
  std::size_t next_ = 0;
  // The largest need of a parse since the storage was made.
  std::uint64_t filled_ = 0;
};

using EarleyScratchPool = regex::Pool<EarleyScratch>;

std::unique_ptr<EarleyScratchPool> new_earley_scratch_pool();

// One run's hold on a record of `pool`, or on nothing without a pool. Not
// settled when it ends (the run ended with an exception), the record's
// storage is given back.
class EarleyScratchHold {
 public:
  explicit EarleyScratchHold(EarleyScratchPool* pool);
  EarleyScratchHold(const EarleyScratchHold&) = delete;
  EarleyScratchHold& operator=(const EarleyScratchHold&) = delete;
  ~EarleyScratchHold() {
    if (guard_ && !settled_) (*guard_)->drop();
  }

  // The storage for the run, or null without a pool.
  EarleyStorage* storage() const noexcept { return storage_; }
  // The run ended without an exception; its forest took `need` bytes.
  void settle(std::uint64_t need) noexcept;

 private:
  std::optional<EarleyScratchPool::Guard> guard_;
  EarleyStorage* storage_ = nullptr;
  bool settled_ = false;
};

}  // namespace quenvik
