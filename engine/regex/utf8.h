// UTF-8 for the whole engine: the one encoder and decoder of scalar values,
// the validity check, and code-point ranges to UTF-8 byte sequences, the
// first stage of compiling a class into the byte-level automaton. Each output
// sequence is a run of one to four byte ranges; a byte string matches the
// class exactly when it matches one sequence, so no automaton built from them
// can split a code point. Surrogates (U+D800..U+DFFF) have no UTF-8 form and
// are left out; the decoder refuses them, overlong forms and values past
// U+10FFFF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/regex/hir.h"

namespace quenvik::regex {

struct Utf8Range {
  std::uint8_t lo;
  std::uint8_t hi;
  friend bool operator==(const Utf8Range&, const Utf8Range&) = default;
};

struct Utf8Sequence {
  std::uint8_t len = 0;  // 1..4
  std::array<Utf8Range, 4> ranges{};
  friend bool operator==(const Utf8Sequence&, const Utf8Sequence&) = default;
};

// The sequences for the union of `ranges` (any order, overlaps allowed), in
// ascending code-point order. Code points above U+10FFFF are dropped.
std::vector<Utf8Sequence> utf8_sequences(std::span<const ClassRange> ranges);

// Encodes one scalar value; returns the number of bytes written (0 for a
// surrogate or a value above U+10FFFF).
int encode_utf8(char32_t cp, std::uint8_t out[4]);

// Appends the UTF-8 encoding of a scalar value; a surrogate or a value above
// U+10FFFF is a broken invariant.
void append_utf8(std::string& out, char32_t cp);

// Decodes the scalar value that starts at text[i]; returns false on a
// malformed or truncated sequence. `len` receives the bytes consumed.
bool decode_utf8(const std::uint8_t* text, std::size_t size, std::size_t i, char32_t& cp, int& len);
inline bool decode_utf8(std::string_view text, std::size_t i, char32_t& cp, int& len) {
  return decode_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), i, cp, len);
}

// Decodes the scalar value that ends right before text[i].
bool decode_last_utf8(const std::uint8_t* text, std::size_t i, char32_t& cp);

// Byte offset of the first invalid UTF-8 sequence (overlong forms,
// surrogates and values past U+10FFFF included), or npos.
std::size_t find_invalid_utf8(std::string_view text);

}  // namespace quenvik::regex
