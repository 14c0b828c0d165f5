// A custom token source: tokens written by user code (a Python lexer class)
// instead of one of the engine's lexers. The engine sees it through the
// `CustomTokenSource` interface, shared behind a mutex so that the runs that
// pull from one source take turns (`GuardedCustomSource`).
//
// A call that ends abnormally (an exception escaping the source) leaves the
// source poisoned: its state is unknown, so every later pull is refused and
// the caller reports "custom token source poisoned by an earlier panic".
//
// The mutex is held while user code runs. The guard remembers which thread
// holds it, so that user code pulling from the same source again on that
// thread gets an error instead of blocking forever on its own lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "engine/lex/lexed_token.h"

namespace quenvik {

inline constexpr std::string_view kPoisonedCustomSourceMessage = "custom token source poisoned by an earlier panic";
inline constexpr std::string_view kReenteredCustomSourceMessage =
    "custom token source called again from inside its own call";

// One token as the source describes it: six optional positions in the order
// start_pos, end_pos, line, end_line, column, end_column; the terminal's name;
// the text (always present, possibly empty).
struct CustomTokenRecord {
  std::array<std::optional<std::uint32_t>, 6> positions;
  std::string type_name;
  std::string text;
};

// The source has no more tokens.
struct CustomEnd {};

using CustomNext = std::variant<CustomEnd, CustomTokenRecord, SourceError>;

class CustomTokenSource {
 public:
  virtual ~CustomTokenSource() = default;
  // `state`: the parser state when the caller has one; `accepted`: terminal
  // ids that may come next, when the caller knows them.
  virtual CustomNext next_custom_token(std::optional<std::uint32_t> state,
                                       std::optional<std::span<const std::uint32_t>> accepted) = 0;
};

// The mutex is held across the source's call, which runs host code (a
// custom lexer in Python), and is therefore no engine lock (engine_lock.h):
// pauses of a run that the host code starts on this thread happen under it.
// That is safe because a guarded source belongs to one parse on one thread,
// which alone pulls from it: no other thread waits for the mutex, the same
// thread coming back is refused instead of waiting, and a forked child never
// meets a source of the parent's other threads.
class GuardedCustomSource {
 public:
  explicit GuardedCustomSource(std::shared_ptr<CustomTokenSource> source);

  // One call of the source under the mutex; none when the source is poisoned.
  // An exception from the source poisons it and propagates. A pull from the
  // thread that is inside a call already gives a `Message` source error
  // (kReenteredCustomSourceMessage) without calling the source.
  std::optional<CustomNext> pull(std::optional<std::uint32_t> state,
                                 std::optional<std::span<const std::uint32_t>> accepted);

  bool poisoned();

 private:
  std::mutex mutex_;
  // The thread inside a call of the source, or no thread.
  std::atomic<std::thread::id> caller_{};
  bool poisoned_ = false;
  std::shared_ptr<CustomTokenSource> source_;
};

// The token of a record whose type is known: absent positions become
// kAbsentPos.
LexedToken custom_record_to_token(CustomTokenRecord&& record, std::uint32_t type_id);

}  // namespace quenvik
