// The token inputs' shared matching step and the pre-lexed token list.
#include "engine/earley/scan.h"

#include <algorithm>

namespace quenvik {

// Offers at most one match per position: the list's token there, when its type id is among the
// expected terminals. PrelexedTokens adds an end check, which lets a caller tell an unexpected
// token (true with an empty `out`) from the end of the list (false).
void TokenListInput::matches_at(std::uint64_t position, std::span<const std::uint32_t> expected,
                                std::vector<ScanMatch>& out) {
  out.clear();
  if (position >= tokens_.size()) return;
  const LexedToken& token = tokens_[static_cast<std::size_t>(position)];
  if (std::find(expected.begin(), expected.end(), token.type_id) == expected.end()) return;
  out.push_back({token, position + 1, 0});
}

std::expected<bool, ParseError> PrelexedTokens::try_matches_at(std::uint64_t position,
                                                               std::span<const std::uint32_t> expected,
                                                               std::span<const std::uint32_t>,
                                                               std::vector<ScanMatch>& out) {
  // At the end `out` keeps its earlier contents, so it may be read only after true.
  if (position >= tokens_.size()) return false;
  matches_at(position, expected, out);
  return true;
}

}  // namespace quenvik
