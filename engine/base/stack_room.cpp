// Reading the thread's stack bounds (see stack_room.h).
#include "engine/base/stack_room.h"

#include <pthread.h>

namespace quenvik::stack_room_detail {
namespace {

// The top of this thread's stack as read, which the slow path alone reads
// to tell a frame on another stack; 0 when it could not be read.
constinit thread_local std::uintptr_t stack_top = 0;

// This thread's stack as [low, top); false when it cannot be read (outside
// the GNU C library, whose pthread_getattr_np reads the main thread's too).
bool read_stack(std::uintptr_t& low, std::uintptr_t& top) noexcept {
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

}  // namespace

bool has_room_slowly(std::uintptr_t here, std::size_t bytes) noexcept {
  constexpr std::size_t kKept = kStackReserve * kStackRoomScale;
  if (stack_floor == UINTPTR_MAX) {
    std::uintptr_t low = 0;
    if (!read_stack(low, stack_top)) low = here > kUnreadStackRoom ? here - kUnreadStackRoom : 0;
    stack_floor = low + kKept;
  }
  if (stack_top != 0 && (here < stack_floor - kKept || here >= stack_top)) return true;
  return here >= bytes && here - bytes >= stack_floor;
}

void throw_stack_exhausted(const char* what) { throw StackExhausted(what); }

}  // namespace quenvik::stack_room_detail
