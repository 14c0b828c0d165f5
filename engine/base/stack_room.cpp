// Reading the thread's stack bounds (see stack_room.h).
#include "engine/base/stack_room.h"

#include <pthread.h>

namespace quenvik::stack_room_detail {
namespace {

// This thread's stack as read, which the slow path alone reads to tell a
// frame on another stack; both 0 when it could not be read.
constinit thread_local std::uintptr_t stack_low = 0;
constinit thread_local std::uintptr_t stack_top = 0;

// This thread's stack as [low, top); false when it cannot be read.
bool read_stack(std::uintptr_t& low, std::uintptr_t& top) noexcept {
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
}

}  // namespace

bool has_room_slowly(std::uintptr_t here, std::size_t bytes) noexcept {
  if (stack_floor == UINTPTR_MAX) {
    if (read_stack(stack_low, stack_top)) {
      stack_floor = stack_low + kStackReserve * kStackRoomScale;
    } else {
      stack_low = stack_top = 0;
      stack_floor = (here > kUnreadStackRoom ? here - kUnreadStackRoom : 0) + kStackReserve * kStackRoomScale;
    }
  }
  if (stack_top != 0 && (here < stack_low || here >= stack_top)) return true;
  return here >= bytes && here - bytes >= stack_floor;
}

}  // namespace quenvik::stack_room_detail
