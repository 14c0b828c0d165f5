// A named mutex that knows its owner thread and can be poisoned. A thread
// that comes back for a lock it holds (a broken invariant: nothing that
// holds one calls Python, see below) fails with an internal error where a
// plain mutex would deadlock, try_lock by the owner answers "not acquired"
// where a plain mutex would be undefined, and a guard left by an internal
// error unwinding through it poisons the lock so that every later use is
// refused with an internal error that begins with the lock's name. Running
// out of memory while holding it is an ordinary failure and leaves the lock
// usable.
//
// An OwnedLock is a short critical section: it is taken as an engine lock
// (engine/threads/engine_lock.h, through host_hooks.h) and keeps the same
// rule (engine/threads/run_pause.h): its holder reaches no pause point, runs
// no Python code and never waits for the interpreter lock. The Python
// objects a lock guards (error slots, the error builder, loader caches,
// post-lexer records, the used-files record, a transformer parser's batch
// state) are moved out under it and used or released after it. So a fork
// waits for every OwnedLock to be let go, and a forked child finds each one
// free.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quenvik::py {

class OwnedLock {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class OwnedLock;
    explicit Guard(OwnedLock& lock) noexcept;
    OwnedLock* lock_;
    int exceptions_at_entry_;
    std::uint64_t internal_errors_at_entry_;
  };

  // `name` is the lock's name in messages ("thread error slot", ...).
  explicit OwnedLock(std::string name) : name_(std::move(name)) {}
  OwnedLock(const OwnedLock&) = delete;
  OwnedLock& operator=(const OwnedLock&) = delete;

  // Blocks until acquired. Throws InternalError when the lock is poisoned or
  // already held by this thread.
  Guard lock();
  // Not acquired (nullopt) when another thread holds it, when this thread
  // holds it, or when it is poisoned; never blocks, never throws.
  std::optional<Guard> try_lock() noexcept;
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  const std::string& name() const noexcept { return name_; }

 private:
  void unlock(bool failing) noexcept;

  std::string name_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> owner_{0};
  std::atomic<bool> poisoned_{false};
};

}  // namespace quenvik::py
