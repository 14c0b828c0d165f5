// The transformer hook: how an instance built with an embedded transformer
// lets one native run at a time drive it. A parse that holds the hook holds
// the transformer; a parse on another thread waits for it; a parse started
// on the holding thread (a transformer callback calling parse() on the same
// instance) is refused instead of waiting for ever on its own lock.
//
// Two mutexes: the hook mutex guards the transformer and is held for a whole
// run or interactive step (a forked child frees it when the holder was
// another thread: fork_reset.h); the owner mutex guards the id of the holding
// thread and is only held for short reads and writes, never while waiting
// for the hook mutex, so no thread ever holds one while waiting for the
// other. An internal error that unwinds through a holder poisons the hook
// for good: the transformer's state is unknown after it. Running out of
// memory is an ordinary failure of the run and leaves the hook usable.
//
// The hook mutex is no engine lock (engine/threads/engine_lock.h): it is held
// across the run's pauses and the transformer's callbacks into the host on
// purpose, so it stays out of the count that run_pause_point() checks and
// out of the fork gate (a fork cannot wait for a holder that waits for the
// interpreter lock the forking thread holds). That is safe because nothing
// waits for it while holding what its holder needs: the binding gives the
// interpreter lock up before it waits for the hook (behind its parse gate),
// a thread that holds the hook and comes back for it is refused at once, a
// forked child frees what another thread held (reset_after_fork), and the
// owner mutex is an ordinary short lock taken only on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/lalr/reduce.h"
#include "engine/lex/parse_error.h"
#include "engine/threads/fork_reset.h"

namespace quenvik {

inline constexpr std::string_view kRecursiveParseMessage =
    "recursive parse() on an instance with an embedded transformer= is not supported (the outer parse holds the "
    "transformer hook)";
inline constexpr std::string_view kPoisonedTransformerMessage = "embedded transformer poisoned by an earlier panic";

class TransformerHookGuard;

class TransformerHook final : public ForkResettable {
 public:
  explicit TransformerHook(std::unique_ptr<EmbeddedTransformer> transformer);
  TransformerHook(const TransformerHook&) = delete;
  TransformerHook& operator=(const TransformerHook&) = delete;

  // True exactly when the calling thread holds the hook.
  bool held_by_current_thread() const;

  void reset_after_fork(std::uint64_t survivor) noexcept override;

 private:
  friend class TransformerHookGuard;
  friend std::expected<TransformerHookGuard, ParseError> acquire_transformer_hook(TransformerHook* hook);

  std::mutex hook_mutex_;
  bool poisoned_ = false;  // guarded by hook_mutex_
  std::unique_ptr<EmbeddedTransformer> transformer_;
  mutable std::mutex owner_mutex_;
  std::uint64_t owner_ = 0;                         // thread id; 0: free. Guarded by owner_mutex_
  ForkResetRegistration fork_registration_{*this};  // last: see fork_reset.h
};

// Proof that the current thread holds a hook, or an inert guard for an
// instance without a transformer. Released when dropped; releasing while an
// internal error made since the acquisition unwinds poisons the hook.
class TransformerHookGuard {
 public:
  TransformerHookGuard() = default;  // inert
  TransformerHookGuard(TransformerHookGuard&& other) noexcept;
  TransformerHookGuard& operator=(TransformerHookGuard&&) = delete;
  ~TransformerHookGuard() { release(); }

  // The held transformer; null for an inert guard.
  EmbeddedTransformer* transformer() const { return hook_ != nullptr ? hook_->transformer_.get() : nullptr; }
  void release() noexcept;

 private:
  friend std::expected<TransformerHookGuard, ParseError> acquire_transformer_hook(TransformerHook* hook);
  TransformerHookGuard(TransformerHook* hook, std::unique_lock<std::mutex> lock, int unwinding,
                       std::uint64_t internal_errors)
      : hook_(hook),
        lock_(std::move(lock)),
        unwinding_at_acquire_(unwinding),
        internal_errors_at_acquire_(internal_errors) {}

  TransformerHook* hook_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  int unwinding_at_acquire_ = 0;
  std::uint64_t internal_errors_at_acquire_ = 0;
};

// Takes the hook, waiting while another thread holds it. A null hook (no
// transformer) gives an inert guard. Errors: the unsupported re-entry error
// when this thread holds it already, the callback-kind poison error.
std::expected<TransformerHookGuard, ParseError> acquire_transformer_hook(TransformerHook* hook);

// False for a null hook.
inline bool holds_transformer_hook(const TransformerHook* hook) {
  return hook != nullptr && hook->held_by_current_thread();
}

}  // namespace quenvik
