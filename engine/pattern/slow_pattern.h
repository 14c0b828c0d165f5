// Analysis of the patterns that only the backtracking engine can run, over
// the expression tree of engine/regex/expr_tree.h: whether a pattern can be
// searched on a text slice that starts at the match position
// (min_width_before), the maximum width of look-behind bodies (max_width),
// and the bytes with which a match can begin (first_bytes, the scanner's
// prefilter). Widths count characters; kUnboundedCount stands for a width too
// large to count and sums and products saturate there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/regex/expr_tree.h"

namespace quenvik {

struct FirstBytes {
  std::array<std::uint8_t, 256> bytes{};  // non-zero: the byte can begin a match
  bool nullable = false;                  // the expression can match the empty string
};

// The minimum width of a match of `node`, given that the enclosing pattern
// matches at least `before` characters in front of it; none when a
// look-behind or backward assertion inside could look before the match start.
std::optional<std::uint64_t> min_width_before(const regex::ExprNode& node, std::uint64_t before);

// The maximum width; none when unbounded or not boundable.
std::optional<std::uint64_t> max_width(const regex::ExprNode& node);

// The bytes with which a match can begin; none when they cannot be bounded.
// Case-insensitive ASCII letters also admit the lead bytes of their non-ASCII
// case partners (U+212A for k, U+017F for s, U+0130/U+0131 for i), which
// case-insensitive matching accepts.
std::optional<FirstBytes> first_bytes(const regex::ExprNode& node);

// The input bytes, followed when `case_insensitive` by the other case of every
// ASCII letter among them, in input order (duplicates may occur).
std::vector<std::uint8_t> ascii_case_variants(const std::vector<std::uint8_t>& bytes, bool case_insensitive);

}  // namespace quenvik
