// Encoding and decoding scalar values (see utf8.h).
#include "engine/base/utf8.h"

#include "engine/base/common.h"

namespace quenvik {

// Picks the shortest form by range and returns the bytes written, or 0 with `out` untouched for a
// surrogate or a value above 0x10FFFF. U+20AC gives E2 82 AC.
int encode_utf8(char32_t cp, std::uint8_t out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<std::uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  // Tested before the three-byte branch, whose range would otherwise take surrogates in.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp <= 0x10FFFF) {
    out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 4;
  }
  return 0;
}

// Throws before appending, so a refused value leaves `out` as it was.
void append_utf8(std::string& out, char32_t cp) {
  std::uint8_t bytes[4];
  const int n = encode_utf8(cp, bytes);
  if (n == 0) throw InternalError("code point " + std::to_string(cp) + " is not a Unicode scalar value");
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// On failure `cp` may hold a partial value; `len` is set only on success.
bool decode_utf8(const std::uint8_t* text, std::size_t size, std::size_t i, char32_t& cp, int& len) {
  if (i >= size) return false;
  std::uint8_t b = text[i];
  if (b < 0x80) {
    cp = b;
    len = 1;
    return true;
  }
  int n;
  char32_t min;
  // C0 and C1 are left out: they could only lead overlong forms of values below 0x80.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
    min = 0x10000;
  } else {
    return false;
  }
  // `i < size` holds here, so the subtraction cannot wrap.
  if (size - i < static_cast<std::size_t>(n)) return false;
  for (int k = 1; k < n; ++k) {
    std::uint8_t c = text[i + k];
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  // `min` refuses overlong forms: E0 9F BF decodes to 0x7FF, below 0x800. F4 90 80 80 gives
  // 0x110000, past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

// Steps back to a possible lead byte, then decodes forward with `i` as the size, so nothing from
// `i` on is read.
bool decode_last_utf8(const std::uint8_t* text, std::size_t i, char32_t& cp) {
  if (i == 0) return false;
  std::size_t start = i - 1;
  // A scalar value has at most three continuation bytes.
  while (start > 0 && i - start < 4 && (text[start] & 0xC0) == 0x80) --start;
  int len = 0;
  if (!decode_utf8(text, i, start, cp, len)) return false;
  // Refuses stray continuation bytes: for 41 80, the decode at 41 ends at 1, not 2.
  return start + static_cast<std::size_t>(len) == i;
}

// Returns the offset where the first ill-formed sequence starts, or npos, also for empty text.
std::size_t find_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    int len = 0;
    if (!decode_utf8(text, i, cp, len)) return i;
    i += static_cast<std::size_t>(len);
  }
  return std::string_view::npos;
}

}  // namespace quenvik
