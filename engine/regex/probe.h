// The definite-match probe of the first-byte table build: does a DFA decide
// the token from one or two bytes, whatever follows? It runs the anchored
// leftmost-first search over the context byte (when there is one) and the
// probe bytes, and accepts a non-empty match only when the state the caller
// reached after the probe bytes goes to one and the same state on every
// byte and on the end of input. The DFA is a dense DFA (with the decided
// test memoised per state in a map the caller keeps for the whole table
// build) or a prefix DFA, which memoises the test itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "engine/regex/dense_dfa.h"
#include "engine/regex/prefix_dfa.h"

namespace quenvik::regex {

struct ProbeMatch {
  PatternId pattern;
  std::uint32_t length;
  friend bool operator==(const ProbeMatch&, const ProbeMatch&) = default;
};

// Whether every byte transition of `state` equals its end-of-input transition.
bool dense_state_decided(const DenseDfa& dfa, std::uint32_t state, std::unordered_map<std::uint32_t, bool>& memo);

// The probe's steps over a DFA with an anchored `search(text, pos)`;
// `decided()` tells whether the state reached is decided. The buffer is at
// most three bytes on the stack.
template <typename Dfa, typename Decided>
std::optional<ProbeMatch> probe_definite(Dfa& dfa, std::optional<std::uint8_t> context,
                                         std::span<const std::uint8_t> bytes, Decided&& decided) {
  if (bytes.empty() || bytes.size() > 2) return std::nullopt;
  char buf[3];
  std::size_t n = 0;
  if (context) buf[n++] = static_cast<char>(*context);
  const std::size_t start = n;
  for (std::uint8_t b : bytes) buf[n++] = static_cast<char>(b);
  auto m = dfa.search(std::string_view(buf, n), start);
  if (!m || m->end <= start) return std::nullopt;
  if (!decided()) return std::nullopt;
  return ProbeMatch{m->pattern, static_cast<std::uint32_t>(m->end - start)};
}

// The pattern-id form; `probe_definite_match` maps the id to a terminal.
std::optional<ProbeMatch> probe_definite_pattern(const DenseDfa& dfa, std::uint32_t state,
                                                 std::optional<std::uint8_t> context,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::unordered_map<std::uint32_t, bool>& memo);
std::optional<ProbeMatch> probe_definite_pattern(PrefixDfa& dfa, std::uint32_t state,
                                                 std::optional<std::uint8_t> context,
                                                 std::span<const std::uint8_t> bytes);

// `slots[p].terminal` is the terminal of DFA pattern p. The result is
// (terminal, length in bytes) or none.
template <typename Slot>
std::optional<std::pair<std::uint32_t, std::uint32_t>> to_terminal(std::span<const Slot> slots,
                                                                   const std::optional<ProbeMatch>& m) {
  if (!m || m->pattern >= slots.size()) return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>{slots[m->pattern].terminal, m->length};
}

template <typename Slot>
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_definite_match(
    const DenseDfa& dfa, std::span<const Slot> slots, std::uint32_t state, std::optional<std::uint8_t> context,
    std::span<const std::uint8_t> bytes, std::unordered_map<std::uint32_t, bool>& memo) {
  return to_terminal(slots, probe_definite_pattern(dfa, state, context, bytes, memo));
}

template <typename Slot>
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_definite_match(PrefixDfa& dfa, std::span<const Slot> slots,
                                                                            std::uint32_t state,
                                                                            std::optional<std::uint8_t> context,
                                                                            std::span<const std::uint8_t> bytes) {
  return to_terminal(slots, probe_definite_pattern(dfa, state, context, bytes));
}

}  // namespace quenvik::regex
