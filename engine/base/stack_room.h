// The room left on this thread's stack, for the native recursions that code
// of the host can start again (a host callback that builds or parses, an
// import that imports): each level asks for the room that one more level
// takes, measured, and refuses when the stack has less. A count of levels
// cannot do that alone: a thread's stack may be anything from 32 KiB (the
// least CPython lets a thread have) to unlimited, and a level's frames
// differ by road.
//
// The bounds are read once per thread (pthread_getattr_np, which on the main
// thread reads the stack's mapping and the stack limit: under `ulimit -s
// unlimited` the stack reaches down to the mapping below it) on a stack of
// their own, which the process maps once, so that the first check, at
// whatever depth it comes, takes almost none of the caller's and costs what
// a reading in place costs (stack_room.cpp), and the floor kept in a
// thread-local, so a check is one thread-local read and a compare.
// Where the C library cannot read the process's initial stack (no /proc,
// whose map of the process it reads there: a chroot, a sandbox), its bounds
// are taken as the kernel sets them: the top of the stack's mapping, found
// above the C library's mark of the stack's start, and the stack limit
// below it (stack_room.cpp). Where it cannot read another stack (its
// allocation failing for want of memory, or the system refusing it the
// thread's CPU affinity, which it asks for too: a sandbox that answers
// EPERM), the bounds are read from the kernel's map of the process
// (/proc/self/maps): the mapping that holds the caller's frame, as the
// kernel bounds it, where it also holds the thread's own descriptor. Each
// reading that fails is tried once more at once, and where every one fails
// again the check refuses with the thread left unread (stack_bounds_unread),
// saying what each reading met (StackReadingFailure), and the next check
// reads again. So does a check on the initial stack where the process
// lowered its stack limit below the stack already in use: the kernel grows
// that stack no further. No room is taken that was not read. A C library
// without pthread_getattr_np cannot read a thread's bounds at all: there
// the stack is taken to end kUnreadStackRoom below the first check. A frame
// on a stack that is not the thread's own (a coroutine library's) is not
// checked: that stack's bounds are its owner's.
//
// A refusal inside the engine (an import level) throws StackExhausted, as a
// failed allocation throws std::bad_alloc: it can come at any depth of a
// recursion whose functions give their failures as messages, and the host
// raises it as its own recursion error. Where the bounds could not be read,
// it throws StackUnread, which carries what the readings met, and the host
// raises the error that fits it: for want of memory where a reading failed
// for it, for a stack that cannot grow where the stack limit is below the
// stack in use, else for the system's refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace quenvik {

// Kept free below every level's room, for the refusal itself: the host's
// error made and raised, or StackExhausted thrown and unwound.
inline constexpr std::size_t kStackReserve = 4 * 1024;
// A sanitizer build's frames carry red zones, and its checks take frames of
// their own: the figures, measured without them, count four times there.
#if defined(QV_SANITIZE)
inline constexpr std::size_t kStackRoomScale = 4;
#else
inline constexpr std::size_t kStackRoomScale = 1;
#endif
// The room taken where the C library cannot read a thread's stack bounds.
inline constexpr std::size_t kUnreadStackRoom = 1024 * 1024;
// The room of the process's initial stack under an unlimited stack limit,
// where the C library cannot read it: far more than any recursion of the
// package takes (a build at every limit, under 1 MiB). An unlimited limit
// at the process's start has the kernel lay the other mappings out far
// below the stack (on x86-64, below a sixth of the address space, tens of
// TiB away; the program's own break heap as far), so that much is free.
inline constexpr std::size_t kUnlimitedInitialStackRoom = std::size_t{1} << 30;

// What the readings of a thread's bounds met where none could read them:
// the C library's error (an errno value), the error of the reading of the
// kernel's map (an errno value, kNotTheThreadsStack where the mapping that
// holds the frame is not the thread's own stack, 0 where the frame lies on
// the initial stack and the map was not read), and whether the frame lies
// on the process's initial stack past its stack limit.
struct StackReadingFailure {
  int library = 0;
  int map = 0;
  bool past_limit = false;
};
inline constexpr int kNotTheThreadsStack = -1;

namespace stack_room_detail {

// The lowest address a check lets the stack reach (the stack's low end plus
// kStackReserve); UINTPTR_MAX while this thread's bounds are unread.
inline constinit thread_local std::uintptr_t stack_floor = UINTPTR_MAX;

// The answer when the quick compare fails: reads the bounds on the thread's
// first check (false, the thread left unread, where the reading fails), and
// tells a stack without room from a frame on another stack.
[[gnu::cold, gnu::noinline]] bool has_room_slowly(std::uintptr_t here, std::size_t bytes) noexcept;

}  // namespace stack_room_detail

// Whether this thread's stack has `bytes` free below the caller's frame;
// false also where its bounds could not be read (stack_bounds_unread).
[[gnu::always_inline]] inline bool stack_has_room(std::size_t bytes) noexcept {
  char here_mark;
  const auto here = reinterpret_cast<std::uintptr_t>(&here_mark);
  if (here - bytes * kStackRoomScale >= stack_room_detail::stack_floor) [[likely]]
    return true;
  return stack_room_detail::has_room_slowly(here, bytes * kStackRoomScale);
}

namespace stack_room_detail {

// The quick compare of stack_has_room alone, for a caller that takes the
// slow answer in a frame of its own: false also where only the slow answer
// can tell (the thread's first check, a frame on another stack).
[[gnu::always_inline]] inline bool has_room_quickly(std::size_t bytes) noexcept {
  char here_mark;
  const auto here = reinterpret_cast<std::uintptr_t>(&here_mark);
  return here - bytes * kStackRoomScale >= stack_floor;
}

}  // namespace stack_room_detail

// An engine recursion that met a stack without room for its next level.
// Its text says what the caller was doing ("pattern nested too deeply for
// this thread's stack"); the host adds how to give the thread more room.
class StackExhausted : public std::runtime_error {
 public:
  explicit StackExhausted(const std::string& what) : std::runtime_error(what) {}
};

// The room that one level of a walk of the engine asks for below the
// frame that checks it: the walk's own frames down to its next check, the
// leaf work a level does without checking (a class's code points from the
// Unicode tables, a string's growth), and the unwinding of StackExhausted.
inline constexpr std::size_t kWalkLevelRoom = 8 * 1024;

// Whether this thread's stack bounds are unread: after a check that found
// no room, that it refused because no reading could read them
// (stack_reading_failure says why), and the next check reads again.
[[gnu::always_inline]] inline bool stack_bounds_unread() noexcept {
  return stack_room_detail::stack_floor == UINTPTR_MAX;
}

// What the last readings of this thread's bounds met, where they failed.
StackReadingFailure stack_reading_failure() noexcept;

// Whether a reading failed for want of memory (ENOMEM).
bool for_want_of_memory(const StackReadingFailure& failure) noexcept;

// The words of a refusal for an unread stack, the cause of each failed
// reading named ("the system is short of memory" only for ENOMEM), without
// advice; made without allocating.
struct StackUnreadWords {
  char text[256];
};
StackUnreadWords stack_unread_words(const StackReadingFailure& failure) noexcept;

// A check that refused because the thread's stack bounds could not be read
// (stack_bounds_unread), with what the readings met.
class StackUnread : public std::exception {
 public:
  StackUnread() noexcept : failure_(stack_reading_failure()) {}
  const StackReadingFailure& failure() const noexcept { return failure_; }
  const char* what() const noexcept override { return "the bounds of this thread's stack could not be read"; }

 private:
  StackReadingFailure failure_;
};

namespace stack_room_detail {
[[noreturn, gnu::cold, gnu::noinline]] void throw_stack_exhausted(const char* what);
}  // namespace stack_room_detail

// Throws for a check that found no room: StackExhausted(what), or
// StackUnread where the bounds could not be read.
[[noreturn, gnu::cold, gnu::noinline]] void throw_no_stack_room(const std::string& what);

// The check at each level of a recursive walk: throws StackExhausted(what)
// when this thread's stack has less than `bytes` free below the caller
// (StackUnread where its bounds could not be read).
[[gnu::always_inline]] inline void require_stack_room(const char* what, std::size_t bytes = kWalkLevelRoom) {
  if (!stack_has_room(bytes)) [[unlikely]]
    stack_room_detail::throw_stack_exhausted(what);
}

// Whether this thread runs on the process's initial stack, which the stack
// limit (`ulimit -s`) sizes, rather than on one that its maker sized (a
// thread's, which a child forked from that thread runs on too): what a
// refusal advises differs. For a refusal's text only.
bool on_initial_stack() noexcept;

}  // namespace quenvik
