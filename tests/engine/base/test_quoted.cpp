// The quoted form of user text in messages: escapes by character class, the
// list form, and the bound on how much of a text a message quotes.
#include <gtest/gtest.h>

#include "engine/base/quoted.h"

using quenvik::debug_quoted;
using quenvik::debug_quoted_list;
using quenvik::kMaxQuotedChars;
using quenvik::message_excerpt;

TEST(Quoted, EscapesByCharacterClass) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"start", "\"start\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},                             // controls
      {"\xc2\x85", "\"\\u{85}\""},                                   // C1 control
      {"it's", "\"it's\""},                                          // the single quote stands
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII stays raw
      {"e\xcc\x81", "\"e\\u{301}\""},                                // grapheme extender
      {"\xc2\xa0", "\"\\u{a0}\""},                                   // a space other than U+0020
      {"\xe2\x80\xa8", "\"\\u{2028}\""},                             // line separator
      {"\xe2\x80\x8b", "\"\\u{200b}\""},                             // format
      {"\xee\x80\x80", "\"\\u{e000}\""},                             // private use
      {"\xf4\x8f\xbf\xbf", "\"\\u{10ffff}\""},                       // unassigned
      {"a\xff", "\"a\\u{fffd}\""},                                   // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

TEST(Quoted, Lists) {
  EXPECT_EQ(debug_quoted_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_quoted_list(std::vector<std::string>{"a"}), "[\"a\"]");
  EXPECT_EQ(debug_quoted_list(std::vector<std::string>{"a", "b\""}), "[\"a\", \"b\\\"\"]");
}

TEST(Quoted, SingleCharacters) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'$', "'$'"}, {U'\'', "'\\''"},    {U'"', "'\"'"},       {U'\\', "'\\\\'"},       {U'\n', "'\\n'"},
      {0, "'\\0'"},  {0x1F, "'\\u{1f}'"}, {0xE9, "'\xc3\xa9'"}, {0xD800, "'\\u{d800}'"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(quenvik::debug_quoted_char(c), want) << static_cast<std::uint32_t>(c);
}

TEST(Quoted, MessagesQuoteABoundedExcerpt) {
  const std::string ellipsis = "\u2026";
  const std::string all(kMaxQuotedChars, 'a');
  const std::string euro = "\xe2\x82\xac";
  std::string euros;
  for (std::size_t i = 0; i < kMaxQuotedChars; ++i) euros += euro;
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {all, all},
      {all + "b", all + ellipsis},
      // Cut before a character of several bytes, never inside it.
      {all.substr(1) + euro + "b", all.substr(1) + euro + ellipsis},
      {all + euro, all + ellipsis},
      {euros, euros},
      {euros + "b", euros + ellipsis},
      // A byte that is not valid UTF-8 counts as a character.
      {std::string(kMaxQuotedChars + 1, '\xff'), std::string(kMaxQuotedChars, '\xff') + ellipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(message_excerpt(c.in), c.out) << c.in.size();

  const std::string long_text = all + "b";
  EXPECT_EQ(debug_quoted(long_text), "\"" + all + ellipsis + "\"");
  EXPECT_EQ(debug_quoted_list(std::vector<std::string>{long_text}), "[\"" + all + ellipsis + "\"]");
  EXPECT_EQ(quenvik::debug_quoted_whole(long_text), "\"" + long_text + "\"");
}
