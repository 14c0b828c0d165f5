// Pattern width analysis: how many characters a match of a terminal's
// regexp can span at least and at most, measured on the plain syntax tree
// when the pattern syntax parser accepts the text, else after the rewrites
// that bring back-references, look-around and atomic groups into its reach,
// and as a last resort by asking the backtracking engine whether the pattern
// matches the empty text. Also the newline test of the lexer build
// (parse_pattern_tree, may_match_newline). Widths count characters; kUnbounded
// (all bits set) means unbounded and every sum and product saturates there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/regex/hir.h"

namespace quenvik {

inline constexpr std::uint64_t kUnboundedWidth = ~std::uint64_t{0};

struct Width {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  friend bool operator==(const Width&, const Width&) = default;
};

// The width of a regexp text in the engine syntax. `g_regex_flags` are the
// global Python flag bits (re.I 2, re.M 8, re.S 16, re.X 64) that the scanner
// applies to the pattern; they are merged in as the scanner does, because
// verbose mode changes what a pattern matches. Errors:
// "uncompilable regex `{}`: unresolved back-reference" and
// "uncompilable regex `{}`: {}".
std::expected<Width, std::string> pattern_width(std::string_view text, std::uint32_t g_regex_flags = 0);

Width tree_width(const regex::Hir& node);

// The plain tree under the default settings ('.' also matches '\n' when
// `dot_matches_newline`); none when the parser rejects the text.
std::optional<regex::Hir> parse_pattern_tree(std::string_view text, bool dot_matches_newline);

bool may_match_newline(const regex::Hir& node);

// Whether the lexer counts line feeds in matches of this regexp: the tree of
// parse_pattern_tree, else of the rewritten text; true when neither parses or
// a back-reference cannot be inlined.
bool regexp_may_match_newline(std::string_view regexp, bool dot_matches_newline);

// The text rewrites (results are only parsed or measured, never matched).
// fill_empty_min_ranges gives none when no lower bound was filled.
std::optional<std::string> fill_empty_min_ranges(std::string_view text);
std::string rewrite_atomic_groups(std::string_view text);
std::expected<std::string, std::string> inline_back_references(std::string_view text);
std::string strip_lookarounds(std::string_view text);

}  // namespace quenvik
