// UTF-8 sequences of code-point ranges, checked against every scalar value,
// and the one encoder, decoder and validity check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/common.h"
#include "engine/regex/utf8.h"

using namespace quenvik::regex;

namespace {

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
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      std::uint8_t b[4];
      int n = encode_utf8(cp, b);
      bool in = false;
      for (const ClassRange& r : set) in = in || (cp >= r.lo && cp <= r.hi);
      ASSERT_EQ(sequences_match(seqs, b, n), in) << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
}

TEST(RegexUtf8, DecodesForwardAndBackward) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
  struct Row {
    std::size_t at;
    char32_t cp;
    int len;
  };
  const Row rows[] = {{0, 'a', 1}, {1, 0xE9, 2}, {3, 0x20AC, 3}, {6, 0x1F600, 4}};
  for (const Row& r : rows) {
    char32_t cp;
    int len;
    ASSERT_TRUE(decode_utf8(b, text.size(), r.at, cp, len));
    EXPECT_EQ(static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(r.cp));
    EXPECT_EQ(len, r.len);
    ASSERT_TRUE(decode_last_utf8(b, r.at + r.len, cp));
    EXPECT_EQ(static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(r.cp));
  }
  char32_t cp;
  int len;
  EXPECT_FALSE(decode_utf8(b, text.size(), 2, cp, len));  // continuation byte
  EXPECT_FALSE(decode_utf8(b, 5, 3, cp, len));            // truncated
  EXPECT_FALSE(decode_last_utf8(b, 2, cp));               // ends inside a sequence
  const std::uint8_t overlong[] = {0xC0, 0x80, 0xED, 0xA0, 0x80};
  EXPECT_FALSE(decode_utf8(overlong, 5, 0, cp, len));
  EXPECT_FALSE(decode_utf8(overlong, 5, 2, cp, len));  // a surrogate
}

TEST(RegexUtf8, FirstInvalidSequence) {
  const std::size_t none = std::string::npos;
  const std::pair<std::string, std::size_t> rows[] = {
      {"", none},
      {"plain", none},
      {"a\xC3\xA9\xF0\x9F\x98\x80", none},
      {"ab\x80", 2},            // a lone continuation byte
      {"a\xC3", 1},             // truncated
      {"\xC0\x80", 0},          // overlong
      {"x\xED\xA0\x80", 1},     // a surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xE2\x82\xAC\xFF", 3},  // never a lead byte
  };
  for (const auto& [text, at] : rows) EXPECT_EQ(find_invalid_utf8(text), at) << text;
}

TEST(RegexUtf8, AppendEncodesScalarValuesAndRefusesTheRest) {
  std::string out;
  for (char32_t cp : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_THROW(append_utf8(out, 0xD800), quenvik::InternalError);
  EXPECT_THROW(append_utf8(out, 0x110000), quenvik::InternalError);
}

}  // namespace
