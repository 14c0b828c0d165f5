// A named mutex that knows its owner thread and can be poisoned. Native code
// of the binding holds locks while it calls into Python, and Python code may
// come back into the binding on the same thread: a plain mutex would then
// deadlock (or, with try_lock by the owner, be undefined). Here a re-entry by
// the owner fails with an internal error, try_lock by the owner answers "not
// acquired", and a guard left by an internal error unwinding through it
// poisons the lock so that every later use is refused with an internal error
// that begins with the lock's name. Running out of memory while holding it
// is an ordinary failure and leaves the lock usable.
//
// No OwnedLock is held while its holder waits for the interpreter lock
// (engine/threads/run_pause.h states the rule). They come in two kinds:
// - short slots and caches (error slots, the error builder, loader caches,
//   post-lexer records, the used-files record): the Python objects they
//   hold are moved out under the lock and released after it, so the holder
//   runs no Python code. Most are taken with the interpreter lock held; the
//   ones taken by a run that gave it up (an import loader's caches, a
//   post-lexer's tables) wait only for each other.
// - the batch state of a transformer parser, held while the transformer's
//   callbacks run: only the parse that holds the parser's gate takes it, and
//   the gate frees it in a forked child (reset_after_fork).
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
  // In a forked child, on the thread that forked (`survivor`): a lock that
  // another thread held is free again (fork_reset.h).
  void reset_after_fork(std::uint64_t survivor) noexcept;
  const std::string& name() const noexcept { return name_; }

 private:
  void unlock(bool failing) noexcept;

  std::string name_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> owner_{0};
  std::atomic<bool> poisoned_{false};
};

}  // namespace quenvik::py
