// A DFA determinized only as far as it is walked, for questions about short
// prefixes: the first-byte table asks where one or two bytes lead from the
// anchored start states and whether the state reached is decided. A dense
// DFA would determinize every state the patterns have (up to 10,000 for a
// grammar's lexer, most of them deep inside names, strings and numbers);
// the prefixes visit a few hundred at most. States are those of the shared
// subset construction (determinize.h), numbered in order of discovery, with
// the same dead, match and decided facts as the dense DFA's.
//
// The states kept are capped (kDenseStateCap, the dense DFA's cap): past it
// the automaton gives up, says so, and answers every further question with
// the dead state, so a caller that checks `gave_up()` at the end never uses
// an answer that depended on it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/regex/dense_dfa.h"
#include "engine/regex/determinize.h"
#include "engine/regex/lazy_dfa.h"
#include "engine/regex/nfa.h"

namespace quenvik::regex {

class PrefixDfa {
 public:
  // The NFA must outlive the automaton and must not use word boundaries.
  explicit PrefixDfa(const Nfa& nfa, std::size_t state_cap = kDenseStateCap);

  static constexpr std::uint32_t dead_state() { return 0; }
  bool is_dead(std::uint32_t state) const { return (flags(state) & kDead) != 0; }
  bool is_match(std::uint32_t state) const { return (flags(state) & kMatch) != 0; }
  // The pattern of a match state.
  PatternId match_pattern(std::uint32_t state) const;

  // The anchored start state over all patterns.
  std::uint32_t start_state(StartContext ctx);
  std::uint32_t next_byte(std::uint32_t state, std::uint8_t byte) { return next_unit(state, classes_[byte]); }
  std::uint32_t next_eoi(std::uint32_t state) { return next_unit(state, units_ - 1); }
  // Whether every byte and the end of input lead to one and the same state;
  // memoised per state.
  bool decided(std::uint32_t state);

  // Anchored at `pos` over the whole text, leftmost-first, as the dense
  // DFA's search (for the few bytes of a probe).
  std::optional<AutomatonMatch> search(std::string_view text, std::size_t pos);

  bool gave_up() const { return gave_up_; }
  std::size_t state_count() const { return keys_.size(); }

 private:
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  static constexpr std::uint8_t kDead = 1;
  static constexpr std::uint8_t kMatch = 2;
  static constexpr std::int8_t kUndecided = 0, kDecided = 1, kNotTested = -1;

  std::uint8_t flags(std::uint32_t state) const;
  std::uint32_t next_unit(std::uint32_t state, std::uint32_t unit) {
    const std::size_t at = std::size_t{state} * units_ + unit;
    if (at < trans_.size() && unit < units_ && trans_[at] != kUnknown) return trans_[at];
    return compute_next(state, unit);
  }
  std::uint32_t compute_next(std::uint32_t state, std::uint32_t unit);
  std::uint32_t intern(const StateKey& key);

  const Nfa* nfa_;
  std::size_t cap_;
  std::uint32_t units_;  // byte classes and the end of input
  std::array<std::uint8_t, 256> classes_;
  Determinizer det_;
  std::unordered_map<StateKey, std::uint32_t> ids_;
  std::vector<const StateKey*> keys_;
  // State s's successor on unit u at s * units_ + u (kUnknown: not computed).
  std::vector<std::uint32_t> trans_;
  std::vector<std::uint8_t> flags_;
  std::vector<PatternId> patterns_;
  std::vector<std::int8_t> decided_;
  std::uint32_t starts_[kStartContexts];
  bool gave_up_ = false;
  StateKey buf_;
  StateKey eoi_buf_;
};

}  // namespace quenvik::regex
