// Heap accounting for the benchmarks that report peak heap memory: the global
// operator new and delete are replaced, and while `heap::counting` is on they
// keep the bytes allocated minus the bytes freed since heap::start() (a block
// allocated before and freed during the count makes it go down) and the most
// seen. Replacement functions must be defined once per program: include this
// header from exactly one file of a benchmark executable.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace heap {
std::atomic<bool> counting{false};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};
void note_alloc(void* p) {
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = live.fetch_add(n) + n;
  std::int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
void start() {
  live = 0;
  peak = 0;
  counting = true;
}
}  // namespace heap

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (heap::counting.load(std::memory_order_relaxed)) heap::note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (heap::counting.load(std::memory_order_relaxed))
    heap::live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
