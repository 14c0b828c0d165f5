// Engine locks: the short critical sections of the engine (a cache fill, a
// pool take, a one-time build), each a std::mutex taken through EngineLock,
// the one guard that keeps the rule of run_pause.h: no pause point, no wait
// for the host (the interpreter lock) and no call into it while one is held.
//
// The guard keeps a per-thread count of the engine locks the thread holds,
// which run_pause_point() checks. And because no engine lock is ever held
// across a wait for the host, a fork can wait for every one of them to be let
// go: the outermost engine lock of a thread is held inside a process-wide
// fork gate, which a fork closes before it copies the process (new holders
// wait, or a try gives up) and opens again in the parent and in the child.
// A child therefore starts with every engine lock free and every cache it
// guards whole, whatever the parent's other threads were doing.
//
// Locks of another kind stay outside the count and the gate: the ones held
// for a whole run while the host's callbacks run (the transformer hook, a
// custom token source), which a fork cannot wait for and which a forked
// child resets instead (fork_reset.h) or never meets again.
#pragma once

#include <cstdint>
#include <mutex>

namespace quenvik {

// How many engine locks this thread holds.
std::uint32_t engine_locks_held() noexcept;

// The rule's check at a step that no engine lock may be held across (a pause
// point, a give or take of the host's lock): in the sanitizer build, a step
// reached while this thread holds one says so on stderr, naming `step`, and
// aborts. Elsewhere it does nothing.
#ifdef QV_SANITIZE
void check_no_engine_lock(const char* step) noexcept;
#else
inline void check_no_engine_lock(const char*) noexcept {}
#endif

// Taking and letting go of `mutex` as an engine lock, for a lock type of the
// host's that keeps the same rule and locks its own mutex (EngineLock does
// the same for a scope). The try gives false, holding nothing, when another
// thread holds `mutex` or a fork is under way.
void lock_engine_mutex(std::mutex& mutex);
bool try_lock_engine_mutex(std::mutex& mutex) noexcept;
void unlock_engine_mutex(std::mutex& mutex) noexcept;

class EngineLock {
 public:
  // Waits for `mutex` (and, for a thread's outermost engine lock, for a fork
  // under way to end).
  explicit EngineLock(std::mutex& mutex);
  // Never waits: holds nothing when another thread holds `mutex` or a fork
  // is under way (see owns_lock()).
  EngineLock(std::mutex& mutex, std::try_to_lock_t) noexcept;
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
  ~EngineLock() { unlock(); }

  bool owns_lock() const noexcept { return mutex_ != nullptr; }
  // Lets the mutex go before the scope ends; nothing when none is held.
  void unlock() noexcept;

 private:
  std::mutex* mutex_ = nullptr;
};

}  // namespace quenvik
