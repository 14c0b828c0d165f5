// Terminal patterns to regexps: literal escaping and flag wrapping, the flag
// merge, and the escaped-string rewrite.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pattern/terminal_regexp.h"

using quenvik::Pattern;
using quenvik::PatternKind;
using quenvik::TerminalDef;

namespace {

// Builds patterns by hand and checks how they become regexp text, how flag letters combine with
// global flag bits, and when the escaped-string terminal is rewritten. Two small builders make a
// literal or a regexp pattern, and the rewrite test wraps them into terminals with a preset width
// so that a dropped width shows.
Pattern str(std::string value, std::string flags = "") {
  Pattern p;
  p.kind = PatternKind::PatternStr;
  p.value = std::move(value);
  p.flags = std::move(flags);
  return p;
}

Pattern re(std::string value, std::string flags = "") {
  Pattern p = str(std::move(value), std::move(flags));
  p.kind = PatternKind::PatternRE;
  return p;
}

// Literals are escaped byte by byte, so UTF-8 sequences pass through unchanged, while regexp
// values are not escaped at all. Flags wrap from the inside out: "im" puts i innermost and gives
// "(?m:(?i:a\\.))". An empty literal with a flag still gets its group.
TEST(PatternToRegexp, EscapesLiteralsAndWrapsFlags) {
  struct Row {
    Pattern pattern;
    std::string text;
  };
  const std::vector<Row> rows = {
      {str("a+b"), "a\\+b"},
      {str("\t"), "\\\t"},  // a backslash and the tab itself
      {str("\n\v\f\r x"), "\\\n\\\v\\\f\\\r\\ x"},
      {str("#$&()*+-.?[\\]^{|}~"), "\\#\\$\\&\\(\\)\\*\\+\\-\\.\\?\\[\\\\\\]\\^\\{\\|\\}\\~"},
      {str("\"',/:;<=>@_`!%0aZ"), "\"',/:;<=>@_`!%0aZ"},
      {str("\xc3\xa9\xe2\x82\xac"), "\xc3\xa9\xe2\x82\xac"},
      {str("", "i"), "(?i:)"},
      {str("a.", "im"), "(?m:(?i:a\\.))"},
      {re("a+b"), "a+b"},
      {re("[a-z]+", "xs"), "(?s:(?x:[a-z]+))"},
  };
  for (const Row& r : rows) EXPECT_EQ(quenvik::pattern_to_regexp(r.pattern), r.text) << r.pattern.value;
}

// Letters and bits are merged by union: "i" with 8 sets both ignore_case and multiline. The letter
// "s" and the bit 16 leave no trace in the result, and neither do "l", "u", 4, 32 or 256.
TEST(MergeRegexFlags, LettersAndGlobalBits) {
  using quenvik::merge_regex_flags;
  using quenvik::PyRegexFlags;
  EXPECT_EQ(merge_regex_flags("i", 8), (PyRegexFlags{.verbose = false, .multiline = true, .ignore_case = true}));
  EXPECT_EQ(merge_regex_flags("s", 16), PyRegexFlags{});
  EXPECT_EQ(merge_regex_flags("x", 0), (PyRegexFlags{.verbose = true}));
  EXPECT_EQ(merge_regex_flags("", 64 | 2), (PyRegexFlags{.verbose = true, .ignore_case = true}));
  EXPECT_EQ(merge_regex_flags("mlu", 32 | 4 | 256), (PyRegexFlags{.multiline = true}));
}

TEST(RewriteEscapedString, OnlyTheExactFlaglessLookBehindForm) {
  const std::string look_behind = R"(".*?(?<!\\)(\\\\)*?")";
  const std::string rewritten = R"("[^"\\\n]*(?:\\.[^"\\\n]*)*")";
  // The lengths guard the raw literals: the double quotes just inside R"(...)" belong to the
  // pattern, and a lost backslash would change the count.
  ASSERT_EQ(look_behind.size(), 20u);
  ASSERT_EQ(rewritten.size(), 28u);

  auto terminal = [](Pattern p, std::string name) {
    p.width = std::make_pair(std::uint64_t{2}, std::uint64_t{~0ull});
    p.raw = "raw";
    return TerminalDef{std::move(p), std::move(name), 3};
  };
  const std::vector<TerminalDef> original = {
      terminal(re(look_behind), "STRING"),
      terminal(re(look_behind, "i"), "ISTRING"),  // its regexp text is wrapped: left alone
      terminal(str(look_behind), "LITERAL"),      // escaped: left alone
      terminal(re(look_behind + " "), "OTHER"),
  };

  // With re.S the form keeps its look-behind.
  auto with_dotall = original;
  // Adding 16 to the global flags is enough to keep every terminal unchanged.
  quenvik::rewrite_escaped_string_terminals(with_dotall, 16 | 2);
  EXPECT_EQ(with_dotall, original);

  auto terminals = original;
  // The global bit 2 does not stop the rewrite, although the same flag on the pattern itself does.
  quenvik::rewrite_escaped_string_terminals(terminals, 2);
  EXPECT_EQ(terminals[0].pattern.value, rewritten);
  // The stored width described the old text, so it is cleared, while name, priority, raw and kind
  // survive.
  EXPECT_FALSE(terminals[0].pattern.width.has_value());
  EXPECT_EQ(terminals[0].pattern.kind, PatternKind::PatternRE);
  EXPECT_EQ(terminals[0].pattern.flags, "");
  EXPECT_EQ(terminals[0].pattern.raw, "raw");
  EXPECT_EQ(terminals[0].name, "STRING");
  EXPECT_EQ(terminals[0].priority, 3);
  for (std::size_t i = 1; i < terminals.size(); ++i) EXPECT_EQ(terminals[i], original[i]) << i;
}

}  // namespace
