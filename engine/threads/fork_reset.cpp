// The registry of fork-reset objects (see fork_reset.h): an intrusive list
// under one mutex, which the fork handlers hold across the fork so that the
// child finds the list whole (engine_lock.cpp registers the handlers).
#include "engine/threads/fork_reset.h"

#include <mutex>

#include "engine/base/common.h"

namespace quenvik {
namespace {

struct Registry {
  std::mutex mutex;
  ForkResetRegistration* head = nullptr;
};

// Never destroyed: objects may unregister while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

ForkResetRegistration::ForkResetRegistration(ForkResettable& owner) : owner_(&owner) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  next_ = r.head;
  if (r.head != nullptr) r.head->prev_ = this;
  r.head = this;
}

ForkResetRegistration::~ForkResetRegistration() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  if (r.head == this) r.head = next_;
}

void lock_fork_registry() noexcept { registry().mutex.lock(); }

void unlock_fork_registry() noexcept { registry().mutex.unlock(); }

void reset_fork_registry_in_child() noexcept {
  Registry& r = registry();
  const std::uint64_t survivor = current_thread_id();
  for (ForkResetRegistration* link = r.head; link != nullptr; link = link->next_)
    link->owner_->reset_after_fork(survivor);
  r.mutex.unlock();
}

}  // namespace quenvik
