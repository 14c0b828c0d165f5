// Encoding and decoding scalar values, and splitting code-point ranges at the
// points where UTF-8 changes its encoding length or where a lead byte
// changes, until each chunk encodes to one run of byte ranges. The work list
// replaces recursion; its depth is bounded by the few split points a range
// can have.
#include "engine/regex/utf8.h"

#include <algorithm>

#include "engine/base/common.h"

namespace quenvik::regex {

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

void append_utf8(std::string& out, char32_t cp) {
  std::uint8_t bytes[4];
  const int n = encode_utf8(cp, bytes);
  if (n == 0) throw InternalError("regex: code point " + std::to_string(cp) + " is not a Unicode scalar value");
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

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
  if (size - i < static_cast<std::size_t>(n)) return false;
  for (int k = 1; k < n; ++k) {
    std::uint8_t c = text[i + k];
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

bool decode_last_utf8(const std::uint8_t* text, std::size_t i, char32_t& cp) {
  if (i == 0) return false;
  std::size_t start = i - 1;
  // A scalar value has at most three continuation bytes.
  while (start > 0 && i - start < 4 && (text[start] & 0xC0) == 0x80) --start;
  int len = 0;
  if (!decode_utf8(text, i, start, cp, len)) return false;
  return start + static_cast<std::size_t>(len) == i;
}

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

namespace {

constexpr char32_t kMaxScalar = 0x10FFFF;

struct Chunk {
  char32_t lo, hi;
};

void split_range(char32_t lo, char32_t hi, std::vector<Utf8Sequence>& out) {
  std::vector<Chunk> work{{lo, hi}};
  while (!work.empty()) {
    Chunk p = work.back();
    work.pop_back();
    if (p.lo > p.hi) continue;
    // Surrogates have no encoding.
    if (p.lo <= 0xDFFF && p.hi >= 0xD800) {
      if (p.hi > 0xDFFF) work.push_back({0xE000, p.hi});
      if (p.lo < 0xD800) work.push_back({p.lo, 0xD7FF});
      continue;
    }
    // Split where the encoding length changes.
    bool split = false;
    for (char32_t max : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
      if (p.lo <= max && p.hi > max) {
        work.push_back({max + 1, p.hi});
        work.push_back({p.lo, max});
        split = true;
        break;
      }
    }
    if (split) continue;
    if (p.hi <= 0x7F) {
      Utf8Sequence s;
      s.len = 1;
      s.ranges[0] = {static_cast<std::uint8_t>(p.lo), static_cast<std::uint8_t>(p.hi)};
      out.push_back(s);
      continue;
    }
    // Split until the two ends differ only in a suffix of whole 6-bit groups
    // that the range covers completely.
    for (int k = 1; k < 4; ++k) {
      char32_t m = (char32_t{1} << (6 * k)) - 1;
      if ((p.lo & ~m) != (p.hi & ~m)) {
        if ((p.lo & m) != 0) {
          work.push_back({(p.lo | m) + 1, p.hi});
          work.push_back({p.lo, p.lo | m});
          split = true;
          break;
        }
        if ((p.hi & m) != m) {
          work.push_back({p.hi & ~m, p.hi});
          work.push_back({p.lo, (p.hi & ~m) - 1});
          split = true;
          break;
        }
      }
    }
    if (split) continue;
    std::uint8_t a[4], b[4];
    int n = encode_utf8(p.lo, a);
    int m = encode_utf8(p.hi, b);
    if (n == 0 || n != m) continue;  // cannot occur after the splits above
    Utf8Sequence s;
    s.len = static_cast<std::uint8_t>(n);
    for (int k = 0; k < n; ++k) s.ranges[k] = {a[k], b[k]};
    out.push_back(s);
  }
}

}  // namespace

std::vector<Utf8Sequence> utf8_sequences(std::span<const ClassRange> ranges) {
  std::vector<ClassRange> sorted;
  for (const ClassRange& r : ranges) {
    if (r.lo > r.hi || r.lo > kMaxScalar) continue;
    sorted.push_back({r.lo, std::min(r.hi, kMaxScalar)});
  }
  std::sort(sorted.begin(), sorted.end(), [](const ClassRange& x, const ClassRange& y) { return x.lo < y.lo; });
  std::vector<ClassRange> merged;
  for (const ClassRange& r : sorted) {
    if (!merged.empty() && r.lo <= merged.back().hi + 1) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  std::vector<Utf8Sequence> out;
  for (const ClassRange& r : merged) split_range(r.lo, r.hi, out);
  return out;
}

}  // namespace quenvik::regex
