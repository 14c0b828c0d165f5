// Locks that a run holds for a long time, set right in a forked child. A
// process forked while another thread holds such a lock (a parse that holds
// its instance's transformer, say: a whole parse long) would find it held
// for ever in the child, where that thread does not exist. An object that
// owns such a lock registers itself for its life; in the child, on the one
// thread that forked, each registered object frees what a thread other than
// that one held, as the interpreter does with its own locks.
//
// Only locks held across long work need this, the ones a fork cannot wait
// for because their holder calls the host meanwhile: the short critical
// sections are engine locks, which a fork waits for (engine_lock.h).
//
// The fork handlers (one registration, engine_lock.cpp) first wait for every
// engine lock to be let go, and only then take the registry's own mutex: a
// thread may make or drop a registered object while it holds an engine lock,
// and would wait for a registry that the fork held while the fork waited
// for its lock. In the child the registered objects are reset before the
// engine locks' gate opens.
#pragma once

#include <cstdint>

namespace quenvik {

class ForkResettable {
 public:
  // Runs in the child right after a fork, on the thread that forked (whose
  // current_thread_id() is `survivor`), before any other code of the child.
  // What another thread held is free again; what `survivor` holds stays. It
  // must not allocate, wait for a lock or call the host.
  virtual void reset_after_fork(std::uint64_t survivor) noexcept = 0;

 protected:
  ~ForkResettable() = default;
};

// Keeps its owner registered for its own life. Declared as the owner's last
// member, it registers a whole object and unregisters it before any member
// goes.
class ForkResetRegistration {
 public:
  explicit ForkResetRegistration(ForkResettable& owner);
  ForkResetRegistration(const ForkResetRegistration&) = delete;
  ForkResetRegistration& operator=(const ForkResetRegistration&) = delete;
  ~ForkResetRegistration();

 private:
  friend void lock_fork_registry() noexcept;
  friend void unlock_fork_registry() noexcept;
  friend void reset_fork_registry_in_child() noexcept;

  ForkResettable* owner_;
  ForkResetRegistration* prev_ = nullptr;
  ForkResetRegistration* next_ = nullptr;
};

// The registry's part of the fork handlers: held across the fork; in the
// child, every registered object reset and the registry let go.
void lock_fork_registry() noexcept;
void unlock_fork_registry() noexcept;
void reset_fork_registry_in_child() noexcept;

}  // namespace quenvik
