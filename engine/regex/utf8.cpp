// Splitting code-point ranges at the points where UTF-8 changes its encoding
// length or where a lead byte changes, until each chunk encodes to one run of
// byte ranges. The work list replaces recursion; its depth is bounded by the
// few split points a range can have.
#include "engine/regex/utf8.h"

#include <algorithm>

namespace quenvik::regex {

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
