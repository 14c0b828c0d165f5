// Out-of-line pieces of the engine's shared basics.
#include "engine/common.h"

#include <atomic>

namespace quenvik {

std::string describe_input_too_large(std::uint64_t bytes) {
  return "input too large: " + std::to_string(bytes) + " bytes exceeds the u32 position ceiling";
}

std::uint64_t current_thread_id() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  thread_local const std::uint64_t id = [] {
    // A 64-bit counter does not wrap in practice; if it did, 0 is skipped.
    std::uint64_t next = counter.fetch_add(1, std::memory_order_relaxed);
    while (next == 0) next = counter.fetch_add(1, std::memory_order_relaxed);
    return next;
  }();
  return id;
}

}  // namespace quenvik
