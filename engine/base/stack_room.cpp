// Reading the thread's stack bounds (see stack_room.h).
//
// The reading comes on the thread's first check, at whatever depth that
// check comes: a thread that Python code has filled to its last kilobyte
// may make it there. pthread_getattr_np allocates, and on the main thread
// reads the stack's mapping through stdio: in place it writes 2.7 KiB below
// the frame of the check on the main thread and 0.5 KiB on another (x86-64,
// g++ 12 -O2, glibc 2.36). So it runs on a stack of its own, kReadingStack
// bytes mapped for the one reading and unmapped after it, entered with
// swapcontext: the caller's stack gives it only the frames of the switch,
// 0.3 KiB. The reading's stack holds what the reading writes (2.7 KiB on the
// main thread) and a signal handler that runs meanwhile; a guard page below
// it stops an overflow there. The switch keeps the thread's signal mask and
// floating-point state (the context saved is the caller's own, and is
// resumed as it was), and errno is given back as it was. (The C library's
// lazy binding of mmap and the context calls, on a process's first reading
// in a program linked without -z now, takes more; Python loads extension
// modules with every symbol bound.)
//
// A sanitizer build reads in place: AddressSanitizer does not follow a
// switch of stacks. So does a reading that cannot map its stack (no memory
// left): the bounds read in place are the thread's all the same, at the
// cost of the caller's stack that the reading takes.
#include "engine/base/stack_room.h"

#include <pthread.h>

#if defined(__GLIBC__) && !defined(QV_SANITIZE)
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#define QV_STACK_READ_ASIDE 1
#endif

namespace quenvik::stack_room_detail {
namespace {

// The top of this thread's stack as read, which the slow path alone reads
// to tell a frame on another stack; 0 when it could not be read.
constinit thread_local std::uintptr_t stack_top = 0;

// This thread's stack as [low, top); false when it cannot be read (outside
// the GNU C library, whose pthread_getattr_np reads the main thread's too).
[[gnu::noinline]] bool read_stack(std::uintptr_t& low, std::uintptr_t& top) noexcept {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* address = nullptr;
  std::size_t size = 0;
  const bool read = pthread_attr_getstack(&attr, &address, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!read || address == nullptr) return false;
  low = reinterpret_cast<std::uintptr_t>(address);
  top = low + size;
  return true;
#else
  (void)low;
  (void)top;
  return false;
#endif
}

#if defined(QV_STACK_READ_ASIDE)

// The reading's own stack: some twenty times what the reading writes.
constexpr std::size_t kReadingStack = 64 * 1024;

// At the top of the reading's block, above its stack: the two contexts
// (some 2 KiB that the caller's stack does not give) and the outcome.
struct Reading {
  ucontext_t caller;
  ucontext_t reader;
  std::uintptr_t low = 0;
  std::uintptr_t top = 0;
  bool read = false;
};

// The reading under way on this thread, for the reader's context, whose
// entry takes no pointer.
constinit thread_local Reading* current_reading = nullptr;

void read_on_own_stack() noexcept {
  Reading& reading = *current_reading;
  reading.read = read_stack(reading.low, reading.top);
}  // resumes the caller's context (uc_link)

// Runs read_on_own_stack on `reading`'s stack, [stack, reading); false when
// the switch could not be made. (No local lives across getcontext, which
// returns twice.)
[[gnu::noinline]] bool switch_to_reading(Reading& reading, char* stack) noexcept {
  if (getcontext(&reading.reader) != 0) return false;
  reading.reader.uc_stack.ss_sp = stack;
  reading.reader.uc_stack.ss_size = static_cast<std::size_t>(reinterpret_cast<char*>(&reading) - stack);
  reading.reader.uc_link = &reading.caller;
  makecontext(&reading.reader, read_on_own_stack, 0);
  current_reading = &reading;
  const bool switched = swapcontext(&reading.caller, &reading.reader) == 0;
  current_reading = nullptr;
  return switched;
}

// read_stack on a stack of its own, mapped for it and unmapped after it;
// in place when that stack cannot be had.
[[gnu::noinline]] bool read_stack_aside(std::uintptr_t& low, std::uintptr_t& top) noexcept {
  const int caller_errno = errno;
  bool switched = false;
  bool read = false;
  const auto page = static_cast<std::size_t>(getpagesize());
  const std::size_t size = page + (kReadingStack + sizeof(Reading) + page - 1) / page * page;
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (block != MAP_FAILED) {
    char* const base = static_cast<char*>(block);
    const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(base + size) - sizeof(Reading)) & ~std::uintptr_t{63};
    auto* reading = new (reinterpret_cast<void*>(at)) Reading;
    switched = mprotect(base, page, PROT_NONE) == 0 && switch_to_reading(*reading, base + page);
    if (switched && reading->read) {
      low = reading->low;
      top = reading->top;
      read = true;
    }
    munmap(block, size);
  }
  if (!switched) read = read_stack(low, top);
  errno = caller_errno;
  return read;
}

#endif

[[gnu::noinline]] bool read_bounds(std::uintptr_t& low, std::uintptr_t& top) noexcept {
#if defined(QV_STACK_READ_ASIDE)
  return read_stack_aside(low, top);
#else
  return read_stack(low, top);
#endif
}

}  // namespace

bool has_room_slowly(std::uintptr_t here, std::size_t bytes) noexcept {
  constexpr std::size_t kKept = kStackReserve * kStackRoomScale;
  if (stack_floor == UINTPTR_MAX) {
    std::uintptr_t low = 0;
    if (!read_bounds(low, stack_top)) low = here > kUnreadStackRoom ? here - kUnreadStackRoom : 0;
    stack_floor = low + kKept;
  }
  if (stack_top != 0 && (here < stack_floor - kKept || here >= stack_top)) return true;
  return here >= bytes && here - bytes >= stack_floor;
}

void throw_stack_exhausted(const char* what) { throw StackExhausted(what); }

}  // namespace quenvik::stack_room_detail
