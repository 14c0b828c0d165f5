// UTF-8 for the whole engine: the one encoder and decoder of scalar values
// and the validity check. Surrogates (U+D800..U+DFFF) have no UTF-8 form;
// the decoder refuses them, overlong forms and values past U+10FFFF. The
// regex layer builds its byte-level classes on top of it (regex/utf8.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenvik {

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

}  // namespace quenvik
