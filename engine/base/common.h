// Shared basics of the engine: the one exception type for broken invariants,
// the position type and its limits, saturating arithmetic, thread identities. Expected failures travel as values
// (std::expected); InternalError is only for states that cannot occur, and the
// Python layer turns it into an exception instead of letting it escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quenvik {

// Thrown when an invariant breaks (an index outside a table, an empty stack).
// Its message is shown as it stands. Each one made is counted on its thread,
// so that a lock left by an unwinding holder can tell a broken invariant
// (the guarded state is unknown: poisoned) from running out of memory (an
// ordinary failure that leaves the lock usable).
class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& what);
};

// How many InternalErrors this thread has made so far.
std::uint64_t internal_errors_on_thread() noexcept;

// True in the destructor of a guard taken when `exceptions_at_entry` (the
// std::uncaught_exceptions() of then) and `internal_errors_at_entry` (the
// internal_errors_on_thread() of then) held, when the guard is left by an
// unwinding that an internal error began.
bool unwinding_internal_error(int exceptions_at_entry, std::uint64_t internal_errors_at_entry) noexcept;

// Positions are unsigned 32-bit; lines and columns count from 1, offsets and
// columns count characters.
using Pos = std::uint32_t;
inline constexpr Pos kAbsentPos = 0xFFFFFFFFu;
// Texts of this many bytes or more cannot be positioned in 32 bits.
inline constexpr std::uint64_t kInputCeiling = 0xFFFFFFFEu;

// "input too large: {} bytes exceeds the u32 position ceiling"
std::string describe_input_too_large(std::uint64_t bytes);

// Unsigned 64-bit sums and products that stop at the largest value instead of
// wrapping around: widths and repetition counts take it to mean unbounded,
// and an indentation level that reaches it stays there.
inline constexpr std::uint64_t kSaturated = ~std::uint64_t{0};
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kSaturated - b ? kSaturated : a + b;
}
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

// The bytes of storage that the vectors `v` hold, used or not: what keeping
// them costs.
template <typename... V>
std::size_t held_vector_bytes(const V&... v) noexcept {
  return (std::size_t{0} + ... + (v.capacity() * sizeof(typename V::value_type)));
}

// The calling thread's identity, for per-thread records (scratch pools,
// parked exceptions) and lock owners: numbered from 1 on first use by a
// process-wide counter, so that a number is never reused while the process
// lives (the runtime's own thread ids can be, and a record left by a dead
// thread must never be found by a new one). Never 0, which means "no thread".
std::uint64_t current_thread_id() noexcept;

}  // namespace quenvik
