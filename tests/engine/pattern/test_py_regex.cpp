// The Python pattern translation: tables of pattern -> translated text and
// found constructs (byte offsets), grouped by area, plus the pure pieces that
// the pass uses and the qv-dev `translate` op.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/common.h"
#include "engine/pattern/py_regex.h"
#include "tests/engine/support/qv_dev_child.h"

using quenvik::ConstructKind;
using quenvik::FoundConstruct;
using quenvik::PyRegexFlags;
using quenvik::PyRegexTranslation;
using quenvik::translate_py_regex;

namespace {

using K = ConstructKind;

// Each of these sets names at most one flag, so a row shows what that flag does by itself. ASCII
// mode is switched on inside a pattern instead, with (?a), which is why many rows pair that prefix
// with kIgnoreCase.
constexpr PyRegexFlags kNone{};
constexpr PyRegexFlags kVerbose{.verbose = true};
constexpr PyRegexFlags kMultiline{.multiline = true};
constexpr PyRegexFlags kIgnoreCase{.ignore_case = true};

// The pattern and flags are the input, the rest is expected output. Rows fill the fields by
// position, so a row that sets ends_in_comment must still write {} for constructs. A pattern is a
// C string, so it ends at its first NUL byte.
struct Case {
  const char* pattern;
  PyRegexFlags flags;
  std::string text;
  // Offsets point into the source pattern, not the translated text, and order counts. " *" under
  // verbose expects offset 1 although the output is just "*".
  std::vector<FoundConstruct> constructs = {};
  // True only if the pattern runs out while a comment is still open: "a # c" sets it, "a # c\nb"
  // does not, because the newline closes the comment.
  bool ends_in_comment = false;
};

std::string flags_name(PyRegexFlags f) {
  std::string s;
  if (f.verbose) s += 'x';
  if (f.multiline) s += 'm';
  if (f.ignore_case) s += 'i';
  return s.empty() ? "-" : s;
}

// Joins the list in order into one string, so a mismatch prints as readable offset and kind pairs,
// and two lists in a different order count as different.
std::string describe(const std::vector<FoundConstruct>& found) {
  std::string s;
  for (const auto& c : found) s += "(" + std::to_string(c.at) + "," + std::to_string(static_cast<int>(c.kind)) + ")";
  return s.empty() ? "none" : s;
}

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The trace lives for one loop pass, so a failure names its own row and no other.
    SCOPED_TRACE(std::string("pattern ") + c.pattern + " flags " + flags_name(c.flags));
    const auto result = translate_py_regex(c.pattern, c.flags);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(describe(result.constructs), describe(c.constructs));
    EXPECT_EQ(result.ends_in_comment, c.ends_in_comment);
  }
}

// The ASCII-mode word boundaries, as written out.
const std::string kAsciiB = "(?-i:(?:(?<![0-9A-Za-z_])(?=[0-9A-Za-z_])|(?<=[0-9A-Za-z_])(?![0-9A-Za-z_])))";
// A boundary has a word character on exactly one side; this one swaps the lookbehinds to require
// both sides or neither. The negative lookarounds also succeed at the ends of the text. The
// (?-i:...) wrapper keeps an outer case-insensitive mode from widening the letter ranges, and
// makes the whole a single item that a following quantifier applies to.
const std::string kAsciiNotB = "(?-i:(?:(?<=[0-9A-Za-z_])(?=[0-9A-Za-z_])|(?<![0-9A-Za-z_])(?![0-9A-Za-z_])))";

// Without multiline, `$` matches at the very end or before one final newline, which the lookahead
// (?=\n?\z) spells out. With multiline it is copied and not reported. Inside a class or after a
// backslash it is a plain character and stays as it is.
TEST(PyRegexTranslate, AnchorsAndLiterals) {
  run_table({
      {"", kNone, ""},
      {"abc", kNone, "abc"},
      {"a$", kNone, "a(?=\\n?\\z)", {{1, K::DollarAnchor}}},
      {"a$", kMultiline, "a$"},
      {"\xc3\xa9$", kNone, "\xc3\xa9(?=\\n?\\z)", {{2, K::DollarAnchor}}},  // offsets count bytes
      {"[$]", kNone, "[$]"},
      {"\\$", kNone, "\\$"},
      {"a.^|]}", kNone, "a.^|]}"},
      {"\\", kNone, "\\"},
      // Invalid UTF-8 bytes pass through and count one byte each.
      {"a\xff$", kNone, "a\xff(?=\\n?\\z)", {{2, K::DollarAnchor}}},
  });
}

// A quantifier with no item before it is reported but still copied. In "a**" the second `*`
// follows a finished quantifier, so it is MultipleRepeat. In "a*?*" the `?` at 2 is the lazy mark
// that completes `a*?`, and the `*` at 3 counts as NothingToRepeat. In verbose "a* ?" the space
// keeps `?` from being a lazy mark, so offset 3 is reported even though the output closes up to
// "a*?".
TEST(PyRegexTranslate, NothingToRepeatAndMultipleRepeat) {
  run_table({
      {"*a", kNone, "*a", {{0, K::NothingToRepeat}}},
      {"(?i)*", kNone, "(?i)*", {{4, K::NothingToRepeat}}},
      {"(?a)*", kNone, "*", {{4, K::NothingToRepeat}}},  // a flag group writing nothing is transparent
      {"a|*", kNone, "a|*", {{2, K::NothingToRepeat}}},
      {"^*", kNone, "^*", {{1, K::NothingToRepeat}}},
      {"(*)", kNone, "(*)", {{1, K::NothingToRepeat}}},
      {"a$*", kMultiline, "a$*", {{2, K::NothingToRepeat}}},
      {"\\A*", kNone, "\\A*", {{2, K::NothingToRepeat}}},
      {"\\b+", kNone, "\\b+", {{2, K::NothingToRepeat}}},
      {"\\z*", kNone, "\\z*"},
      {")", kNone, ")"},
      {")*", kNone, ")*", {{1, K::NothingToRepeat}}},
      {"a**", kNone, "a**", {{2, K::MultipleRepeat}}},
      {"a{2}{3}", kNone, "a{2}{3}", {{4, K::MultipleRepeat}}},
      {"a*?", kNone, "a*?"},
      {"a+?", kNone, "a+?"},
      {"a??", kNone, "a??"},
      {"a{2,3}?", kNone, "a{2,3}?"},
      {"a*?*", kNone, "a*?*", {{3, K::NothingToRepeat}}},
      {"a*?+", kNone, "a*?+", {{3, K::NothingToRepeat}}},
      {"a?*", kNone, "a?*", {{2, K::MultipleRepeat}}},
      // Under the verbose flag a dropped space or comment is transparent.
      {"a *", kVerbose, "a*"},
      {"a* ?", kVerbose, "a*?", {{3, K::MultipleRepeat}}},
      {"a* +", kVerbose, "(?>(?>a)*)", {{3, K::MultipleRepeat}}},
      {"a#c\n*", kVerbose, "a*"},
      {" *", kVerbose, "*", {{1, K::NothingToRepeat}}},
      {"a(?#note)*", kNone, "a*"},
      {"a(?#no\\)te)*", kNone, "a*"},
  });
}

// A possessive is written as two atomic groups, (?>(?>item)quantifier): the inner one fixes each
// repetition, the outer one the whole loop. Only the last item is wrapped, so "xa{2,}+y" leaves x
// and y outside. A missing lower bound becomes 0, as in "a{,3}" to "a{0,3}". A brace that does not
// form a repeat, such as "a{x" or "a{ 3}", is a literal and gets a backslash, whereas "{3}" is a
// real quantifier with nothing before it.
TEST(PyRegexTranslate, QuantifiersAndPossessives) {
  run_table({
      {"a*+", kNone, "(?>(?>a)*)"},
      {"a++", kNone, "(?>(?>a)+)"},
      {"a?+", kNone, "(?>(?>a)?)"},
      {"(ab)++", kNone, "(?>(?>(ab))+)"},
      {"a{2}+", kNone, "(?>(?>a){2})"},
      {"xa{2,}+y", kNone, "x(?>(?>a){2,})y"},
      {"[ab]*+", kNone, "(?>(?>[ab])*)"},
      {"(?i:ab)*+", kNone, "(?>(?>(?i:ab))*)"},
      {"\\w++", kNone, "(?>(?>\\w)+)"},
      {"(?P=n)*+", kNone, "(?>(?>(?P=n))*)"},
      {"*+", kNone, "*+", {{0, K::NothingToRepeat}}},
      {"a{,3}", kNone, "a{0,3}"},
      {"a{,}", kNone, "a{0,}"},
      {"a{3,}", kNone, "a{3,}"},
      {"a{}", kNone, "a\\{}"},
      {"a{x", kNone, "a\\{x"},
      {"a{ 3}", kNone, "a\\{ 3}"},
      {"a{3", kNone, "a\\{3"},
      {"{3}", kNone, "{3}", {{0, K::NothingToRepeat}}},
  });
}

TEST(PyRegexTranslate, PossessiveAfterNothingToRepeatIsOneMoreQuantifier) {
  // "a*++": the second `+` follows a possessive, which leaves nothing to
  // repeat.
  const auto r = translate_py_regex("a*++", kNone);
  // The `*` at 1 and `+` at 2 form the possessive and are wrapped; the `+` at 3 is copied after
  // the wrapper and starts no second one.
  EXPECT_EQ(r.text, "(?>(?>a)*)+");
  // This must be an ASSERT, because the next line indexes the vector and an empty one would be
  // undefined behaviour.
  ASSERT_EQ(r.constructs.size(), 1u);
  EXPECT_EQ(r.constructs[0], (FoundConstruct{3, K::NothingToRepeat}));
}

// The letter `a` is taken out of the written group and takes effect through later rewriting, so
// "(?a)" writes nothing, while "(?a:k)" must keep "(?:" to match its closing parenthesis. Modes
// are scoped: in "(?a:k)k" with ignore_case, the first k becomes (?-i:[kK]), then the `)` restores
// the outer mode and the second k stays plain. Comments, dropped spaces and earlier flag groups do
// not end the start of a pattern, so a global group after them is not mid-pattern.
TEST(PyRegexTranslate, GroupsAndInlineFlags) {
  run_table({
      {"(?i)abc", kNone, "(?i)abc"},
      {"x(?i)", kNone, "x(?i)", {{1, K::MidPatternGlobalFlags}}},
      // A mid-pattern global group changes no mode: `k` stays as it is.
      {"(?a)x(?i)k", kNone, "x(?i)k", {{5, K::MidPatternGlobalFlags}}},
      {"(?a)(?i)abc", kNone, "(?i)(?-i:[aA])(?-i:[bB])(?-i:[cC])"},  // both at the start: both apply
      {"(?#c)(?i)a", kNone, "(?i)a"},
      {" (?i)a", kVerbose, "(?i)a"},
      {"\\d(?i)", kNone, "\\d(?i)", {{2, K::MidPatternGlobalFlags}}},
      {"(?a)", kNone, ""},
      {"(?ai)k", kNone, "(?i)(?-i:[kK])"},
      {"(?au)k", kIgnoreCase, "(?u)k"},  // letters apply in order: `u` clears ASCII again
      {"(?a:k)", kNone, "(?:k)"},
      {"(?a:k)k", kIgnoreCase, "(?:(?-i:[kK]))k"},
      {"(?-i)", kNone, "(?-i)", {{0, K::NegatedGlobalFlags}}},
      {"(?i-m)", kNone, "(?i-m)", {{0, K::NegatedGlobalFlags}}},
      {"(?i-x:a b)", kVerbose, "(?i-x:a b)"},
      {"(?i-x:a b) c", kVerbose, "(?i-x:a b)c"},  // verbose is back after the group
      {"(?x: a )b c", kNone, "(?x:a)b c"},
      {"(?-x:a b)", kVerbose, "(?-x:a b)"},
      // A negated global group inside a group lasts until that group closes;
      // at the top level it lasts to the end.
      {"((?-x) ) a", kVerbose, "((?-x) )a", {{1, K::NegatedGlobalFlags}}},
      {"(?-x) a", kVerbose, "(?-x) a", {{0, K::NegatedGlobalFlags}}},
      {"(?i-)", kNone, "(?i-)"},  // not a flag group: copied as an unknown prefix
      {"(?-:a)", kNone, "(?-:a)"},
      {"(?sL)", kNone, "(?sL)"},
      {"(?P<n>a)(?P=n)", kNone, "(?P<n>a)(?P=n)"},
      {"(?<n>a)(?:b)(?=c)(?!d)(?<=e)(?<!f)(?>g)", kNone, "(?<n>a)(?:b)(?=c)(?!d)(?<=e)(?<!f)(?>g)"},
      {"(?R)", kNone, "(?R)", {{0, K::RecursiveSubpattern}}},
      {"(?&n)", kNone, "(?&n)", {{0, K::RecursiveSubpattern}}},
      {"(?P>n)", kNone, "(?P>n)", {{0, K::RecursiveSubpattern}}},
      {"x(?R)*", kNone, "x(?R)*", {{1, K::RecursiveSubpattern}}},
      {"(?(1)a|b)", kNone, "(?(1)a|b)", {{0, K::ConditionalGroup}}},
      {"(?(1", kNone, "(?(1", {{0, K::ConditionalGroup}}},
      {"(?#abc", kNone, "(?#abc"},  // unterminated comment: an unrecognised prefix
      {"(a", kNone, "(a"},
      {"(?", kNone, "(?"},
      {"(?U)", kNone, "(?U)"},
      {"(?P<ab)", kNone, "(?P<ab)"},
  });
}

// Verbose mode drops ASCII whitespace only. Other whitespace is a literal, so it is written as a
// hex escape that the output cannot skip, and it is reported: U+0085 takes two bytes, so the
// U+00A0 after it is at offset 2. Some literals are split before "b" because a C++ \x escape takes
// every hex digit that follows, and "\x80b" would swallow the b.
TEST(PyRegexTranslate, VerboseWhitespaceAndComments) {
  run_table({
      {"a # c", kVerbose, "a", {}, true},
      {"a # c\nb", kVerbose, "ab", {}, false},
      {"a#c", kNone, "a#c"},
      {"a\t\n\v\f\r b", kVerbose, "ab"},
      {"a\xe3\x80\x80"
       "b",
       kVerbose,
       "a\\x{3000}b",
       {{1, K::VerboseUnicodeWhitespace}}},
      {"\xc2\x85\xc2\xa0",
       kVerbose,
       "\\x{85}\\x{a0}",
       {{0, K::VerboseUnicodeWhitespace}, {2, K::VerboseUnicodeWhitespace}}},
      {"a\xe3\x80\x80"
       "b",
       kNone,
       "a\xe3\x80\x80"
       "b"},
      {"a\\ b", kVerbose, "a\\ b"},
      // A backslash in a comment skips the next character, newline included.
      {"a#\\\nb", kVerbose, "a", {}, true},
      {"a#x\n# y", kVerbose, "a", {}, true},
      {"(?x)a # c", kNone, "(?x)a", {}, true},
  });
}

// Each cased literal becomes a class holding the character as written, then its other ASCII case,
// under (?-i:...). A cased character outside ASCII gets a class with only itself, so it matches
// exactly. In "\U0000004B*+" the escape is decoded to K first, giving [Kk], and the possessive
// then wraps that whole pair. Uncased characters such as 1, and incomplete escapes such as \x4,
// are copied.
TEST(PyRegexTranslate, AsciiCaseInsensitiveLiterals) {
  run_table({
      {"(?a)Stra\xc3\x9f"
       "e",
       kIgnoreCase, "(?-i:[Ss])(?-i:[tT])(?-i:[rR])(?-i:[aA])(?-i:[\xc3\x9f])(?-i:[eE])"},
      {"(?a)1.", kIgnoreCase, "1."},
      {"(?a)\xc4\xb0", kIgnoreCase, "(?-i:[\xc4\xb0])"},  // U+0130: lower-cases to i + dot
      {"(?a)k*+", kIgnoreCase, "(?>(?>(?-i:[kK]))*)"},
      {"(?a)k", kNone, "k"},
      {"k", kIgnoreCase, "k"},
      // A hex escape of a cased character is a literal too: without the case
      // pair the engines' Unicode folding would let \x6b match U+212A and
      // \u00e9 match U+00C9, which the ASCII case-insensitive match does not.
      {"(?a)\\x6b", kIgnoreCase, "(?-i:[kK])"},
      {"(?a)\\u00e9", kIgnoreCase, "(?-i:[\xc3\xa9])"},
      {"(?a)\\U0000004B*+", kIgnoreCase, "(?>(?>(?-i:[Kk]))*)"},
      {"(?a)\\x31\\ud800\\x4", kIgnoreCase, "\\x31\\ud800\\x4"},
      {"\\x6b", kIgnoreCase, "\\x6b"},
      {"(?a)\\x6b", kNone, "\\x6b"},
      {"(?a)\\\xc3\xa9\\.\\\xe4\xb8\x80", kIgnoreCase, "(?-i:[\xc3\xa9])\\.\\\xe4\xb8\x80"},  // identity escapes
  });
}

// A leading 0 takes up to two more octal digits, so "\0123" is \x{a} followed by a literal 3.
// Otherwise three octal digits are needed: \101 is 64+1 = 65, written \x{41}, while \12 stays a
// group reference and \477, which is 319 and above one byte, is copied. In verbose "\1 0",
// dropping the space would join the text into \10, so the 0 becomes \x{30}. Only the first digit
// needs this, hence "\x{32}3" for 23.
TEST(PyRegexTranslate, Escapes) {
  run_table({
      {"\\d+", kNone, "\\d+"},
      {"(?a)\\d+", kNone, "(?-i:[0-9])+"},
      {"(?a)\\D\\s\\S\\w\\W", kNone,
       "(?-i:[^0-9])(?-i:[\\x20\\t\\n\\r\\x0b\\x0c])(?-i:[^\\x20\\t\\n\\r\\x0b\\x0c])(?-i:[0-9A-Za-z_])(?-i:[^0-9A-Za-"
       "z_])"},
      {"(?a)\\bx\\B", kNone, kAsciiB + "x" + kAsciiNotB},
      {"(?a)\\b*", kNone, kAsciiB + "*", {{6, K::NothingToRepeat}}},
      {"(?a)\\B+", kNone, kAsciiNotB + "+", {{6, K::NothingToRepeat}}},
      {"\\Z", kNone, "\\z", {{0, K::EndOfTextZ}}},
      {"\\A\\z", kNone, "\\A\\z"},
      {"\\0", kNone, "\\x{0}", {{0, K::OctalEscape}}},
      {"\\012", kNone, "\\x{a}", {{0, K::OctalEscape}}},
      {"\\0123", kNone, "\\x{a}3", {{0, K::OctalEscape}}},
      {"\\101", kNone, "\\x{41}", {{0, K::OctalEscape}}},
      {"\\1", kNone, "\\1"},
      {"\\12", kNone, "\\12"},
      {"\\477", kNone, "\\477"},
      {"\\8", kNone, "\\8"},
      // A digit after a dropped space or comment is a literal, not more of a
      // group reference's number.
      {"\\12\\1a", kNone, "\\12\\1a"},
      {"\\1 0", kVerbose, "\\1\\x{30}"},
      {"\\1#c\n0", kVerbose, "\\1\\x{30}"},
      {"\\1(?#c)0", kNone, "\\1\\x{30}"},
      {"\\12 3", kVerbose, "\\12\\x{33}"},
      {"\\1 (?#c)23", kVerbose, "\\1\\x{32}3"},
      {"\\9 x0", kVerbose, "\\9x0"},
      {"\\12*+", kNone, "(?>(?>\\12)*)"},  // the quantifier repeats the whole reference
      {"\\1 2*+", kVerbose, "\\1(?>(?>\\x{32})*)"},
      {"(?a)\\101", kIgnoreCase, "(?-i:[Aa])", {{4, K::OctalEscape}}},
      {"(?a)\\060", kIgnoreCase, "\\x{30}", {{4, K::OctalEscape}}},
      {"\\N{DIGIT ONE}", kNone, "\\N{DIGIT ONE}", {{0, K::NamedCharEscape}}},
      {"\\N{DIGIT", kNone, "\\N{DIGIT", {{0, K::NamedCharEscape}}},
      {"\\N", kNone, "\\N"},
      {"\\p{L}", kNone, "\\p{L}"},
      {"\\P{Greek}+", kNone, "\\P{Greek}+"},
      {"\\x{263a}", kNone, "\\x{263a}"},
      {"\\x41", kNone, "\\x41"},
      {"\\u00e9", kNone, "\\u00e9"},
      {"\\U0001F600", kNone, "\\U0001F600"},
      {"\\x4g", kNone, "\\x4g"},
      {"\\x4", kNone, "\\x4"},
      {"\\u{41}", kNone, "\\u{41}"},
      {"\\.\\\\\\n", kNone, "\\.\\\\\\n"},
      {"\\\xc3\xa9", kNone, "\\\xc3\xa9"},
  });
}

// A class has no group references, so even \12 is octal here, and at most three digits are read:
// \123 is 83, or \x{53}, and the 4 remains. A literal `[` and doubled `&&`, `~~` or `--` are
// escaped so the output does not read them as nested classes or set operators; in "[&&&]" the
// first two `&` each have another after them, the last does not. Negated ASCII shorthands are
// nested as [^...], since `^` negates a whole class. Verbose mode keeps spaces and `#` inside a
// class, so they are written in hex.
TEST(PyRegexTranslate, Classes) {
  run_table({
      {"[abc]+", kNone, "[abc]+"},
      {"(?a)[\\d\\W]", kNone, "[0-9[^0-9A-Za-z_]]"},
      {"(?a)[\\s\\S\\w\\D]", kNone, "[\\x20\\t\\n\\r\\x0b\\x0c[^\\x20\\t\\n\\r\\x0b\\x0c]0-9A-Za-z_[^0-9]]"},
      {"[\\d\\b]", kNone, "[\\d\\b]"},
      {"(?a)[\\b]", kNone, "[\\b]"},
      {"[\\0]", kNone, "[\\x{0}]", {{1, K::OctalEscape}}},
      {"[\\12]", kNone, "[\\x{a}]", {{1, K::OctalEscape}}},
      {"[\\1234]", kNone, "[\\x{53}4]", {{1, K::OctalEscape}}},
      {"[\\400]", kNone, "[\\400]"},
      {"[\\8]", kNone, "[\\8]"},
      {"[]a]", kNone, "[\\]a]"},
      {"[^]]", kNone, "[^\\]]"},
      {"[a[b]", kNone, "[a\\[b]", {{2, K::BracketInClass}}},
      {"[[:alpha:]]", kNone, "[\\[:alpha:]]", {{1, K::BracketInClass}}},
      {"[a&&b]", kNone, "[a\\&&b]"},
      {"[&&&]", kNone, "[\\&\\&&]"},
      {"[a~~b]", kNone, "[a\\~~b]"},
      {"[&~]", kNone, "[&~]"},
      {"[--]", kNone, "[\\-\\-]"},
      {"[a--b]", kNone, "[a-\\-b]"},
      {"[-a]", kNone, "[-a]"},
      {"[a-]", kNone, "[a-]"},
      {"[a-z]", kNone, "[a-z]"},
      {"[a-z-]", kNone, "[a-z-]"},
      {"[ #]", kVerbose, "[\\x{20}\\x{23}]", {{1, K::VerboseClassWhitespace}, {2, K::VerboseClassHash}}},
      {"[\t\n]", kVerbose, "[\\x{9}\\x{a}]", {{1, K::VerboseClassWhitespace}, {2, K::VerboseClassWhitespace}}},
      {"[\xe3\x80\x80]", kVerbose, "[\\x{3000}]", {{1, K::VerboseUnicodeWhitespace}}},
      {"[ #]", kNone, "[ #]"},
      {"[\\ ]", kVerbose, "[\\ ]"},
      {"[$]$", kNone, "[$](?=\\n?\\z)", {{3, K::DollarAnchor}}},
      {"[abc", kNone, "[abc"},  // unterminated: no closing bracket added
      {"[a\\", kNone, "[a\\"},
      {"[\\]]*", kNone, "[\\]]*"},
  });
}

// Missing cases are appended after the original members. X-c spans X to Z and a to c, so x-z and
// A-C are added. The additions stay inside a negated class, so [^k] excludes K as well. A trailing
// hyphen is escaped when something follows it: "[a-]" would otherwise turn into "a-A", a range.
// "[-]" gains nothing and is left alone. An unterminated class gets neither additions nor closing
// brackets.
TEST(PyRegexTranslate, AsciiCaseInsensitiveClasses) {
  run_table({
      {"(?a)[a-z]", kIgnoreCase, "(?-i:[a-zA-Z])"},
      {"(?a)[a-c]", kIgnoreCase, "(?-i:[a-cA-C])"},
      {"(?a)[A-Z_]", kIgnoreCase, "(?-i:[A-Z_a-z])"},
      {"(?a)[\xc3\xa9]", kIgnoreCase, "(?-i:[\xc3\xa9])"},
      {"(?a)[^k]", kIgnoreCase, "(?-i:[^kK])"},
      {"(?a)[0-z]", kIgnoreCase, "(?-i:[0-za-zA-Z])"},
      {"(?a)[X-c]", kIgnoreCase, "(?-i:[X-cx-zA-C])"},
      {"(?a)[\\x41]", kIgnoreCase, "(?-i:[\\x41a])"},
      {"(?a)[\\x{62}\\u0063\\103]", kIgnoreCase, "(?-i:[\\x{62}\\u0063\\x{43}BCc])", {{17, K::OctalEscape}}},
      {"(?a)[a-]", kIgnoreCase, "(?-i:[a\\-A])"},
      {"(?a)[a-z-]", kIgnoreCase, "(?-i:[a-z\\-A-Z])"},
      {"(?a)[a\\-]", kIgnoreCase, "(?-i:[a\\-A])"},
      {"(?a)[--]", kIgnoreCase, "(?-i:[\\-\\-])"},
      {"(?a)[-]", kIgnoreCase, "(?-i:[-])"},
      {"(?a)[\\w]", kIgnoreCase, "(?-i:[0-9A-Za-z_])"},
      {"(?a)[]k]", kIgnoreCase, "(?-i:[\\]kK])"},
      {"(?a)[\\d-k]", kIgnoreCase, "(?-i:[0-9-kK])"},
      {"(?a)[k]++", kIgnoreCase, "(?>(?>(?-i:[kK]))+)"},
      {"(?a)[k", kIgnoreCase, "(?-i:[k"},
      {"(?a)[a-z]", kNone, "[a-z]"},
  });
}

TEST(PyRegexTranslate, IsPureAndRepeatable) {
  // The pattern mixes ASCII mode, a class, an anchor and a late flag group, so modes or constructs
  // carried over from the first call would make the second differ.
  const char* pattern = "(?a)[a-z]+\\d$(?i)";
  const auto a = translate_py_regex(pattern, kIgnoreCase);
  const auto b = translate_py_regex(pattern, kIgnoreCase);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.constructs, b.constructs);
}

// ---- the pure pieces ----

std::vector<char32_t> chars_of(std::u32string_view s) { return {s.begin(), s.end()}; }

// The result is the index of the prefix's last character, not one past it, and 0 when no `?`
// follows the parenthesis. "(?P<n>a)" gives 5, the index of `>`. An unfinished name stops at the
// last character, so "(?<n" gives 3, and "(?Ra" gives 2 because the R is not followed by `)`.
TEST(PyRegexRules, GroupPrefixEnd) {
  struct Row {
    std::u32string_view text;
    std::size_t end;
  };
  const Row rows[] = {
      {U"(a)", 0},      {U"(", 0},      {U"(?", 1},      {U"(?:a)", 2}, {U"(?&n)x", 4}, {U"(?(1)a)", 4},
      {U"(?<=a)", 3},   {U"(?<!a)", 3}, {U"(?<n>a)", 4}, {U"(?<n", 3},  {U"(?P=n)", 5}, {U"(?P>n)", 5},
      {U"(?P<n>a)", 5}, {U"(?R)", 3},   {U"(?Ra", 2},    {U"(?R", 2},   {U"(?P", 2},    {U"(?=a)", 2},
  };
  for (const Row& r : rows) {
    const auto chars = chars_of(r.text);
    // Copying char32_t into std::string narrows each character, which keeps the label readable
    // only while the rows are ASCII.
    EXPECT_EQ(quenvik::group_prefix_end(chars, chars.size(), 0), r.end) << std::string(r.text.begin(), r.text.end());
  }
}

// The arguments are the letters switched on, the letters switched off, and whether the group has a
// body. With a body the text ends in `:` and stays open, so it can never be empty: "a" alone gives
// "(?:". Only an `a` that is switched on is removed; a switched-off one is kept, as in "(?-a)".
TEST(PyRegexRules, FlagGroupText) {
  EXPECT_EQ(quenvik::flag_group_text("a", "", false), "");
  EXPECT_EQ(quenvik::flag_group_text("a", "", true), "(?:");
  EXPECT_EQ(quenvik::flag_group_text("ai", "", false), "(?i)");
  EXPECT_EQ(quenvik::flag_group_text("i", "sx", true), "(?i-sx:");
  EXPECT_EQ(quenvik::flag_group_text("", "x", true), "(?-x:");
  EXPECT_EQ(quenvik::flag_group_text("", "a", false), "(?-a)");
  EXPECT_EQ(quenvik::flag_group_text("usLmxi", "", false), "(?usLmxi)");
}

TEST(PyRegexRules, CasedCharactersAndCasePairs) {
  // Being cased does not require a simple one-to-one partner: U+00DF, U+0130 and the titlecase
  // U+01C5 all count. The value is printed as a number because C++20 deletes streaming char32_t to
  // a narrow stream.
  for (char32_t c : {U'k', U'Z', U'\u00df', U'\u0130', U'\u0131', U'\u0149', U'\u00e9', U'\u03a3', U'\u01c5'})
    EXPECT_TRUE(quenvik::is_cased(c)) << static_cast<unsigned>(c);
  // The last two are not characters at all, a lone surrogate and a value just past U+10FFFF, and
  // must yield false. They are spelled char32_t{...} so that the list has a single element type.
  for (char32_t c : {U'1', U'_', U'.', U'\u00aa', U'\u4e00', U'\u3000', char32_t{0xDC80}, char32_t{0x110000}})
    EXPECT_FALSE(quenvik::is_cased(c)) << static_cast<unsigned>(c);
  // The character as written comes first, so k and K give differently ordered classes that match
  // the same text.
  EXPECT_EQ(quenvik::case_pair(U'k'), "(?-i:[kK])");
  EXPECT_EQ(quenvik::case_pair(U'K'), "(?-i:[Kk])");
  EXPECT_EQ(quenvik::case_pair(U'\u00e9'), "(?-i:[\xc3\xa9])");
}

TEST(PyRegexRules, AsciiShorthands) {
  EXPECT_EQ(quenvik::ascii_shorthand(U'd'), "(?-i:[0-9])");
  EXPECT_EQ(quenvik::ascii_shorthand(U'S'), "(?-i:[^\\x20\\t\\n\\r\\x0b\\x0c])");
  EXPECT_EQ(quenvik::ascii_shorthand(U'b'), kAsciiB);
  EXPECT_EQ(quenvik::ascii_shorthand(U'B'), kAsciiNotB);
  // An empty optional means that ASCII mode does not change this escape.
  EXPECT_FALSE(quenvik::ascii_shorthand(U'A').has_value());
  EXPECT_FALSE(quenvik::ascii_shorthand(U'z').has_value());
}

// Reads one class member and returns its character, if it stands for exactly one, plus the index
// to resume at. That index can lie past the end: empty input gives 1 and a lone backslash gives 2,
// so a loop must test with `<`, not `!=`. "\x4" resumes at 2, leaving the 4 as its own member.
// "\x{100000000}" exceeds 32 bits and must yield no character rather than wrap to 0, while the
// leading zeros in "\x{0000000041}" do no harm.
TEST(PyRegexRules, ReadClassMember) {
  struct Row {
    std::u32string_view text;
    std::optional<char32_t> c;
    std::size_t next;
  };
  const Row rows[] = {
      {U"a", U'a', 1},
      {U"", std::nullopt, 1},
      {U"\\", std::nullopt, 2},
      {U"\\x{41}z", U'A', 6},
      {U"\\x{+42}", U'B', 7},
      {U"\\x{}", std::nullopt, 4},
      {U"\\x{+}", std::nullopt, 5},
      {U"\\x{110000}", std::nullopt, 10},
      {U"\\x{d800}", std::nullopt, 8},
      {U"\\x{100000000}", std::nullopt, 13},
      {U"\\x{0000000041}", U'A', 14},
      {U"\\x{41", std::nullopt, 5},
      {U"\\N{DIGIT ONE}", std::nullopt, 13},
      {U"\\p{L}", std::nullopt, 5},
      {U"\\x41", U'A', 4},
      {U"\\x4", std::nullopt, 2},
      {U"\\u00e9", U'\u00e9', 6},
      {U"\\ud800", std::nullopt, 6},
      {U"\\U0001F600", U'\U0001F600', 10},
      {U"\\U00110000", std::nullopt, 10},
      {U"\\101", U'A', 4},
      {U"\\7", char32_t{7}, 2},
      {U"\\0123", char32_t{10}, 4},
      {U"\\n", char32_t{10}, 2},
      {U"\\b", char32_t{8}, 2},
      {U"\\v", char32_t{11}, 2},
      {U"\\d", std::nullopt, 2},
      {U"\\8", std::nullopt, 2},
      {U"\\N", std::nullopt, 2},
      {U"\\-", U'-', 2},
      {U"\\]", U']', 2},
      {U"\\\\", U'\\', 2},
  };
  for (const Row& r : rows) {
    const auto chars = chars_of(r.text);
    const auto [c, next] = quenvik::read_class_member(chars, chars.size(), 0);
    SCOPED_TRACE(std::string(r.text.begin(), r.text.end()));
    EXPECT_EQ(c, r.c);
    EXPECT_EQ(next, r.next);
  }
  // The body end bounds the read.
  const auto chars = chars_of(U"\\x41");
  // With the end at 3 only `\x4` is visible, so the result equals that of the incomplete escape:
  // no character, resume at 2.
  EXPECT_EQ(quenvik::read_class_member(chars, 3, 0), std::make_pair(std::optional<char32_t>{}, std::size_t{2}));
  EXPECT_EQ(quenvik::find_closing_brace(chars_of(U"ab}c}"), 0, 5), std::optional<std::size_t>{2});
  // The end is exclusive: the brace sits at index 2, so a search over 0 and 1 finds nothing.
  EXPECT_EQ(quenvik::find_closing_brace(chars_of(U"ab}c}"), 0, 2), std::nullopt);
}

TEST(PyRegexRules, ConstructNames) {
  EXPECT_EQ(quenvik::construct_kind_name(K::DollarAnchor), "$");
  EXPECT_EQ(quenvik::construct_kind_name(K::EndOfTextZ), "\\Z");
  EXPECT_EQ(quenvik::construct_kind_name(K::NamedCharEscape), "\\N{...}");
  EXPECT_EQ(quenvik::construct_kind_name(K::ConditionalGroup), "conditional (?(...)...)");
  EXPECT_EQ(quenvik::construct_kind_name(K::NegatedGlobalFlags), "negated inline flags");
  // A value without a name throws instead of returning some default text. If a kind with the value
  // 14 is ever added, this number has to move up.
  EXPECT_THROW(quenvik::construct_kind_name(static_cast<ConstructKind>(14)), quenvik::InternalError);
  // Whitespace of this kind comes out as a hex escape, so it is rewritten; \N{...} is reported but
  // copied unchanged.
  EXPECT_TRUE(quenvik::is_rewritten_construct(K::VerboseUnicodeWhitespace));
  EXPECT_FALSE(quenvik::is_rewritten_construct(K::NamedCharEscape));
}

// ---- through qv-dev ----

TEST(PyRegexQvDev, TranslateAndPatternToRegexp) {
  // The tests below need the external tool, so they are skipped rather than failed when it is
  // absent.
  if (qv_dev_child::tool() == nullptr) GTEST_SKIP() << "qv-dev not available";
  // The reply is compared as raw text, so key order, spacing and the final newline all matter. The
  // newline is a separate ordinary literal because a raw string would keep \n as two characters.
  // The `$` is at byte 9: the doubled backslash is JSON escaping and counts once.
  EXPECT_EQ(qv_dev_child::run_text(R"J({"op": "translate", "pattern": "\\d+(?=px)$"})J"),
            R"J({"constructs":[[9,0]],"ends_in_comment":false,"text":"\\d+(?=px)(?=\\n?\\z)"})J"
            "\n");
  // Combines several steps: (?a) writes nothing, [k] gains its K, the space is dropped, and the
  // comment runs to the end of the pattern, which sets ends_in_comment.
  EXPECT_EQ(qv_dev_child::run_text(
                R"J({"op": "translate", "pattern": "(?a)[k] # c", "verbose": true, "ignore_case": true})J"),
            R"J({"constructs":[],"ends_in_comment":true,"text":"(?-i:[kK])"})J"
            "\n");
  // Kind "str" means literal text, so the `+` is escaped. Each flag becomes its own group, with m
  // outside i.
  EXPECT_EQ(qv_dev_child::run_text(R"J({"op": "pattern_to_regexp", "kind": "str", "value": "a+b", "flags": "im"})J"),
            R"J({"text":"(?m:(?i:a\\+b))"})J"
            "\n");
  // An unknown kind still gets a JSON reply, with the reason under bad_request.
  EXPECT_EQ(qv_dev_child::run_text(R"J({"op": "pattern_to_regexp", "kind": "lit", "value": "a"})J"),
            R"J({"bad_request":"field \"kind\" must be \"str\" or \"re\""})J"
            "\n");
}

}  // namespace

namespace {

// Random patterns over the characters the pass treats specially: the pass
// must never throw (no broken invariant, no read past the pattern) and must
// stay deterministic.
TEST(PyRegexTranslate, RandomPatternsNeverBreakThePass) {
  // Openers, closers and half-written escapes are separate pieces, so random joins often leave
  // constructs unfinished or nested oddly. The multi-byte pieces and the invalid byte \xff make
  // byte offsets differ from character counts.
  const std::vector<std::string> pieces = {
      "(",
      ")",
      "(?",
      "(?#",
      "(?(",
      "(?P<",
      "(?P=",
      "(?P>",
      "(?&",
      "(?R",
      "(?<",
      "(?<=",
      "(?a",
      "(?i",
      "(?x",
      "(?-",
      "-",
      ":",
      "a",
      "k",
      "S",
      "\xc3\x9f",
      "\xe3\x80\x80",
      "\xff",
      "[",
      "]",
      "^",
      "$",
      "|",
      "*",
      "+",
      "?",
      "{",
      "}",
      ",",
      "2",
      "#",
      " ",
      "\n",
      "\\",
      "\\0",
      "\\1",
      "\\101",
      "\\x",
      "\\x{",
      "\\N{",
      "\\b",
      "\\d",
      "\\W",
      "\\Z",
      "&&",
      "~~",
      "--",
      ">",
      "=",
      "!",
  };
  // The fixed seed gives the same patterns on every run, so a failure can be repeated. Unsigned
  // arithmetic wraps by definition, and the result uses the upper bits, since the low bits of such
  // a generator repeat after short cycles.
  std::uint32_t state = 12345;
  const auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    // Gives 0 to 11 pieces, so the empty pattern is covered too.
    const int len = static_cast<int>(next() % 12);
    for (int k = 0; k < len; ++k) pattern += pieces[next() % pieces.size()];
    // The low three bits of the round go through all eight flag combinations in turn; round 5,
    // binary 101, sets verbose and ignore_case.
    const PyRegexFlags flags{
        .verbose = (round & 1) != 0, .multiline = (round & 2) != 0, .ignore_case = (round & 4) != 0};
    SCOPED_TRACE(pattern);
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in an inner block, and
    // the result is needed afterwards.
    PyRegexTranslation a;
    ASSERT_NO_THROW(a = translate_py_regex(pattern, flags));
    const auto b = translate_py_regex(pattern, flags);
    ASSERT_EQ(a.text, b.text);
    // Offsets must lie inside the source pattern even when the translation is longer. For an empty
    // pattern this means that no construct may be reported.
    for (const auto& c : a.constructs) ASSERT_LT(c.at, pattern.size());
  }
}

}  // namespace
