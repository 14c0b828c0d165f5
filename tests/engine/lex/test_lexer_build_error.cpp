// Lexer build errors: every message byte for byte, the debug form, the
// divergent-construct table and the excerpt rule.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/common.h"
#include "engine/lex/lexer_build_error.h"

using quenvik::build_divergent_construct_error;
using quenvik::construct_excerpt;
using quenvik::ConstructKind;
using quenvik::LexerBuildError;

namespace {

// Written as UTF-8 bytes because the messages are compared byte for byte; an excerpt carries it at
// each end where pattern text was cut away.
const std::string kEllipsis = "\xe2\x80\xa6";  // U+2026
const std::string kDash = "\xe2\x80\x94";      // U+2014

TEST(LexerBuildError, Messages) {
  struct Row {
    LexerBuildError error;
    std::string message;
  };
  // The flag bits print as lowercase hex without padding, so 4 gives `0x4` and 128 gives `0x80`.
  // The last two rows differ in the hint: with one, the message ends in `; set ... to rewrite it`,
  // and with `std::nullopt` it stops right after the reason.
  const std::vector<Row> rows = {
      {{LexerBuildError::Uncompilable{"NAME", "slow union build failed: x"}},
       "cannot compile terminal `NAME`: slow union build failed: x"},
      {{LexerBuildError::ZeroWidth{"A"}}, "terminal `A` can match the empty string"},
      {{LexerBuildError::UnknownIgnore{"WS"}}, "%ignore references unknown terminal `WS`"},
      {{LexerBuildError::UnsupportedGlobalFlags{0x104}}, "unsupported g_regex_flags bits: 0x104"},
      {{LexerBuildError::UnsupportedGlobalFlags{4}}, "unsupported g_regex_flags bits: 0x4"},
      {{LexerBuildError::UnsupportedGlobalFlags{128}}, "unsupported g_regex_flags bits: 0x80"},
      {{LexerBuildError::UnsupportedGlobalFlags{0xFFFFFFFFu}}, "unsupported g_regex_flags bits: 0xffffffff"},
      {{LexerBuildError::DivergentConstruct{"T", "$", 5, "why", "abc", "translate_python_regex"}},
       "terminal `T` uses unsupported construct `$` at byte 5 of /abc/: why; set translate_python_regex to rewrite it"},
      {{LexerBuildError::DivergentConstruct{"T", "\\N{...}", 0, "why", "abc", std::nullopt}},
       "terminal `T` uses unsupported construct `\\N{...}` at byte 0 of /abc/: why"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.error.message(), r.message);
}

TEST(LexerBuildError, DebugForm) {
  struct Row {
    LexerBuildError error;
    std::string debug;
  };
  const std::vector<Row> rows = {
      {{LexerBuildError::ZeroWidth{"A"}}, R"(ZeroWidth { terminal: "A" })"},
      {{LexerBuildError::Uncompilable{"A", "say \"hi\"\\\n\t\r\x01\x7f\xc2\x85\xc3\xa9"}},
       R"(Uncompilable { terminal: "A", reason: "say \"hi\"\\\n\t\r\u{1}\u{7f}\u{85})"
       "\xc3\xa9\" }"},
      {{LexerBuildError::UnknownIgnore{"WS"}}, R"(UnknownIgnore { name: "WS" })"},
      {{LexerBuildError::UnsupportedGlobalFlags{260}}, R"(UnsupportedGlobalFlags { flags: 260 })"},
      {{LexerBuildError::DivergentConstruct{"T", "$", 12, "r", "a$", "translate_python_regex"}},
       R"(DivergentConstruct { terminal: "T", construct: "$", at: 12, reason: "r", pattern: "a$", )"
       R"(hint: Some("translate_python_regex") })"},
      {{LexerBuildError::DivergentConstruct{"T", "\\N{...}", 0, "r", "\\N{x}", std::nullopt}},
       R"(DivergentConstruct { terminal: "T", construct: "\\N{...}", at: 0, reason: "r", pattern: "\\N{x}", )"
       R"(hint: None })"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.error.debug_form(), r.debug);
}

// `per_state_build_failed` must leave by throwing, so `FAIL` is reached only if it returns. The
// text after the prefix is the debug form of the error, not its message.
TEST(LexerBuildError, PerStateBuildFailureStopsWithTheDebugForm) {
  try {
    quenvik::per_state_build_failed(LexerBuildError{LexerBuildError::ZeroWidth{"A"}});
    FAIL() << "no stop";
  } catch (const quenvik::InternalError& e) {
    EXPECT_STREQ(e.what(), R"(per-state contextual lexer build failed unexpectedly: ZeroWidth { terminal: "A" })");
  }
}

TEST(DivergentConstructTable, ExactReasonsNamesAndHints) {
  using K = ConstructKind;
  // These reasons are pinned word for word; the loop further down checks the form of the reason
  // for every kind.
  const std::pair<K, std::string> exact[] = {
      {K::BracketInClass, "an inner `[` is a literal member to Python, but opens a nested or POSIX class here"},
      {K::VerboseClassHash,
       "a `#` inside a class is a member to Python, but opens a comment here " + kDash + " which then eats the `]`"},
      {K::ConditionalGroup, "conditionals are not supported here"},
      {K::MidPatternGlobalFlags, "Python allows global inline flags only at the very start of a pattern"},
      {K::NothingToRepeat,
       "there is nothing here for a quantifier to repeat, which Python rejects too " + kDash +
           " an anchor, a word boundary, `|` and a bare `(?flags)` directive are not repeatable, and under the `x` "
           "flag a dropped space or comment can leave a quantifier with nothing in front of it"},
      {K::MultipleRepeat,
       "a quantifier already applies here, and Python calls a second one \"multiple repeat\" " + kDash +
           " only a lazy `?` or possessive `+` may follow a quantifier, and only against it, so under the `x` flag "
           "`a+ +` is two quantifiers rather than a possessive"},
  };
  for (const auto& [kind, reason] : exact) EXPECT_EQ(quenvik::divergent_construct_row(kind).reason, reason);

  // Walks the enumerators by value, which needs them to be contiguous from 0 to 13. A new kind
  // moves this bound and the out-of-range value 14 at the end of the test.
  for (int n = 0; n < 14; ++n) {
    const auto kind = static_cast<ConstructKind>(n);
    const auto row = quenvik::divergent_construct_row(kind);
    // The row names the construct as the pattern translation does.
    EXPECT_EQ(row.construct, quenvik::construct_kind_name(kind)) << n;
    EXPECT_FALSE(row.reason.empty()) << n;
    // Reasons are one sentence and end without a full stop; the message adds
    // the hint directly after them.
    EXPECT_EQ(row.reason.find(". "), std::string_view::npos) << n;
    EXPECT_NE(row.reason.back(), '.') << n;
    const auto error = build_divergent_construct_error("T", kind, 0, "x");
    const auto& d = std::get<LexerBuildError::DivergentConstruct>(error.value);
    // The hint depends on the enumerator order: kinds 0 to 6 carry one, 7 to 13 do not. Moving a
    // kind across that border changes its message.
    EXPECT_EQ(d.hint.has_value(), n <= 6) << n;
  }
  EXPECT_THROW(quenvik::divergent_construct_row(static_cast<ConstructKind>(14)), quenvik::InternalError);
}

// The reasons are read from the table, so only the assembly around them is checked here. The first
// pattern has 10 bytes and is shown whole; the second has 200 and is cut to bytes 70 to 129, which
// puts an ellipsis at both ends.
TEST(DivergentConstructError, FullMessages) {
  const auto dollar = build_divergent_construct_error("NUM", ConstructKind::DollarAnchor, 5, "01234$6789");
  EXPECT_EQ(dollar.message(), "terminal `NUM` uses unsupported construct `$` at byte 5 of /01234$6789/: " +
                                  std::string(quenvik::divergent_construct_row(ConstructKind::DollarAnchor).reason) +
                                  "; set translate_python_regex to rewrite it");

  const std::string text(200, 'a');
  const auto named = build_divergent_construct_error("CH", ConstructKind::NamedCharEscape, 100, text);
  EXPECT_EQ(named.message(), "terminal `CH` uses unsupported construct `\\N{...}` at byte 100 of /" + kEllipsis +
                                 std::string(60, 'a') + kEllipsis + "/: " +
                                 std::string(quenvik::divergent_construct_row(ConstructKind::NamedCharEscape).reason));
  const auto& d = std::get<LexerBuildError::DivergentConstruct>(named.value);
  EXPECT_EQ(d.terminal, "CH");
  EXPECT_EQ(d.at, 100u);
  EXPECT_FALSE(d.hint.has_value());
}

// Covers the half-open range [from, to), and the digit at offset i is i % 10 whatever `from` is.
// So `digits(70, 130)` equals that slice of `digits(0, 200)`, and an excerpt shifted by one byte
// shows up as a mismatch.
std::string digits(std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

TEST(DivergentConstructError, Excerpt) {
  struct Row {
    std::string text;
    std::uint64_t at;
    std::string excerpt;
  };
  const std::string multi = digits(0, 9) + "\xe2\x82\xac" + digits(12, 80);  // bytes 9..11 are one character
  const std::string tail = digits(0, 63) + "\xe2\x82\xac" + digits(66, 80);  // bytes 63..65 are one character
  // The window starts 30 bytes before `at`, but not before 0, and ends 60 bytes after its start.
  // With 61 bytes, `at` 30 gives 0 to 60 and cuts the end, while `at` 31 gives 1 to 61 and cuts
  // only the front. For `multi`, 40 - 30 = 10 lies inside a character, so the start becomes 9 and
  // the end 69, counted from the moved start. For `tail`, the end 4 + 60 = 64 lies inside a
  // character and moves on to 66.
  const std::vector<Row> rows = {
      {digits(0, 10), 5, digits(0, 10)},
      {digits(0, 200), 100, kEllipsis + digits(70, 130) + kEllipsis},
      {digits(0, 65), 35, kEllipsis + digits(5, 65)},
      {digits(0, 70), 35, kEllipsis + digits(5, 65) + kEllipsis},
      {digits(0, 60), 0, digits(0, 60)},
      {digits(0, 61), 0, digits(0, 60) + kEllipsis},
      {digits(0, 61), 30, digits(0, 60) + kEllipsis},
      {digits(0, 61), 31, kEllipsis + digits(1, 61)},
      // The start moves back to the first byte of the character it falls in.
      {multi, 40, kEllipsis + multi.substr(9, 60) + kEllipsis},
      // The end moves forward to the next character start.
      {tail, 34, kEllipsis + tail.substr(4, 62) + kEllipsis},
      // An offset past the text shows what is left: nothing.
      {digits(0, 10), 100, kEllipsis},
      {"", 0, ""},
  };
  for (const Row& r : rows) {
    // Names the row in a failure, since the loop would otherwise report the same source line for
    // all of them.
    SCOPED_TRACE(r.text + " at " + std::to_string(r.at));
    EXPECT_EQ(construct_excerpt(r.text, r.at), r.excerpt);
  }
}

}  // namespace
