// The per-thread scratch pool: lends a mutable value (a search cache, a lexer
// run's scratch record) to one user at a time. The first thread to use the
// pool becomes its owner and gets a dedicated value without any locking;
// other threads use one of kPoolStacks mutex-guarded stacks, chosen by their
// thread id, each on its own cache line so that threads on different stacks
// do not share a written line. A thread that finds its stack locked gets a
// fresh value that is dropped when given back, so nobody ever waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine/base/common.h"
#include "engine/threads/engine_lock.h"

namespace quenvik::regex {

inline constexpr std::size_t kPoolStacks = 8;
inline constexpr std::size_t kPoolLine = 64;

template <typename T>
class Pool {
 public:
  using Create = std::function<std::unique_ptr<T>()>;

  explicit Pool(Create create) : create_(std::move(create)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : pool_(o.pool_), value_(std::move(o.value_)), owner_(o.owner_), stack_(o.stack_) {
      o.pool_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    T& operator*() const { return *get(); }
    T* operator->() const { return get(); }
    T* get() const { return owner_ ? pool_->owner_value_.get() : value_.get(); }

   private:
    friend class Pool;
    Guard(Pool* pool, std::unique_ptr<T> value, bool owner, int stack)
        : pool_(pool), value_(std::move(value)), owner_(owner), stack_(stack) {}
    void release() {
      if (!pool_) return;
      if (owner_) {
        pool_->owner_busy_.store(false, std::memory_order_release);
      } else if (stack_ >= 0) {
        auto& st = pool_->stacks_[static_cast<std::size_t>(stack_)];
        EngineLock lock(st.mutex);
        // A release runs in a destructor, also while an exception unwinds:
        // when the stack cannot grow, the value is dropped with the guard,
        // as a fresh value would be, instead of throwing from here.
        try {
          st.values.push_back(std::move(value_));
        } catch (const std::bad_alloc&) {
        }
      }
      pool_ = nullptr;
    }
    Pool* pool_;
    std::unique_ptr<T> value_;
    bool owner_;
    int stack_;  // where the value goes back; -1: dropped
  };

  Guard get() {
    std::uint64_t tid = current_thread_id();
    if (owner_.load(std::memory_order_acquire) == tid && !owner_busy_.load(std::memory_order_relaxed)) {
      owner_busy_.store(true, std::memory_order_relaxed);
      return Guard(this, nullptr, true, -1);
    }
    return get_slow(tid);
  }

  // How many values wait on the stacks (for tests).
  std::size_t stacked() {
    std::size_t n = 0;
    for (auto& st : stacks_) {
      EngineLock lock(st.mutex);
      n += st.values.size();
    }
    return n;
  }
  bool has_owner() const { return owner_.load(std::memory_order_acquire) != 0; }

 private:
  Guard get_slow(std::uint64_t tid) {
    std::uint64_t expected = 0;
    if (owner_.load(std::memory_order_relaxed) == 0 &&
        owner_.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) {
      owner_value_ = make();
      owner_busy_.store(true, std::memory_order_relaxed);
      return Guard(this, nullptr, true, -1);
    }
    int index = static_cast<int>(tid % kPoolStacks);
    auto& st = stacks_[static_cast<std::size_t>(index)];
    EngineLock lock(st.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return Guard(this, make(), false, -1);
    if (!st.values.empty()) {
      std::unique_ptr<T> v = std::move(st.values.back());
      st.values.pop_back();
      return Guard(this, std::move(v), false, index);
    }
    lock.unlock();
    return Guard(this, make(), false, index);
  }

  std::unique_ptr<T> make() {
    std::unique_ptr<T> v = create_();
    if (!v) throw InternalError("internal: pool create function returned nothing");
    return v;
  }

  struct alignas(kPoolLine) Stack {
    std::mutex mutex;
    std::vector<std::unique_ptr<T>> values;
  };

  Create create_;
  Stack stacks_[kPoolStacks];
  alignas(kPoolLine) std::atomic<std::uint64_t> owner_{0};
  std::atomic<bool> owner_busy_{false};
  std::unique_ptr<T> owner_value_;
};

}  // namespace quenvik::regex
