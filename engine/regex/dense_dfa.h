// The dense DFA: the subset construction run to completion at build time
// into one flat transition table. State ids are premultiplied (row index
// times the stride), so a state id plus a byte class is the table entry for
// that transition. Row 0 is the dead state; the match states come right
// after it, so the search loop tells "dead or match" from "go on" with one
// comparison. Matches are delayed by one transition, as in the lazy DFA: the
// state reached on the byte at i says a match ended at i, and the transition
// on the end-of-input class (one past the largest byte class) settles a match
// at the end of the text.
//
// The build is capped at kDenseStateCap states (a pattern such as
// `[ab]*a[ab]{20}` needs about 2^20); over the cap it fails and the caller
// falls back to the lazy DFA.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/regex/determinize.h"
#include "engine/regex/lazy_dfa.h"
#include "engine/regex/nfa.h"

namespace quenvik::regex {

inline constexpr std::size_t kDenseStateCap = 10000;

class DenseDfa {
 public:
  // Fails when the NFA uses a Unicode word boundary or when the DFA would
  // have more than `state_cap` states. With `starts_for_each_pattern`, every
  // pattern also gets its own start states (anchored searches of one
  // pattern).
  static std::expected<std::shared_ptr<const DenseDfa>, std::string> build(const Nfa& nfa,
                                                                           bool starts_for_each_pattern = true,
                                                                           std::size_t state_cap = kDenseStateCap);

  // The transition table: entry `state + class` is the next state.
  std::span<const std::uint32_t> transitions() const { return trans_; }
  // Byte to byte class (256 entries); byte 255 has the largest class.
  const std::array<std::uint8_t, 256>& byte_classes() const { return classes_; }
  std::uint32_t class_count() const { return class_count_; }
  std::uint32_t eoi_class() const { return class_count_; }
  std::uint32_t stride() const { return 1u << stride2_; }
  std::size_t state_count() const { return trans_.size() >> stride2_; }
  std::size_t pattern_count() const { return pattern_count_; }
  bool has_pattern_starts() const { return pattern_starts_; }

  static constexpr std::uint32_t dead_state() { return 0; }
  bool is_dead(std::uint32_t state) const { return state == 0; }
  bool is_match(std::uint32_t state) const { return state != 0 && state <= max_match_; }
  // The pattern of a match state.
  PatternId match_pattern(std::uint32_t state) const;
  // Bounds-checked transition on a class (0..eoi_class()).
  std::uint32_t next(std::uint32_t state, std::uint32_t cls) const;
  std::uint32_t next_byte(std::uint32_t state, std::uint8_t byte) const { return next(state, classes_[byte]); }
  // The start state for a context, over all patterns or one pattern.
  std::uint32_t start_state(StartContext ctx, std::optional<PatternId> pattern = std::nullopt) const;

  // Anchored at `pos`, over the whole text, leftmost-first.
  std::optional<AutomatonMatch> search(std::string_view text, std::size_t pos,
                                       std::optional<PatternId> pattern = std::nullopt) const;

  std::size_t memory_usage() const { return trans_.size() * 4 + match_patterns_.size() * 4 + starts_.size() * 4; }

 private:
  std::vector<std::uint32_t> trans_;
  std::array<std::uint8_t, 256> classes_{};
  std::uint32_t class_count_ = 1;
  std::uint32_t stride2_ = 1;
  std::uint32_t max_match_ = 0;            // largest premultiplied match id (0: none)
  std::vector<PatternId> match_patterns_;  // by match row (row 1 .. )
  std::vector<std::uint32_t> starts_;      // (context, pattern + 1) -> state
  std::size_t pattern_count_ = 0;
  bool pattern_starts_ = false;
};

}  // namespace quenvik::regex
