// The owner-aware, poisonable lock.
#include "python/runtime/threads/owned_lock.h"

#include <exception>
#include <new>
#include <utility>

#include "engine/base/common.h"
#include "engine/instance/host_hooks.h"

namespace quenvik::py {

// Both counts are taken at entry so that the destructor can tell an internal error raised under
// this guard from an exception already in flight when it was made.
OwnedLock::Guard::Guard(OwnedLock& lock) noexcept
    : lock_(&lock),
      exceptions_at_entry_(std::uncaught_exceptions()),
      internal_errors_at_entry_(internal_errors_on_thread()) {}

// The source is left with a null lock, so its destructor unlocks nothing.
OwnedLock::Guard::Guard(Guard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)),
      exceptions_at_entry_(other.exceptions_at_entry_),
      internal_errors_at_entry_(other.internal_errors_at_entry_) {}

OwnedLock::Guard::~Guard() {
  if (lock_ != nullptr) lock_->unlock(unwinding_internal_error(exceptions_at_entry_, internal_errors_at_entry_));
}

OwnedLock::Guard OwnedLock::lock() {
  const std::uint64_t self = current_thread_id();
  // Only this thread stores its own id here, so a match cannot come from another thread's change.
  if (owner_.load(std::memory_order_acquire) == self)
    throw InternalError(name_ + " re-entered on the thread that holds it");
  if (poisoned()) throw InternalError(name_ + " poisoned by an earlier internal failure");
  lock_engine_mutex(mutex_);
  // The holder may have poisoned the lock while this thread waited. No Guard exists yet, so the
  // mutex is let go by hand.
  if (poisoned()) {
    unlock_engine_mutex(mutex_);
    throw InternalError(name_ + " poisoned by an earlier internal failure");
  }
  owner_.store(self, std::memory_order_release);
  return Guard(*this);
}

std::optional<OwnedLock::Guard> OwnedLock::try_lock() noexcept {
  const std::uint64_t self = current_thread_id();
  if (owner_.load(std::memory_order_acquire) == self || poisoned()) return std::nullopt;
  if (!try_lock_engine_mutex(mutex_)) return std::nullopt;
  if (poisoned()) {
    unlock_engine_mutex(mutex_);
    return std::nullopt;
  }
  owner_.store(self, std::memory_order_release);
  return Guard(*this);
}

void OwnedLock::unlock(bool failing) noexcept {
  // Both stores precede the mutex's release: the next holder's second check then sees the poison,
  // and its own id is not overwritten with 0.
  if (failing) poisoned_.store(true, std::memory_order_release);
  owner_.store(0, std::memory_order_release);
  unlock_engine_mutex(mutex_);
}

}  // namespace quenvik::py
