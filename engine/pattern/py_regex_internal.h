// Helpers shared by the two halves of the Python pattern translation (the
// pass in py_regex.cpp and its pure rules in py_regex_rules.cpp); not for use
// outside them.
//
// Characters are handled as code points. A byte that is not part of valid
// UTF-8 is decoded as U+DC00 + byte (never produced by valid UTF-8, which has
// no surrogates) and encoded back as that same byte, so such bytes pass
// through the translation unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvik::py_regex_detail {

inline constexpr char32_t kRawByteBase = 0xDC00;

// Decodes `text` into code points and the byte offset of each.
void decode_utf8(std::string_view text, std::vector<char32_t>& chars, std::vector<std::uint64_t>& offsets);

// Appends c as UTF-8 (a raw-byte stand-in as its byte).
void append_utf8(std::string& out, char32_t c);

// Appends "\x{" + lower-case hex without leading zeros + "}".
void append_hex_escape(std::string& out, std::uint32_t value);

// Inside a class under ASCII mode: the members written for \d \w \s (a set)
// and \D \W \S (a nested negated class); none for other letters.
std::optional<std::string> ascii_class_shorthand(char32_t letter);

}  // namespace quenvik::py_regex_detail
