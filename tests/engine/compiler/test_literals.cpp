// Grammar literals as patterns: string and regexp tokens with their flags,
// escape decoding (what is decoded, what is kept for the regex engine),
// ranges, and every refusal with its exact message.
#include <gtest/gtest.h>

#include "engine/compiler/literals.h"

using namespace quenvik;

namespace {
constexpr auto S = ExprLiteralKind::String;
constexpr auto R = ExprLiteralKind::Regexp;
}  // namespace

TEST(Literals, Patterns) {
  struct Case {
    ExprLiteralKind kind;
    std::string text;
    std::string value;
    std::string flags;
    PatternKind pattern_kind;
  };
  // Escapes decode differently by kind. In a string, `\\` becomes one backslash and `\"` a bare
  // quote, while `\.` and `\'` keep their backslash; a regexp keeps even `\\` as two. Flags come
  // out in the fixed order i, m, s, l, u, x however they were written, so `xusmil` gives `imslux`.
  const Case cases[] = {
      {S, R"("if"i)", "if", "i", PatternKind::PatternStr},
      {R, "/a+/mi", "a+", "im", PatternKind::PatternRE},
      {R, "/a/xusmil", "a", "imslux", PatternKind::PatternRE},
      {S, R"("a\nb")", "a\nb", "", PatternKind::PatternStr},
      {S, R"("a\\b")", "a\\b", "", PatternKind::PatternStr},
      {S, R"("a\.b")", "a\\.b", "", PatternKind::PatternStr},
      {S, R"("\t\r\f")", "\t\r\f", "", PatternKind::PatternStr},
      {R, R"(/\d+\/x/)", "\\d+\\/x", "", PatternKind::PatternRE},
      {R, R"(/\\/)", "\\\\", "", PatternKind::PatternRE},
      {S, R"("\x41")", "A", "", PatternKind::PatternStr},
      {S, R"("\u00e9")", "\xC3\xA9", "", PatternKind::PatternStr},
      {S, R"("\U0001F600")", "\xF0\x9F\x98\x80", "", PatternKind::PatternStr},
      {S, R"("it's")", "it's", "", PatternKind::PatternStr},
      {S, R"("\'")", "\\'", "", PatternKind::PatternStr},
      {S, R"("say \"hi\"")", "say \"hi\"", "", PatternKind::PatternStr},
      {S, R"("\\\\")", "\\\\", "", PatternKind::PatternStr},
      {R, "/a\nb/x", "a\nb", "x", PatternKind::PatternRE},
      {S, "\"\xC3\xA9t\xC3\xA9\"", "\xC3\xA9t\xC3\xA9", "", PatternKind::PatternStr},
  };
  for (const Case& c : cases) {
    auto p = literal_to_pattern(c.kind, c.text);
    // Stops the test at the first refused row, since the checks below dereference the result.
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    EXPECT_EQ(p->value, c.value) << c.text;
    EXPECT_EQ(p->flags, c.flags) << c.text;
    EXPECT_EQ(p->kind, c.pattern_kind) << c.text;
    // The raw text keeps its delimiters and the flags as typed: `/a+/mi` stays that way although
    // the flags read `im`.
    EXPECT_EQ(p->raw, c.text) << c.text;
    EXPECT_FALSE(p->width) << c.text;
  }
}

TEST(Literals, Refusals) {
  struct Case {
    ExprLiteralKind kind;
    std::string text;
    std::string message;
  };
  // Messages that quote the literal show it escaped again, so one backslash in the input appears
  // as two. The newline row with flag `i` is the counterpart of the `/x` row in the accepted
  // table. In the last row the backslash takes the closing quote, leaving the escape unfinished.
  const Case cases[] = {
      {S, R"("")", R"(Empty terminals are not allowed (""))"},
      {S, R"("\x4")", R"((unicode error) truncated \xXX escape in "\\x4")"},
      {S, R"("\xg1")", R"((unicode error) truncated \xXX escape in "\\xg1")"},
      {S, R"("\ud800")", R"(Lone surrogate code point \d800 (U+D800) is not representable in UTF-8)"},
      {S, R"("\U00110000")", R"((unicode error) illegal code point \00110000)"},
      {S, "\"a\nb\"", "You cannot put newlines in string literals"},
      {R, "/a\nb/i", "You can only use newlines in regular expressions with the `x` (verbose) flag"},
      {S, "abc", "internal terminal-compile error: literal has no delimiter: \"abc\""},
      {S, R"("a"q)", R"(Unknown options: "q")"},
      {S, R"(/a")", R"(internal terminal-compile error: bad literal delimiters: "/a\"")"},
      {S, R"(")", R"(internal terminal-compile error: bad literal delimiters: "\"")"},
      {S, R"("a\")", R"(Literal ended unexpectedly (bad escaping): `"a\\"`)"},
  };
  for (const Case& c : cases) {
    auto p = literal_to_pattern(c.kind, c.text);
    // The streamed value is evaluated when the assertion fails, which is when the result holds a
    // pattern to print.
    ASSERT_FALSE(p) << c.text << " gave " << p->value;
    EXPECT_EQ(p.error(), c.message) << c.text;
  }
}

TEST(Literals, Ranges) {
  auto az = range_to_pattern(R"("a")", R"("z")");
  ASSERT_TRUE(az);
  EXPECT_EQ(az->value, "[a-z]");
  EXPECT_EQ(az->kind, PatternKind::PatternRE);
  EXPECT_TRUE(az->flags.empty());
  // A range is built from two literals, so there is no single source text to record.
  EXPECT_FALSE(az->raw);

  // The endpoints go into the class as backslash and letter, not as decoded control characters.
  auto escaped = range_to_pattern(R"("\n")", R"("\r")");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->value, R"([\n-\r])");

  // Each endpoint is two bytes but one character, U+00E0 and U+00FF, so it passes the
  // single-character check.
  auto wide = range_to_pattern("\"\xC3\xA0\"", "\"\xC3\xBF\"");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->value, "[\xC3\xA0-\xC3\xBF]");

  // The class's own signs as endpoints stay characters: a bare `^` first
  // would negate the class, a bare `]` would close it before its end.
  struct Signs {
    std::string start, end, value;
  };
  // A `-` endpoint is escaped as well, which keeps it apart from the dash that forms the range;
  // `!` needs no backslash.
  const Signs signs[] = {
      {R"("^")", R"("z")", R"([\^-z])"},
      {R"("!")", R"("]")", R"([!-\]])"},
      {R"("[")", R"("-")", R"([\[-\-])"},
  };
  for (const Signs& sign : signs) {
    auto p = range_to_pattern(sign.start, sign.end);
    ASSERT_TRUE(p) << sign.start;
    EXPECT_EQ(p->value, sign.value);
  }

  struct Bad {
    std::string start, end, message;
  };
  // An escaped backslash is refused as an endpoint although `\n` is accepted. A malformed escape
  // reports the same message as in a plain literal, and a lone quote is too short to have two
  // delimiters.
  const Bad bad[] = {
      {R"("ab")", R"("z")", R"(Bad range: "ab".."z" (endpoints must be single characters))"},
      {R"("a")", R"("\\")", R"(Bad range: "a".."\\" (endpoints must be single characters))"},
      {R"("a")", R"("\x4")", R"((unicode error) truncated \xXX escape in "\\x4")"},
      {R"(")", R"("z")", R"(internal terminal-compile error: range endpoint too short: "\"")"},
  };
  for (const Bad& b : bad) {
    auto p = range_to_pattern(b.start, b.end);
    ASSERT_FALSE(p) << b.start;
    EXPECT_EQ(p.error(), b.message);
  }
}

TEST(Literals, StripDelimitersCountsCharacters) {
  // Six bytes but four characters: one whole two-byte character goes from each end. The literal is
  // split because `a` and `b` are hex digits and would otherwise extend the `\xA9` escape.
  EXPECT_EQ(*strip_delimiters("\xC3\xA9"
                              "ab"
                              "\xC3\xA9"),
            "ab");
  // One character cannot serve as both delimiters, even though it is two bytes long.
  EXPECT_FALSE(strip_delimiters("\xC3\xA9"));
}
