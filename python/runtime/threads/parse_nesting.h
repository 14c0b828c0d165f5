// The per-thread limit on nested native runs. A parse can call Python code
// (an error builder, a custom lexer, a transformer callback) that parses
// again on the same thread; each level keeps a native parse frame on the
// stack, so the depth is capped. `Tolm.parse`, `Tolm.lex` and the driving
// methods of an interactive parser share the one counter.
#pragma once

#include <cstdint>
#include <optional>

namespace quenvik::py {

inline constexpr std::uint32_t kMaxParseNesting = 8;

class ParseNesting {
 public:
  // One more level for the current thread; nullopt with RecursionError set
  // when the thread is kMaxParseNesting levels deep already.
  static std::optional<ParseNesting> enter() noexcept;

  ParseNesting(const ParseNesting&) = delete;
  ParseNesting& operator=(const ParseNesting&) = delete;
  ParseNesting(ParseNesting&& other) noexcept : active_(other.active_) { other.active_ = false; }
  ParseNesting& operator=(ParseNesting&&) = delete;
  ~ParseNesting();

 private:
  ParseNesting() noexcept = default;
  bool active_ = true;
};

}  // namespace quenvik::py
