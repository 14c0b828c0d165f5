// The probe over the two DFA forms (see probe.h); it allocates nothing
// besides the memo entries.
#include "engine/regex/probe.h"

namespace quenvik::regex {

// The memo is keyed by state id alone, so one map must serve one DFA only. Both outcomes are
// stored, and the scan stops at the first byte that differs.
bool dense_state_decided(const DenseDfa& dfa, std::uint32_t state, std::unordered_map<std::uint32_t, bool>& memo) {
  auto it = memo.find(state);
  if (it != memo.end()) return it->second;
  std::uint32_t n = dfa.next(state, dfa.eoi_class());
  bool decided = true;
  for (int b = 0; b < 256 && decided; ++b) decided = dfa.next_byte(state, static_cast<std::uint8_t>(b)) == n;
  memo.emplace(state, decided);
  return decided;
}

std::optional<ProbeMatch> probe_definite_pattern(const DenseDfa& dfa, std::uint32_t state,
                                                 std::optional<std::uint8_t> context,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::unordered_map<std::uint32_t, bool>& memo) {
  // Passed as a callable so that its up to 256 lookups run only after a non-empty match is found.
  // `state` must be the one reached after `bytes`; nothing here checks that.
  return probe_definite(dfa, context, bytes, [&] { return dense_state_decided(dfa, state, memo); });
}

// The search may intern states and hit the cap, so an answer counts only while gave_up() is false.
std::optional<ProbeMatch> probe_definite_pattern(PrefixDfa& dfa, std::uint32_t state,
                                                 std::optional<std::uint8_t> context,
                                                 std::span<const std::uint8_t> bytes) {
  return probe_definite(dfa, context, bytes, [&] { return dfa.decided(state); });
}

}  // namespace quenvik::regex
