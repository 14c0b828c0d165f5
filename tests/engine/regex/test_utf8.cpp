// UTF-8 sequences of code-point ranges, checked against every scalar value.
#include <gtest/gtest.h>

#include <vector>

#include "engine/regex/utf8.h"

using namespace quenvik::regex;

namespace {

// Checks that utf8_sequences covers exactly the code points of its input ranges. Each scalar value
// is encoded and passed to sequences_match, which counts the sequences of that length whose byte
// ranges hold it; the answer must agree with a direct search of the input. Two hits are a failure
// as well, so the sequences must be disjoint even where the input ranges overlap.
bool sequences_match(const std::vector<Utf8Sequence>& seqs, const std::uint8_t* b, int n) {
  int hits = 0;
  for (const Utf8Sequence& s : seqs) {
    if (s.len != n) continue;
    bool ok = true;
    for (int k = 0; k < n && ok; ++k) ok = b[k] >= s.ranges[k].lo && b[k] <= s.ranges[k].hi;
    hits += ok;
  }
  if (hits > 1) ADD_FAILURE() << "overlapping sequences";
  return hits == 1;
}

TEST(RegexUtf8, SequencesCoverExactlyTheRanges) {
  const std::vector<std::vector<ClassRange>> sets = {
      {{0, 0x10FFFF}},
      {{'a', 'z'}, {0xE9, 0xE9}, {0x3B1, 0x3C9}},
      {{0x7F, 0x80}, {0x7FF, 0x800}, {0xFFFF, 0x10000}},
      {{0xD000, 0xE100}},                          // spans the surrogates
      {{0x1000, 0x1005}, {0x1010, 0x1015}},        // shared lead and second bytes
      {{0x10, 0x20}, {0x15, 0x30}, {0x31, 0x40}},  // overlapping and adjacent input
      {{0x10FFF0, 0x110010}},                      // past the last scalar value
  };
  for (const auto& set : sets) {
    auto seqs = utf8_sequences(set);
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      // Surrogates have no UTF-8 encoding, so D000-E100 is checked only on either side of them.
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      std::uint8_t b[4];
      int n = quenvik::encode_utf8(cp, b);
      bool in = false;
      for (const ClassRange& r : set) in = in || (cp >= r.lo && cp <= r.hi);
      ASSERT_EQ(sequences_match(seqs, b, n), in) << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
}

}  // namespace
