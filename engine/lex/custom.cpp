// The mutex and the poisoning of a shared custom token source.
#include "engine/lex/custom.h"

namespace quenvik {

GuardedCustomSource::GuardedCustomSource(std::shared_ptr<CustomTokenSource> source) : source_(std::move(source)) {
  if (!source_) throw InternalError("custom token source is missing");
}

std::optional<CustomNext> GuardedCustomSource::pull(std::optional<std::uint32_t> state,
                                                    std::optional<std::span<const std::uint32_t>> accepted) {
  const std::thread::id self = std::this_thread::get_id();
  // Only this thread can have stored its own id, so the relaxed read cannot
  // mistake another thread's call for a re-entry.
  if (caller_.load(std::memory_order_relaxed) == self) {
    return CustomNext{SourceError::from_lex_error(LexError::message(std::string(kReenteredCustomSourceMessage)))};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return std::nullopt;
  struct CallerMark {
    std::atomic<std::thread::id>& slot;
    ~CallerMark() { slot.store(std::thread::id{}, std::memory_order_relaxed); }
  } mark{caller_};
  caller_.store(self, std::memory_order_relaxed);
  try {
    return source_->next_custom_token(state, accepted);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

bool GuardedCustomSource::poisoned() {
  std::lock_guard<std::mutex> lock(mutex_);
  return poisoned_;
}

LexedToken custom_record_to_token(CustomTokenRecord&& record, std::uint32_t type_id) {
  TokenPositions positions;
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = record.positions[i].value_or(kAbsentPos);
  return LexedToken(TokenText(record.text), type_id, positions);
}

}  // namespace quenvik
