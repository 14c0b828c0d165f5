// The definite-match probe of the first-byte table build: does a dense DFA
// decide the token from one or two bytes, whatever follows? It runs the
// anchored leftmost-first search over the context byte (when there is one)
// and the probe bytes, and accepts a non-empty match only when the state the
// caller reached after the probe bytes goes to one and the same state on
// every byte and on the end of input. That test is memoised per state in a
// map the caller keeps for the whole table build.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "engine/regex/dense_dfa.h"

namespace quenvik::regex {

struct ProbeMatch {
  PatternId pattern;
  std::uint32_t length;
  friend bool operator==(const ProbeMatch&, const ProbeMatch&) = default;
};

// Whether every byte transition of `state` equals its end-of-input transition.
bool dense_state_decided(const DenseDfa& dfa, std::uint32_t state, std::unordered_map<std::uint32_t, bool>& memo);

// The pattern-id form; `probe_definite_match` maps the id to a terminal.
std::optional<ProbeMatch> probe_definite_pattern(const DenseDfa& dfa, std::uint32_t state,
                                                 std::optional<std::uint8_t> context,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::unordered_map<std::uint32_t, bool>& memo);

// `slots[p].terminal` is the terminal of DFA pattern p. The result is
// (terminal, length in bytes) or none.
template <typename Slot>
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_definite_match(
    const DenseDfa& dfa, std::span<const Slot> slots, std::uint32_t state, std::optional<std::uint8_t> context,
    std::span<const std::uint8_t> bytes, std::unordered_map<std::uint32_t, bool>& memo) {
  auto m = probe_definite_pattern(dfa, state, context, bytes, memo);
  if (!m || m->pattern >= slots.size()) return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>{slots[m->pattern].terminal, m->length};
}

}  // namespace quenvik::regex
