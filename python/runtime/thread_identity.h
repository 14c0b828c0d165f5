// Identities of OS threads for per-thread records (parked exceptions) and lock
// owners. A thread gets its number on first use from a process-wide counter,
// so numbers are never reused while the process lives: the runtime's own
// thread ids can be, and a record left by a dead thread must never be found
// by a new one.
#pragma once

#include <cstdint>

namespace quenvik::py {

// Never 0 (0 means "no thread").
std::uint64_t current_thread_id() noexcept;

}  // namespace quenvik::py
