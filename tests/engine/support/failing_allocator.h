// Global allocation functions that a test can make fail, to show that a
// structure stays sound when memory runs out at each allocation in turn.
// They replace the executable's own: include this header in exactly one file
// of a test executable. After fail_after(n), the calling thread's next n
// allocations succeed and every later one throws std::bad_alloc, until
// stop_failing(); other threads are never affected.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace failing_allocator {

// Allocations left before failing; negative: never fail.
inline thread_local long budget = -1;

inline void fail_after(long allocations) { budget = allocations; }
inline void stop_failing() { budget = -1; }

}  // namespace failing_allocator

// The allocation functions below pair malloc with free themselves; the
// compiler, which sees operator delete call free, cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (failing_allocator::budget == 0) throw std::bad_alloc();
  if (failing_allocator::budget > 0) --failing_allocator::budget;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#pragma GCC diagnostic pop
