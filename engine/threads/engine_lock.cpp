// The engine lock guard and the fork gate (see engine_lock.h).
//
// The gate counts the threads inside an outermost engine lock in a few
// counters, one cache line each, chosen by thread id: a pool take on every
// parse would otherwise make all threads write one shared line. A fork sets
// `forking` and waits until every counter is empty; a thread entering checks
// `forking` after counting itself in (and a fork sets it before reading the
// counters), so that one of the two always sees the other.
#include "engine/threads/engine_lock.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "engine/base/common.h"
#include "engine/threads/fork_reset.h"

namespace quenvik {
namespace {

// A plain count: no thread-local with a destructor, which the C library
// would register (and allocate for) on first use.
constinit thread_local std::uint32_t held = 0;

inline constexpr std::size_t kGateStripes = 16;
// Waits for the gate poll this often: holders let go within microseconds,
// and a fork is rare.
inline constexpr std::chrono::microseconds kGatePoll{20};

struct alignas(64) GateStripe {
  std::atomic<std::uint32_t> inside{0};
};

constinit GateStripe stripes[kGateStripes];
constinit std::atomic<bool> forking{false};
// One fork at a time closes the gate.
constinit std::mutex fork_serial;

GateStripe& own_stripe() noexcept { return stripes[current_thread_id() % kGateStripes]; }

bool enter_gate(bool wait) noexcept {
  GateStripe& stripe = own_stripe();
  for (;;) {
    stripe.inside.fetch_add(1, std::memory_order_seq_cst);
    if (!forking.load(std::memory_order_seq_cst)) return true;
    stripe.inside.fetch_sub(1, std::memory_order_seq_cst);
    if (!wait) return false;
    while (forking.load(std::memory_order_acquire)) std::this_thread::sleep_for(kGatePoll);
  }
}

void leave_gate() noexcept { own_stripe().inside.fetch_sub(1, std::memory_order_release); }

void close_gate() noexcept {
  fork_serial.lock();
  forking.store(true, std::memory_order_seq_cst);
  // A thread that forks inside an engine lock of its own (nothing in the
  // engine does) keeps it in the child: it waits for everyone but itself.
  GateStripe& mine = own_stripe();
  for (GateStripe& stripe : stripes) {
    const std::uint32_t own = &stripe == &mine && held > 0 ? 1 : 0;
    while (stripe.inside.load(std::memory_order_seq_cst) != own) std::this_thread::sleep_for(kGatePoll);
  }
}

void open_gate() noexcept {
  forking.store(false, std::memory_order_seq_cst);
  fork_serial.unlock();
}

// The fork handlers, in their one order (fork_reset.h): the gate closes
// before the fork-reset registry is taken, since a holder of an engine lock
// may make or drop a registered object; in the child the registered objects
// are reset before the gate opens.
void before_fork() noexcept {
  close_gate();
  lock_fork_registry();
}

void after_fork_in_parent() noexcept {
  unlock_fork_registry();
  open_gate();
}

void after_fork_in_child() noexcept {
  reset_fork_registry_in_child();
  open_gate();
}

// Registered when the engine is loaded, before any engine lock can be taken.
[[maybe_unused]] const int fork_handlers = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

std::uint32_t engine_locks_held() noexcept { return held; }

#ifdef QV_SANITIZE
void check_no_engine_lock(const char* step) noexcept {
  if (held == 0) return;
  std::fprintf(stderr,
               "quenvik: broken rule: %s while this thread holds %u engine lock(s) (engine/threads/run_pause.h)\n",
               step, static_cast<unsigned>(held));
  std::abort();
}
#endif

void lock_engine_mutex(std::mutex& mutex) {
  const bool outermost = held == 0;
  if (outermost) enter_gate(true);
  try {
    mutex.lock();
  } catch (...) {
    if (outermost) leave_gate();
    throw;
  }
  ++held;
}

bool try_lock_engine_mutex(std::mutex& mutex) noexcept {
  const bool outermost = held == 0;
  if (outermost && !enter_gate(false)) return false;
  if (!mutex.try_lock()) {
    if (outermost) leave_gate();
    return false;
  }
  ++held;
  return true;
}

void unlock_engine_mutex(std::mutex& mutex) noexcept {
  mutex.unlock();
  if (--held == 0) leave_gate();
}

EngineLock::EngineLock(std::mutex& mutex) {
  lock_engine_mutex(mutex);
  mutex_ = &mutex;
}

EngineLock::EngineLock(std::mutex& mutex, std::try_to_lock_t) noexcept {
  if (try_lock_engine_mutex(mutex)) mutex_ = &mutex;
}

void EngineLock::unlock() noexcept {
  if (mutex_ == nullptr) return;
  unlock_engine_mutex(*std::exchange(mutex_, nullptr));
}

}  // namespace quenvik
