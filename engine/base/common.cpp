// Out-of-line pieces of the engine's shared basics.
#include "engine/base/common.h"

#include <atomic>
#include <exception>

namespace quenvik {
namespace {

constinit thread_local std::uint64_t internal_errors = 0;

}  // namespace

InternalError::InternalError(const std::string& what) : std::runtime_error(what) { ++internal_errors; }

std::uint64_t internal_errors_on_thread() noexcept { return internal_errors; }

bool unwinding_internal_error(int exceptions_at_entry, std::uint64_t internal_errors_at_entry) noexcept {
  // The thread's own counter first: the exception count is a call into the
  // C++ runtime, and guards ask this on every release.
  return internal_errors != internal_errors_at_entry && std::uncaught_exceptions() > exceptions_at_entry;
}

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
