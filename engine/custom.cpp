// The mutex and the poisoning of a shared custom token source.
#include "engine/custom.h"

namespace quenvik {

GuardedCustomSource::GuardedCustomSource(std::shared_ptr<CustomTokenSource> source) : source_(std::move(source)) {
  if (!source_) throw InternalError("custom token source is missing");
}

// The lock is held during the source's call, so calls from several threads run one at a time and
// the source must not call back into this object. Once a call throws, later pulls return nullopt
// without asking the source.
std::optional<CustomNext> GuardedCustomSource::pull(std::optional<std::uint32_t> state,
                                                    std::optional<std::span<const std::uint32_t>> accepted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return std::nullopt;
  try {
    return source_->next_custom_token(state, accepted);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

// Waits for a running pull to finish, so its outcome is included.
bool GuardedCustomSource::poisoned() {
  std::lock_guard<std::mutex> lock(mutex_);
  return poisoned_;
}

LexedToken custom_record_to_token(CustomTokenRecord&& record, std::uint32_t type_id) {
  TokenPositions positions;
  // A position the source left out becomes the absent marker.
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = record.positions[i].value_or(kAbsentPos);
  return LexedToken(TokenText(record.text), type_id, positions);
}

}  // namespace quenvik
