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
  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;

  ForkResettable* owner_;
  ForkResetRegistration* prev_ = nullptr;
  ForkResetRegistration* next_ = nullptr;
};

}  // namespace quenvik
