// The transformer hook's acquisition, release and poisoning (see
// transformer_hook.h). Thread ids come from the process-wide counter of the
// scratch pools: unique for the life of the process, never 0.
#include "engine/instance/transformer_hook.h"

#include <exception>
#include <new>

#include "engine/base/common.h"

namespace quenvik {

static_assert(kRecursiveParseMessage.size() == 124);

TransformerHook::TransformerHook(std::unique_ptr<EmbeddedTransformer> transformer)
    : transformer_(std::move(transformer)) {
  if (!transformer_) throw InternalError("transformer hook without a transformer");
}

bool TransformerHook::held_by_current_thread() const {
  std::lock_guard<std::mutex> lock(owner_mutex_);
  return owner_ != 0 && owner_ == current_thread_id();
}

void TransformerHook::reset_after_fork(std::uint64_t survivor) noexcept {
  if (owner_ == survivor) return;
  // The holder (or a thread between the lock and the owner's store) is gone
  // with the parent's other threads; its guard lies on a stack that never
  // runs again.
  new (&hook_mutex_) std::mutex;
  new (&owner_mutex_) std::mutex;
  owner_ = 0;
}

TransformerHookGuard::TransformerHookGuard(TransformerHookGuard&& other) noexcept
    : hook_(other.hook_),
      lock_(std::move(other.lock_)),
      unwinding_at_acquire_(other.unwinding_at_acquire_),
      internal_errors_at_acquire_(other.internal_errors_at_acquire_) {
  other.hook_ = nullptr;
}

void TransformerHookGuard::release() noexcept {
  if (hook_ == nullptr) return;
  if (unwinding_internal_error(unwinding_at_acquire_, internal_errors_at_acquire_)) hook_->poisoned_ = true;
  {
    std::lock_guard<std::mutex> owner(hook_->owner_mutex_);
    hook_->owner_ = 0;
  }
  lock_.unlock();
  hook_ = nullptr;
}

std::expected<TransformerHookGuard, ParseError> acquire_transformer_hook(TransformerHook* hook) {
  if (hook == nullptr) return TransformerHookGuard();
  const std::uint64_t self = current_thread_id();
  {
    std::lock_guard<std::mutex> owner(hook->owner_mutex_);
    if (hook->owner_ == self) return std::unexpected(ParseError::unsupported(std::string(kRecursiveParseMessage)));
  }
  std::unique_lock<std::mutex> lock(hook->hook_mutex_);
  if (hook->poisoned_) return std::unexpected(ParseError::callback(std::string(kPoisonedTransformerMessage)));
  {
    std::lock_guard<std::mutex> owner(hook->owner_mutex_);
    hook->owner_ = self;
  }
  return TransformerHookGuard(hook, std::move(lock), std::uncaught_exceptions(), internal_errors_on_thread());
}

}  // namespace quenvik
