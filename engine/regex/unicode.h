// Code-point sets for the regex dialect, all taken from ICU so that the
// automaton engine and the backtracking adapter agree character for
// character: set algebra over sorted ranges, the shorthand classes with
// Python's meanings (\d = Nd; \w = letters, numeric characters and '_';
// \s = White_Space plus U+001C..U+001F), \p{..} properties, the ASCII-only
// POSIX classes and the case closure used for case-insensitive matching
// (two characters match when their simple lower-case mappings are equal or
// their simple upper-case mappings are equal).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/regex/hir.h"

namespace quenvik::regex {

// Sorted, non-overlapping, non-adjacent inclusive ranges (the Hir class form).
using RangeSet = std::vector<ClassRange>;

inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Sorts and merges arbitrary ranges into canonical form.
RangeSet normalize_ranges(RangeSet ranges);
RangeSet union_ranges(const RangeSet& a, const RangeSet& b);
RangeSet intersect_ranges(const RangeSet& a, const RangeSet& b);
RangeSet subtract_ranges(const RangeSet& a, const RangeSet& b);
RangeSet symmetric_difference_ranges(const RangeSet& a, const RangeSet& b);
// The Unicode scalar values (surrogates excluded) that are not in `a`.
RangeSet complement_ranges(const RangeSet& a);
bool ranges_contain(const RangeSet& a, char32_t c);

// Every Unicode scalar value, and every one except '\n' (the two dots).
const RangeSet& any_char_set();
const RangeSet& any_but_newline_set();

const RangeSet& digit_set();      // \d
const RangeSet& word_set();       // \w (also the word set of \b and \B)
const RangeSet& space_set();      // \s
bool is_white_space(char32_t c);  // the White_Space property (verbose mode skips these)
bool is_word_char(char32_t c);

// \p{name}: a general category, script or binary property; none when ICU
// does not know the name.
std::optional<RangeSet> property_set(std::string_view name);
// [[:name:]]: the ASCII-only POSIX classes; none for an unknown name.
std::optional<RangeSet> posix_ascii_set(std::string_view name);

// The characters that match c when case is ignored, c included, sorted.
std::vector<char32_t> case_partners(char32_t c);
// The set of characters that match some member of `a` when case is ignored.
RangeSet case_closure(const RangeSet& a);

}  // namespace quenvik::regex
