// The engine's one UTF-8 encoder, decoder and validity check.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/base/common.h"
#include "engine/base/utf8.h"

using namespace quenvik;

namespace {

TEST(Utf8, DecodesForwardAndBackward) {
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

TEST(Utf8, FirstInvalidSequence) {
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

TEST(Utf8, AppendEncodesScalarValuesAndRefusesTheRest) {
  std::string out;
  for (char32_t cp : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_THROW(append_utf8(out, 0xD800), InternalError);
  EXPECT_THROW(append_utf8(out, 0x110000), InternalError);
}

}  // namespace
