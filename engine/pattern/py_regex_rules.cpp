// The pure pieces of the Python pattern translation: construct names, inline
// flag group texts, group prefixes, case pairs, ASCII shorthands and the
// class-member reader that the case-variant rule of ASCII case-insensitive
// classes uses. The pass itself (py_regex.cpp) calls these.
#include <array>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "engine/base/common.h"
#include "engine/pattern/py_regex.h"
#include "engine/pattern/py_regex_internal.h"

namespace quenvik {

using py_regex_detail::append_utf8;

namespace {

// construct_kind_name indexes this table by the enum's numeric value, so the entries must stay in
// the order of ConstructKind. A missing entry would compile and leave an empty name at the end.
constexpr std::array<std::string_view, kConstructKindCount> kConstructNames = {
    "$",
    "\\Z",
    "octal escape",
    "'[' inside a character class",
    "literal whitespace in a verbose character class",
    "'#' inside a verbose character class",
    "non-ASCII whitespace under the verbose flag",
    "\\N{...}",
    "conditional (?(...)...)",
    "mid-pattern global flags",
    "quantifier with nothing to repeat",
    "quantifier over a quantifier",
    "recursive subpattern",
    "negated inline flags",
};

// The sets that ASCII mode writes out; shared by the shorthand escapes outside
// classes and the class members inside them.
constexpr std::string_view kAsciiDigit = "0-9";
constexpr std::string_view kAsciiWord = "0-9A-Za-z_";
// The blank is spelled \x20 so that it stays a member where verbose mode drops literal whitespace.
constexpr std::string_view kAsciiSpace = "\\x20\\t\\n\\r\\x0b\\x0c";

// Wraps a set as a group of its own, so (true, "0-9") gives (?-i:[^0-9]). Case-insensitivity is
// switched off inside because folding would let U+212A match through k and U+017F through s, which
// are not ASCII.
std::string closed_ascii_set(bool negated, std::string_view set) {
  std::string text = "(?-i:[";
  if (negated) text += '^';
  text += set;
  text += "])";
  return text;
}

// A word boundary from the ASCII word set; `inside` picks \B's pair of
// alternatives (word on both sides, or on neither) over \b's.
std::string ascii_word_boundary(bool inside) {
  const std::string w = "[" + std::string(kAsciiWord) + "]";
  // A boundary has a word character on exactly one side. Negative look-around also succeeds at the
  // edges of the text, so a word that starts or ends the text has its boundary there.
  if (!inside) return "(?-i:(?:(?<!" + w + ")(?=" + w + ")|(?<=" + w + ")(?!" + w + ")))";
  return "(?-i:(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + ")))";
}

// The first code point of c's full case mapping, lower or upper.
char32_t first_of_full_mapping(char32_t c, bool upper) {
  // Two UTF-16 units hold any single code point. The append macro below checks nothing, so c must
  // be a scalar value; is_cased filters for that.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  std::array<UChar, 32> dst{};
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = upper ? u_strToUpper(dst.data(), dst.size(), src, src_len, "", &err)
                      : u_strToLower(dst.data(), dst.size(), src, src_len, "", &err);
  // On failure c itself comes back, which is_cased reads as "no mapping in this direction".
  if (U_FAILURE(err) || len <= 0 || len > static_cast<int32_t>(dst.size())) return c;
  UChar32 first = 0;
  int32_t at = 0;
  // Joins a surrogate pair into one code point. Only the first code point of a longer mapping is
  // kept: U+00DF uppercases to "SS" and gives S, which still differs from the input.
  U16_NEXT(dst.data(), at, len, first);
  return static_cast<char32_t>(first);
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::uint32_t> hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<char32_t> as_scalar(std::uint64_t v) {
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

}  // namespace

std::string_view construct_kind_name(ConstructKind kind) {
  auto n = static_cast<std::size_t>(kind);
  if (n >= kConstructNames.size()) throw InternalError("construct kind out of range: " + std::to_string(n));
  return kConstructNames[n];
}

std::string flag_group_text(std::string_view on, std::string_view off, bool scoped) {
  std::string kept_on;
  // The letter a is dropped because ASCII mode is expressed by the written-out sets, not by a
  // flag. Thus "ai" scoped becomes "(?i:".
  for (char c : on)
    if (c != 'a') kept_on += c;
  // With nothing left to switch, a scoped group must still open, or its closing parenthesis would
  // have no partner; an unscoped one vanishes altogether.
  if (kept_on.empty() && off.empty()) return scoped ? "(?:" : "";
  std::string text = "(?" + kept_on;
  if (!off.empty()) {
    text += '-';
    text += off;
  }
  text += scoped ? ':' : ')';
  return text;
}

// Returns the index of the prefix's last character, not the one after it. The caller must pass the
// index of an opening parenthesis, which is not checked here.
std::size_t group_prefix_end(const std::vector<char32_t>& chars, std::size_t n, std::size_t index) {
  n = std::min(n, chars.size());
  if (index >= n) throw InternalError("group prefix read past the pattern");
  auto find_from = [&](std::size_t from, char32_t wanted) {
    for (std::size_t k = from; k < n; ++k)
      if (chars[k] == wanted) return k;
    // An unterminated name or condition extends the prefix to the last character; n is at least 1
    // here because of the check above.
    return n - 1;
  };
  if (index + 1 >= n || chars[index + 1] != U'?') return index;
  if (index + 2 >= n) return index + 1;
  const char32_t kind = chars[index + 2];
  const bool has_third = index + 3 < n;
  switch (kind) {
    case U'&':
    case U'(':
      return find_from(index + 3, U')');
    case U'<':
      // (?<= and (?<! must be told apart from (?<name> before searching for '>', or a
      // look-behind's body would be swallowed as a name.
      if (has_third && (chars[index + 3] == U'!' || chars[index + 3] == U'=')) return index + 3;
      return find_from(index + 3, U'>');
    case U'P':
      // (?P=name) and (?P>name) are complete at ')', while (?P<name> ends at '>'. For "(?P<ab>x)"
      // at index 0 the result is 6.
      if (has_third && (chars[index + 3] == U'=' || chars[index + 3] == U'>')) return find_from(index + 3, U')');
      return find_from(index + 3, U'>');
    case U'R':
      return has_third && chars[index + 3] == U')' ? index + 3 : index + 2;
    default:
      return index + 2;
  }
}

bool is_cased(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  // Keeps surrogates and out-of-range values away from the unchecked UTF-16 append in
  // first_of_full_mapping.
  if (!as_scalar(c)) return false;
  return first_of_full_mapping(c, false) != c || first_of_full_mapping(c, true) != c;
}

// For k the result is (?-i:[kK]), which leaves out the non-ASCII partner U+212A; a non-ASCII c
// stands alone. c is written unescaped, so it must not be special inside a class, as ']' is.
std::string case_pair(char32_t c) {
  std::string text = "(?-i:[";
  append_utf8(text, c);
  if (is_ascii_letter(c)) text += static_cast<char>(c ^ 0x20);
  text += "])";
  return text;
}

std::optional<std::string> ascii_shorthand(char32_t letter) {
  switch (letter) {
    case U'd':
      return closed_ascii_set(false, kAsciiDigit);
    case U'D':
      return closed_ascii_set(true, kAsciiDigit);
    case U's':
      return closed_ascii_set(false, kAsciiSpace);
    case U'S':
      return closed_ascii_set(true, kAsciiSpace);
    case U'w':
      return closed_ascii_set(false, kAsciiWord);
    case U'W':
      return closed_ascii_set(true, kAsciiWord);
    case U'b':
      return ascii_word_boundary(false);
    case U'B':
      return ascii_word_boundary(true);
    default:
      return std::nullopt;
  }
}

// A class cannot hold a (?-i:...) group, so positive sets are returned as bare members that join
// the surrounding class. A negated set needs its own brackets: [a\D] becomes [a[^0-9]].
std::optional<std::string> py_regex_detail::ascii_class_shorthand(char32_t letter) {
  switch (letter) {
    case U'd':
      return std::string(kAsciiDigit);
    case U'w':
      return std::string(kAsciiWord);
    case U's':
      return std::string(kAsciiSpace);
    case U'D':
      return "[^" + std::string(kAsciiDigit) + "]";
    case U'W':
      return "[^" + std::string(kAsciiWord) + "]";
    case U'S':
      return "[^" + std::string(kAsciiSpace) + "]";
    default:
      return std::nullopt;
  }
}

std::optional<std::size_t> find_closing_brace(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  to = std::min(to, chars.size());
  for (std::size_t k = from; k < to; ++k)
    if (chars[k] == U'}') return k;
  return std::nullopt;
}

// Returns the code point a member stands for and the index after it. The value is none when the
// member is not one known code point, such as \d. The index always moves forward and can pass n,
// so callers must compare with < rather than !=.
std::pair<std::optional<char32_t>, std::size_t> read_class_member(const std::vector<char32_t>& chars, std::size_t n,
                                                                  std::size_t index) {
  n = std::min(n, chars.size());
  if (index >= n) return {std::nullopt, index + 1};
  if (chars[index] != U'\\') return {chars[index], index + 1};
  if (index + 1 >= n) return {std::nullopt, index + 2};
  const char32_t c = chars[index + 1];

  if ((c == U'N' || c == U'P' || c == U'p' || c == U'x') && index + 2 < n && chars[index + 2] == U'{') {
    auto close = find_closing_brace(chars, index + 3, n);
    // An unclosed brace consumes everything up to n.
    std::size_t next = close ? *close + 1 : n;
    if (c != U'x' || !close) return {std::nullopt, next};
    std::size_t k = index + 3;
    // A single plus sign before the digits is accepted, so \x{+41} reads as 0x41; a brace pair
    // without digits gives none.
    if (k < *close && chars[k] == U'+') ++k;
    if (k == *close) return {std::nullopt, next};
    std::uint64_t v = 0;
    for (; k < *close; ++k) {
      auto d = hex_value(chars[k]);
      if (!d) return {std::nullopt, next};
      v = v * 16 + *d;
      // Checking after each digit keeps v within 32 bits before the next multiplication, so the
      // 64-bit value cannot wrap however many digits follow.
      if (v > 0xFFFFFFFFu) return {std::nullopt, next};
    }
    return {as_scalar(v), next};
  }
  if (c == U'x' || c == U'u' || c == U'U') {
    const std::size_t h = c == U'x' ? 2 : c == U'u' ? 4 : 8;
    // When digits are missing or wrong, only the backslash and letter are consumed, and the
    // characters after them are read as members of their own.
    if (index + 2 + h > n) return {std::nullopt, index + 2};
    std::uint64_t v = 0;
    for (std::size_t k = index + 2; k < index + 2 + h; ++k) {
      auto d = hex_value(chars[k]);
      if (!d) return {std::nullopt, index + 2};
      v = v * 16 + *d;
    }
    return {as_scalar(v), index + 2 + h};
  }
  if (c >= U'0' && c <= U'7') {
    std::uint32_t v = 0;
    std::size_t k = index + 1;
    // Takes up to three octal digits: \101 gives 65, and \08 gives 0 and leaves the 8 as the next
    // member.
    for (int digits = 0; digits < 3 && k < n && chars[k] >= U'0' && chars[k] <= U'7'; ++digits, ++k)
      v = v * 8 + (chars[k] - U'0');
    return {static_cast<char32_t>(v), k};
  }
  switch (c) {
    case U'a':
      return {char32_t{7}, index + 2};
    // Inside a class \b is the backspace character, not a word boundary.
    case U'b':
      return {char32_t{8}, index + 2};
    case U'f':
      return {char32_t{12}, index + 2};
    case U'n':
      return {char32_t{10}, index + 2};
    case U'r':
      return {char32_t{13}, index + 2};
    case U't':
      return {char32_t{9}, index + 2};
    case U'v':
      return {char32_t{11}, index + 2};
    default:
      break;
  }
  // Other letters, and the digits 8 and 9, have no single known value; any other escaped
  // character, such as \], stands for itself.
  if (is_ascii_letter(c) || (c >= U'0' && c <= U'9')) return {std::nullopt, index + 2};
  return {c, index + 2};
}

}  // namespace quenvik
