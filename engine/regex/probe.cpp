// The probe runs over a buffer of at most three bytes on the stack, so it
// allocates nothing besides the memo entries.
#include "engine/regex/probe.h"

#include <string_view>

namespace quenvik::regex {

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
  if (bytes.empty() || bytes.size() > 2) return std::nullopt;
  char buf[3];
  std::size_t n = 0;
  if (context) buf[n++] = static_cast<char>(*context);
  std::size_t start = n;
  for (std::uint8_t b : bytes) buf[n++] = static_cast<char>(b);
  auto m = dfa.search(std::string_view(buf, n), start);
  if (!m || m->end <= start) return std::nullopt;
  if (!dense_state_decided(dfa, state, memo)) return std::nullopt;
  return ProbeMatch{m->pattern, static_cast<std::uint32_t>(m->end - start)};
}

}  // namespace quenvik::regex
