// Reading the thread's stack bounds (see stack_room.h).
//
// The reading comes on the thread's first check, at whatever depth that
// check comes (and, where it failed, again at a check that meets the floor
// taken meanwhile): a thread that Python code has filled to its last kilobyte
// may make it there. pthread_getattr_np allocates, and on the main thread
// reads the stack's mapping through stdio: in place it writes 2.7 KiB below
// the frame of the check on the main thread and 0.5 KiB on another (x86-64,
// g++ 12 -O2, glibc 2.36). So it runs on a stack of its own, which the
// caller's stack enters with a call: it gives the reading only the frames
// of that call. The reading's stack holds what the reading writes (2.7 KiB
// on the main thread) and a signal handler that runs meanwhile; a guard
// page below it stops an overflow there.
//
// A thread's first check costs what a reading in place cost: no system
// call, mapping or page of its own. The reading's stack is mapped once per
// process, by its first reading, kept for the process's life and taken by
// one reading at a time (a flag taken by exchange, never waited for). A
// reading that finds it taken (another thread's reading, one that a signal
// handler interrupted on this thread, or one under way in another thread
// when the process forked) maps a stack of its own and unmaps it after;
// where none can be mapped (no memory left), it reads in place, at the cost
// of the caller's stack that the reading takes. Every reading below runs
// there, one after the other where the one before failed; where all fail
// (memory short, or no /proc) they are tried once more, and where they fail
// again the thread is left unread and the check refuses, saying what each
// met (has_room_slowly below). The switch is a call with the stack pointer
// moved (quenvik_call_on_stack below, for x86-64 and AArch64): it leaves
// the signal mask and the floating-point state alone, as it touches
// neither. On other processors swapcontext switches, with the system calls
// that it makes to keep the signal mask, where the C library has it;
// without it the reading is in place. errno is given back as it was.
//
// A backtrace taken inside the reading (a breakpoint in pthread_getattr_np)
// reaches the caller's frames through the switch where the unwinder reads
// the call frame information alone, as the C library's backtrace() does, on
// every thread. gdb 13 also refuses to unwind to a frame that lies below
// the one it came from, taking that for a corrupt stack: its backtrace goes
// through the switch where the reading's stack lies below the caller's (on
// the main thread, whose stack lies above every mapping, and on a thread
// whose stack was mapped before the reading's), and elsewhere ends at
// quenvik_call_on_stack with "previous frame inner to this frame (corrupt
// stack?)": on most threads, those made after the process's first reading,
// whose stacks the system maps below its stack. There `frame 3` and
// `x/2gx $rbp` show the caller's frame pointer and return address, which
// quenvik_call_on_stack keeps where its frame pointer points.
//
// The process's initial stack, where the C library cannot read it (it reads
// /proc/self/maps for the top of the stack's mapping, and fails without
// /proc, or when its stdio cannot allocate), is read as the kernel bounds
// it: the stack may grow down to the stack limit (getrlimit) below the top
// of its mapping. That top lies above the C library's mark of the stack
// (__libc_stack_end, the stack pointer at the program's entry) by the
// arguments, the environment, the executable's name and a random pad: a
// low end counted from the mark would let in up to that much more than the
// kernel allows. The kernel copies the executable's name first, at the very
// top (getauxval(AT_EXECFN) points at it, its end and a null pointer's
// eight bytes meeting the page-aligned end of the mapping: so on Linux 6.x,
// x86-64, whatever the path or the environment); the dynamic loader run as
// a command points AT_EXECFN at the program's name among the arguments,
// lower down, so the top is confirmed by the page above it being unmapped
// (mincore), and taken a page higher while it is not: a top too high only
// takes room away. The limit counts as the process has it now: the kernel
// laid the mappings out at the start by the limit of then, below the
// stack's reach under it (and, with addresses randomized, gigabytes
// further); a limit raised since can reach a mapping made meanwhile, which
// only the C library's reading of /proc sees. Under an unlimited limit the
// stack is taken to have kUnlimitedInitialStackRoom. A frame is on that
// stack where it lies within the room below the top and every page from it
// up to the top is mapped (mincore): another thread's stack lies below a
// gap the kernel keeps free. None of it allocates. Where the C library does
// read the initial stack, the kernel's bounds are read beside its reading,
// which they equal, except under a limit lowered below the stack already in
// use (`ulimit -s` lowered at run time): the kernel grows the stack no
// further then, and the C library's sum of the room comes to nothing or
// wraps round to the mapping below, or leaves the frame below its low end,
// where it would pass for a frame on another stack, unchecked (a deep build
// ended in SIGSEGV). There the check refuses, and says why (kPastLimit);
// once the limit is raised again, the next check reads.
//
// Another thread's stack, where the C library cannot read it (its
// allocation failing, or the system refusing it the thread's CPU affinity,
// which it reads too: a sandbox whose filter answers EPERM to
// sched_getaffinity), is read from the kernel's map of the process,
// /proc/self/maps, with open, read and close (no stdio, no allocation),
// kMapChunk bytes at a time into a buffer on the reading's stack, parsed as
// it comes; in place, the readings write some 0.75 KiB below the check's
// frame. The stack is the mapping that holds the check's frame, where it
// also holds the thread's descriptor (pthread_self), which the C library
// lays at the top of the thread's stack, its own or one its maker gave: a
// frame on a coroutine's stack is not taken for the thread's, whose own
// frames would then pass unchecked. The guard page below a thread's stack is
// a mapping of its own, so the mapping's bounds are the C library's (x86-64,
// glibc 2.36, Linux 6.x; checked by the tests). A thread started for one
// parse takes 58 us where it reads the map, 45 us where the C library reads
// (a process of 150 mappings, medians of 7 interleaved runs). A thread made
// without a guard page (pthread_attr_setguardsize(0), which CPython never
// asks for) whose stack adjoins a writable mapping of the same kind below is
// taken together with it: the kernel shows them as one.
//
// A sanitizer build reads in place: AddressSanitizer does not follow a
// switch of stacks.
#include "engine/base/stack_room.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/syscall.h>

#include <bit>
#define QV_READ_MAP 1
#endif

#if defined(QV_HAVE_LIBC_STACK_END) && defined(__linux__)
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#define QV_READ_INITIAL_STACK 1
#endif

#if defined(QV_HAVE_PTHREAD_GETATTR_NP) && !defined(QV_SANITIZE)
#if defined(__x86_64__) || defined(__aarch64__)
#define QV_STACK_SWITCH_CALL 1
#elif defined(QV_HAVE_SWAPCONTEXT)
#define QV_STACK_SWITCH_UCONTEXT 1
#include <ucontext.h>
#endif
#endif

#if defined(QV_STACK_SWITCH_CALL) || defined(QV_STACK_SWITCH_UCONTEXT)
#include <sys/mman.h>

#include <atomic>
#include <new>
#define QV_STACK_READ_ASIDE 1
#endif

#if defined(QV_HAVE_LIBC_STACK_END)
// Where the C library found the process's initial stack at its start: the
// stack whose bounds hold it is that one.
extern "C" void* __libc_stack_end;
#endif

#if defined(QV_STACK_SWITCH_CALL)
// quenvik_call_on_stack(arg, fn, top): calls fn(arg) with the stack pointer
// at `top` (16-byte aligned) and returns with the caller's stack pointer
// back. The frame pointer holds the caller's stack meanwhile, and the call
// frame information says so, for a backtrace (what gdb's shows: above).
#if defined(__x86_64__)
asm(R"(
    .pushsection .text
    .p2align 4
    .globl quenvik_call_on_stack
    .hidden quenvik_call_on_stack
    .type quenvik_call_on_stack, @function
quenvik_call_on_stack:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdx, %rsp
    callq *%rsi
    movq %rbp, %rsp
    .cfi_def_cfa_register %rsp
    popq %rbp
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size quenvik_call_on_stack, .-quenvik_call_on_stack
    .popsection
)");
#elif defined(__aarch64__)
asm(R"(
    .pushsection .text
    .p2align 4
    .globl quenvik_call_on_stack
    .hidden quenvik_call_on_stack
    .type quenvik_call_on_stack, %function
quenvik_call_on_stack:
    .cfi_startproc
    stp x29, x30, [sp, #-16]!
    .cfi_def_cfa_offset 16
    .cfi_offset x29, -16
    .cfi_offset x30, -8
    mov x29, sp
    .cfi_def_cfa_register x29
    mov sp, x2
    blr x1
    mov sp, x29
    .cfi_def_cfa_register sp
    ldp x29, x30, [sp], #16
    .cfi_def_cfa_offset 0
    .cfi_restore x29
    .cfi_restore x30
    ret
    .cfi_endproc
    .size quenvik_call_on_stack, .-quenvik_call_on_stack
    .popsection
)");
#endif
extern "C" [[gnu::visibility("hidden")]] void quenvik_call_on_stack(void* arg, void (*fn)(void*) noexcept,
                                                                    void* top) noexcept;
#endif

namespace quenvik::stack_room_detail {
namespace {

// The top of this thread's stack as read, which the slow path alone reads
// to tell a frame on another stack; 0 until a reading succeeds.
constinit thread_local std::uintptr_t stack_top = 0;

// What the last readings met, where they all failed.
constinit thread_local StackReadingFailure last_failure{};

// The C library's reading of this thread's stack as [low, top): 0, or its
// error (ENOSYS for a C library without pthread_getattr_np, whose reading
// of the main thread's stack the build's check cannot tell from another's).
int read_stack(std::uintptr_t& low, std::uintptr_t& top) noexcept {
#if defined(QV_HAVE_PTHREAD_GETATTR_NP)
  pthread_attr_t attr;
  if (const int error = pthread_getattr_np(pthread_self(), &attr); error != 0) return error;
  void* address = nullptr;
  std::size_t size = 0;
  const int error = pthread_attr_getstack(&attr, &address, &size);
  pthread_attr_destroy(&attr);
  if (error != 0) return error;
  if (address == nullptr) return EINVAL;
  low = reinterpret_cast<std::uintptr_t>(address);
  top = low + size;
  return 0;
#else
  (void)low;
  (void)top;
  return ENOSYS;
#endif
}

#if defined(QV_READ_MAP)

// What a reading of the kernel's map reads at once: little, as the reading
// may run in place, and 4 KiB at once made it no faster (a thread started
// for one parse, 2,000 of them, interleaved).
constexpr std::size_t kMapChunk = 256;

// The mapping of /proc/self/maps that holds the frame `here`, where it also
// holds the thread's descriptor (see the top of this file): 0, or why not
// (an errno value, kNotTheThreadsStack). Each line begins with the
// mapping's bounds, "start-end ", in hexadecimal; the rest is skipped.
int read_map(std::uintptr_t here, std::uintptr_t& low, std::uintptr_t& top) noexcept {
  int map = -1;
  do {
    map = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  } while (map < 0 && errno == EINTR);
  if (map < 0) return errno;
  // The address of the thread's descriptor (pthread_t is one, as an
  // integer or a pointer).
  const auto descriptor = std::bit_cast<std::uintptr_t>(pthread_self());
  char chunk[kMapChunk];
  std::uintptr_t bounds[2] = {0, 0};
  int field = 0;  // 0 the start, 1 the end, 2 the rest of the line
  int error = kNotTheThreadsStack;
  for (bool more = true; more;) {
    const ssize_t got = read(map, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) error = errno;
      break;
    }
    for (ssize_t i = 0; i < got && more; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        bounds[0] = bounds[1] = 0;
        field = 0;
      } else if (field < 2) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit >= 0) {
          bounds[field] = bounds[field] << 4 | static_cast<std::uintptr_t>(digit);
        } else if (++field == 2 && bounds[0] <= here && here < bounds[1]) {
          more = false;
          if (bounds[0] <= descriptor && descriptor < bounds[1]) {
            low = bounds[0];
            top = bounds[1];
            error = 0;
          }
        }
      }
    }
  }
  close(map);
  return error;
}

#endif

#if defined(QV_READ_INITIAL_STACK)

// Whether the page at `page` is mapped.
bool mapped(std::uintptr_t page) noexcept {
  unsigned char resident = 0;
  return mincore(reinterpret_cast<void*>(page), 1, &resident) == 0;
}

// Whether every page of [from's page, to) is mapped, which tells a frame on
// the initial stack from one on another thread's stack below it: the kernel
// keeps a gap below a stack's mapping that no other mapping takes. Read
// down from `to`, so that the answer costs what the stack's mapping holds,
// however far below it `from` lies.
bool mapped_through(std::uintptr_t from, std::uintptr_t to, std::uintptr_t page) noexcept {
  constexpr std::uintptr_t kPagesAtOnce = 256;
  unsigned char resident[kPagesAtOnce];
  const std::uintptr_t bottom = from & ~(page - 1);
  for (std::uintptr_t at = to; at > bottom;) {
    const std::uintptr_t length = std::min(at - bottom, kPagesAtOnce * page);
    at -= length;
    if (mincore(reinterpret_cast<void*>(at), length, resident) != 0) return false;
  }
  return true;
}

enum class InitialStack : std::uint8_t { kRead, kReadUnlimited, kElsewhere, kPastLimit };

// The process's initial stack as [low, top), as the kernel bounds it, where
// the frame `here` lies on it (see the top of this file): kReadUnlimited
// where the limit is unlimited, kElsewhere where the frame does not lie on
// it, kPastLimit where it lies further down than the stack limit lets the
// stack grow. Out of line: its frame (the pages' residency read in 256s) is
// set up only where the C library's reading failed or read this stack.
[[gnu::noinline]] InitialStack read_initial_stack(std::uintptr_t here, std::uintptr_t& low,
                                                  std::uintptr_t& top) noexcept {
  // The arguments and the environment lie between the mark and the top,
  // and the kernel gives them a quarter of the limit at the program's
  // start, at most 6 MiB: a search for the top gives up past that and what
  // lies beside them (their pointers, the auxiliary vector, the pad).
  constexpr std::uintptr_t kStrings = (6 << 20) + (64 << 10);
  const auto page = static_cast<std::uintptr_t>(getpagesize());
  const auto mark = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
  rlimit limit{};
  bool read = mark != 0 && getrlimit(RLIMIT_STACK, &limit) == 0;
  const bool unlimited = read && limit.rlim_cur == RLIM_INFINITY;
  std::uintptr_t room = 0;
  if (read) {
    room = unlimited ? kUnlimitedInitialStackRoom : static_cast<std::uintptr_t>(limit.rlim_cur) & ~(page - 1);
    const auto name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    std::uintptr_t from = mark;
    if (name != nullptr && reinterpret_cast<std::uintptr_t>(name) > mark)
      from = reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + 1 + sizeof(void*) - 1;
    top = (from | (page - 1)) + 1;
    while (read && mapped(top)) {
      top += page;
      read = top - mark <= kStrings;
    }
    read = read && here < top && mapped_through(here, top, page);
  }
  if (!read) return InitialStack::kElsewhere;
  if (top - here > room) return unlimited ? InitialStack::kElsewhere : InitialStack::kPastLimit;
  low = top - room;
  return unlimited ? InitialStack::kReadUnlimited : InitialStack::kRead;
}

#endif

// Every reading, in turn, of the stack of a thread whose check's frame is
// `here`: the C library's; for the initial stack the kernel's bounds where
// the C library cannot read it, or read it under a stack limit; else the
// kernel's map. True where one read [low, top); else `failure` says what
// each met.
bool read_stack_bounds(std::uintptr_t here, std::uintptr_t& low, std::uintptr_t& top,
                       StackReadingFailure& failure) noexcept {
  (void)here;
  failure.library = read_stack(low, top);
  bool read = failure.library == 0;
#if defined(QV_READ_INITIAL_STACK)
  if (!read) {
    const InitialStack initial = read_initial_stack(here, low, top);
    read = initial == InitialStack::kRead || initial == InitialStack::kReadUnlimited;
    failure.past_limit = initial == InitialStack::kPastLimit;
  } else if (top > reinterpret_cast<std::uintptr_t>(__libc_stack_end)) {
    // The C library's reading of the initial stack (a thread's stack lies
    // below its mark). Where the stack is past a limit lowered below it,
    // that reading takes the frame for one on another stack, or its room
    // is none or wraps round to the mapping below: the kernel's bounds,
    // which elsewhere are the C library's, decide under a limit.
    std::uintptr_t kernel_low = 0;
    std::uintptr_t kernel_top = 0;
    const InitialStack initial = read_initial_stack(here, kernel_low, kernel_top);
    if (initial == InitialStack::kRead) {
      low = kernel_low;
      top = kernel_top;
    }
    failure.past_limit = initial == InitialStack::kPastLimit;
    read = !failure.past_limit;
  }
#endif
#if defined(QV_READ_MAP)
  if (!read && !failure.past_limit) {
    failure.map = read_map(here, low, top);
    read = failure.map == 0;
  }
#endif
  return read;
}

#if defined(QV_STACK_READ_ASIDE)

// The reading's own stack: some twenty times what the reading writes.
constexpr std::size_t kReadingStack = 64 * 1024;

// At the top of a reading's block, above its stack: what the reading is
// asked and gives back (and for swapcontext, the two contexts, which the
// caller's stack does not give).
struct Reading {
#if defined(QV_STACK_SWITCH_UCONTEXT)
  ucontext_t caller;
  ucontext_t reader;
#endif
  std::uintptr_t here = 0;
  std::uintptr_t low = 0;
  std::uintptr_t top = 0;
  StackReadingFailure failure;
  bool read = false;
};

void read_into(void* reading) noexcept {
  auto& into = *static_cast<Reading*>(reading);
  into.read = read_stack_bounds(into.here, into.low, into.top, into.failure);
}

#if defined(QV_STACK_SWITCH_UCONTEXT)
// The reading under way on this thread, for the reader's context, whose
// entry takes no pointer.
constinit thread_local Reading* current_reading = nullptr;

void read_current() noexcept { read_into(current_reading); }  // resumes the caller's context (uc_link)
#endif

// Runs read_into(reading) on the stack [stack, &reading); false when the
// switch could not be made. (No local lives across getcontext, which
// returns twice.)
[[gnu::noinline]] bool switch_to_reading(Reading& reading, char* stack) noexcept {
#if defined(QV_STACK_SWITCH_CALL)
  (void)stack;
  quenvik_call_on_stack(&reading, read_into, &reading);
  return true;
#else
  if (getcontext(&reading.reader) != 0) return false;
  reading.reader.uc_stack.ss_sp = stack;
  reading.reader.uc_stack.ss_size = static_cast<std::size_t>(reinterpret_cast<char*>(&reading) - stack);
  reading.reader.uc_link = &reading.caller;
  makecontext(&reading.reader, read_current, 0);
  current_reading = &reading;
  const bool switched = swapcontext(&reading.caller, &reading.reader) == 0;
  current_reading = nullptr;
  return switched;
#endif
}

// A reading's block: a guard page, the stack, the Reading at the top.
std::size_t block_size() noexcept {
  const auto page = static_cast<std::size_t>(getpagesize());
  return page + (kReadingStack + sizeof(Reading) + page - 1) / page * page;
}

char* map_block() noexcept {
  const std::size_t size = block_size();
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  if (mprotect(block, static_cast<std::size_t>(getpagesize()), PROT_NONE) != 0) {
    munmap(block, size);
    return nullptr;
  }
  return static_cast<char*>(block);
}

// The readings on `block`'s stack, what they read or met in `reading`;
// false when the switch could not be made.
bool read_in_block(char* block, std::uintptr_t here, Reading*& reading) noexcept {
  const std::size_t size = block_size();
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(block + size) - sizeof(Reading)) & ~std::uintptr_t{63};
  reading = new (reinterpret_cast<void*>(at)) Reading;
  reading->here = here;
  return switch_to_reading(*reading, block + getpagesize());
}

// The process's reading stack, and whether a reading holds it. Only the
// holder reads or writes `shared_block`.
constinit std::atomic<bool> shared_taken{false};
constinit char* shared_block = nullptr;

// The readings on a stack of their own: the process's if free, else one
// mapped for them; in place when no stack can be had.
[[gnu::noinline]] bool read_aside(std::uintptr_t here, std::uintptr_t& low, std::uintptr_t& top,
                                  StackReadingFailure& failure) noexcept {
  const auto take = [&](const Reading& reading) {
    if (reading.read) {
      low = reading.low;
      top = reading.top;
    }
    failure = reading.failure;
    return reading.read;
  };
  Reading* reading = nullptr;
  if (!shared_taken.exchange(true, std::memory_order_acquire)) {
    if (shared_block == nullptr) shared_block = map_block();
    const bool switched = shared_block != nullptr && read_in_block(shared_block, here, reading);
    const bool read = switched && take(*reading);
    shared_taken.store(false, std::memory_order_release);
    if (switched) return read;
  }
  if (char* own = map_block()) {
    const bool switched = read_in_block(own, here, reading);
    const bool read = switched && take(*reading);
    munmap(own, block_size());
    if (switched) return read;
  }
  return read_stack_bounds(here, low, top, failure);
}

#endif

// The readings, aside where the stacks can be switched; errno is given back
// as it was.
[[gnu::noinline]] bool read_bounds(std::uintptr_t here, std::uintptr_t& low, std::uintptr_t& top,
                                   StackReadingFailure& failure) noexcept {
  const int caller_errno = errno;
#if defined(QV_STACK_READ_ASIDE)
  const bool read = read_aside(here, low, top, failure);
#else
  const bool read = read_stack_bounds(here, low, top, failure);
#endif
  errno = caller_errno;
  return read;
}

constexpr std::size_t kKept = kStackReserve * kStackRoomScale;

// Takes this thread's bounds as read; false, with what each reading met
// kept, where none can read them.
bool take_bounds(std::uintptr_t here) noexcept {
  std::uintptr_t low = 0;
  std::uintptr_t top = 0;
  StackReadingFailure failure;
  if (!read_bounds(here, low, top, failure)) {
    last_failure = failure;
    return false;
  }
  stack_floor = low + kKept;
  stack_top = top;
  return true;
}

}  // namespace

bool has_room_slowly(std::uintptr_t here, std::size_t bytes) noexcept {
  // Unread: the thread's first check, or the first after the readings
  // failed. They are tried again at once (an allocation that failed once
  // may not fail again); where they fail twice the thread stays unread and
  // the check refuses, and the next check reads again.
  if (stack_top == 0 && !take_bounds(here) && !take_bounds(here)) {
#if defined(QV_HAVE_PTHREAD_GETATTR_NP)
    return false;
#else
    if (stack_floor == UINTPTR_MAX) stack_floor = (here > kUnreadStackRoom ? here - kUnreadStackRoom : 0) + kKept;
    return here >= bytes && here - bytes >= stack_floor;
#endif
  }
  if (here < stack_floor - kKept || here >= stack_top) return true;
  return here >= bytes && here - bytes >= stack_floor;
}

void throw_stack_exhausted(const char* what) { throw_no_stack_room(what); }

}  // namespace quenvik::stack_room_detail

namespace quenvik {

StackReadingFailure stack_reading_failure() noexcept { return stack_room_detail::last_failure; }

bool for_want_of_memory(const StackReadingFailure& failure) noexcept {
  return failure.library == ENOMEM || failure.map == ENOMEM;
}

StackUnreadWords stack_unread_words(const StackReadingFailure& failure) noexcept {
  StackUnreadWords words{};
  if (failure.past_limit) {
    std::snprintf(words.text, sizeof words.text,
                  "this thread's stack cannot grow: its stack limit is below the stack already in use");
    return words;
  }
  const auto cause = [](int error) -> const char* {
    if (error == ENOMEM) return "the system is short of memory";
    if (error == kNotTheThreadsStack) return "the mapping that holds the caller's frame is not this thread's stack";
    return std::strerror(error);
  };
  const int written = std::snprintf(words.text, sizeof words.text,
                                    "the bounds of this thread's stack could not be read: pthread_getattr_np: %s",
                                    cause(failure.library));
  if (failure.map != 0 && written > 0 && static_cast<std::size_t>(written) < sizeof words.text)
    std::snprintf(words.text + written, sizeof words.text - static_cast<std::size_t>(written), "; /proc/self/maps: %s",
                  cause(failure.map));
  return words;
}

void throw_no_stack_room(const std::string& what) {
  if (stack_bounds_unread()) throw StackUnread();
  throw StackExhausted(what);
}

// The stack whose bounds hold the C library's mark of the initial stack.
// Where the bounds cannot be read (no reading can: the initial stack is
// read without the C library where it cannot), the thread's id decides,
// which errs only in a child forked from another thread whose readings
// failed too.
bool on_initial_stack() noexcept {
  using namespace stack_room_detail;
#if defined(QV_HAVE_LIBC_STACK_END)
  char here_mark;
  if (stack_top != 0 || take_bounds(reinterpret_cast<std::uintptr_t>(&here_mark))) {
    const auto mark = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
    return mark >= stack_floor - kKept && mark < stack_top;
  }
#endif
#if defined(__linux__)
  return syscall(SYS_gettid) == getpid();
#else
  return false;
#endif
}

}  // namespace quenvik
