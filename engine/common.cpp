// Out-of-line pieces of the engine's shared basics.
#include "engine/common.h"

#include <exception>

namespace quenvik {
namespace {

// Kept per thread, so that an error raised on another thread never disturbs a before-and-after
// comparison made on this one.
constinit thread_local std::uint64_t internal_errors = 0;

}  // namespace

InternalError::InternalError(const std::string& what) : std::runtime_error(what) { ++internal_errors; }

std::uint64_t internal_errors_on_thread() noexcept { return internal_errors; }

// Both tests are needed: a moved count alone may come from an InternalError already caught, and a
// new exception in flight alone may be of another type.
bool unwinding_internal_error(int exceptions_at_entry, std::uint64_t internal_errors_at_entry) noexcept {
  return std::uncaught_exceptions() > exceptions_at_entry && internal_errors != internal_errors_at_entry;
}

std::string describe_input_too_large(std::uint64_t bytes) {
  return "input too large: " + std::to_string(bytes) + " bytes exceeds the u32 position ceiling";
}

}  // namespace quenvik
