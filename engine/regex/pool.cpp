// Thread ids for the scratch pools: a process-wide counter, read once per
// thread. A 64-bit counter cannot wrap in practice; if it ever did, id 0
// would be mistaken for "no owner", so that is refused.
#include "engine/regex/pool.h"

namespace quenvik::regex {

namespace {

std::uint64_t allocate_thread_id() {
  static std::atomic<std::uint64_t> counter{1};
  std::uint64_t id = counter.fetch_add(1, std::memory_order_relaxed);
  if (id == 0) throw InternalError("regex: thread ID allocation space exhausted");
  return id;
}

}  // namespace

std::uint64_t current_thread_id() {
  thread_local std::uint64_t id = allocate_thread_id();
  return id;
}

}  // namespace quenvik::regex
