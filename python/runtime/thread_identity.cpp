// Numbering threads on first use.
#include "python/runtime/thread_identity.h"

#include <atomic>

namespace quenvik::py {

std::uint64_t current_thread_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace quenvik::py
