// The per-object access flag of the module's classes. Methods that only read
// an object share it; the few that change it (a garbage-collector clear)
// take it exclusively. Shared uses span engine runs with the interpreter lock
// released (a parse on one thread while another thread clears the object),
// so the flag is atomic. A use that conflicts fails with RuntimeError:
// "Already borrowed" for an exclusive take of a used object, "Already mutably
// borrowed" for a shared take of an exclusively held one. A class may give a
// message of its own for a use refused because another thread holds the
// object exclusively: the flag remembers which thread that is.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "python/runtime/calls/boundary.h"

namespace quenvik::py {

class BorrowFlag {
 public:
  // Gives the flag back when dropped.
  class Use {
   public:
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Use(Use&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)), exclusive_(other.exclusive_) {}
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (flag_ == nullptr) return;
      if (exclusive_) {
        flag_->holder_.store(std::thread::id(), std::memory_order_relaxed);
        flag_->state_.store(0, std::memory_order_release);
      } else {
        flag_->state_.fetch_sub(1, std::memory_order_acq_rel);
      }
    }

   private:
    friend class BorrowFlag;
    Use(BorrowFlag* flag, bool exclusive) noexcept : flag_(flag), exclusive_(exclusive) {}
    BorrowFlag* flag_;
    bool exclusive_;
  };

  // Nullopt with RuntimeError set when the object is held exclusively
  // (`other_thread`, when given, is the message for a holder on another
  // thread).
  std::optional<Use> share(const char* other_thread = nullptr) noexcept {
    std::int64_t state = state_.load(std::memory_order_acquire);
    while (state >= 0) {
      if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) return Use(this, false);
    }
    refuse("Already mutably borrowed", other_thread);
    return std::nullopt;
  }

  // Nullopt with RuntimeError set when the object is in use (`other_thread`
  // as for share).
  std::optional<Use> take_exclusive(const char* other_thread = nullptr) noexcept {
    std::int64_t expected = 0;
    if (state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acq_rel)) {
      holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      return Use(this, true);
    }
    refuse("Already borrowed", other_thread);
    return std::nullopt;
  }

  bool held_exclusively() const noexcept { return state_.load(std::memory_order_acquire) == kExclusive; }

 private:
  // The holder is read only to choose a message: a take racing with it may
  // name the same thread's conflict the other way, never refuse wrongly.
  void refuse(const char* message, const char* other_thread) const noexcept {
    if (other_thread != nullptr && state_.load(std::memory_order_acquire) == kExclusive) {
      const std::thread::id holder = holder_.load(std::memory_order_relaxed);
      if (holder != std::thread::id() && holder != std::this_thread::get_id()) message = other_thread;
    }
    park_on_thread_end([message] { PyErr_SetString(PyExc_RuntimeError, message); });
  }

  static constexpr std::int64_t kExclusive = -1;
  // The number of shared uses, or kExclusive.
  std::atomic<std::int64_t> state_{0};
  // The thread that holds the object exclusively (none when no thread does).
  std::atomic<std::thread::id> holder_{};
};

// Runs `body` under a shared use of `flag`, as a method body: refused while
// the object is held exclusively; C++ failures become Python exceptions.
template <typename F>
PyObject* with_shared_use(BorrowFlag& flag, F&& body) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto use = flag.share();
    if (!use) return nullptr;
    return std::forward<F>(body)();
  });
}

}  // namespace quenvik::py
