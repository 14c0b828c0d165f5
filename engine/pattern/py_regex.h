// Translation of Python `re` patterns into the dialect that the engine's own
// regex engines read. Terminal regexps are written in Python syntax; one
// left-to-right pass over the pattern's characters rewrites what the engines
// would read differently (the `$` anchor, octal escapes, ASCII mode, verbose
// whitespace inside classes, possessive quantifiers, ...) and reports every
// Python construct it rewrote or could not rewrite, with its byte offset.
// The pass never builds a tree and never fails: malformed patterns pass
// through as text and are left to the engines to reject.
//
// Callers: the lexer build (refuses terminals by the reported kinds), width
// analysis (all flags off) and the scanner build (only `ends_in_comment`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvik {

// The three Python modes a caller can switch on for the whole pattern; the
// ASCII mode is switched only by inline flags inside the pattern.
struct PyRegexFlags {
  bool verbose = false;      // re.X
  bool multiline = false;    // re.M
  bool ignore_case = false;  // re.I
  friend bool operator==(const PyRegexFlags&, const PyRegexFlags&) = default;
};

// What the pass found. Kinds 0 to 6 are rewritten into an equivalent form;
// kinds 7 to 13 have no rewrite (the lexer build refuses them). The numbers
// index the divergent-construct table of the lexer build errors.
enum class ConstructKind : std::uint8_t {
  DollarAnchor = 0,
  EndOfTextZ = 1,
  OctalEscape = 2,
  BracketInClass = 3,
  VerboseClassWhitespace = 4,
  VerboseClassHash = 5,
  VerboseUnicodeWhitespace = 6,
  NamedCharEscape = 7,
  ConditionalGroup = 8,
  MidPatternGlobalFlags = 9,
  NothingToRepeat = 10,
  MultipleRepeat = 11,
  RecursiveSubpattern = 12,
  NegatedGlobalFlags = 13,
};
inline constexpr std::size_t kConstructKindCount = 14;

// True for the kinds that the translation rewrites (0 to 6).
constexpr bool is_rewritten_construct(ConstructKind kind) {
  return static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(ConstructKind::VerboseUnicodeWhitespace);
}

// The display name of a kind ("$", "\Z", "octal escape", ...). Throws
// InternalError for a value outside the enumeration.
std::string_view construct_kind_name(ConstructKind kind);

struct FoundConstruct {
  std::uint64_t at = 0;  // byte offset in the UTF-8 pattern of the construct's first character
  ConstructKind kind = ConstructKind::DollarAnchor;
  friend bool operator==(const FoundConstruct&, const FoundConstruct&) = default;
};

struct PyRegexTranslation {
  std::vector<FoundConstruct> constructs;  // in the order found
  std::string text;                        // the translated pattern
  // The pattern ends inside a verbose `#` comment that no newline closes: a
  // caller that wraps the untranslated pattern in a group must put a newline
  // before its closing parenthesis.
  bool ends_in_comment = false;
};

// Translates one pattern. Pure: no global state, no cache. Bytes that are not
// valid UTF-8 are carried through unchanged, one character per byte.
PyRegexTranslation translate_py_regex(std::string_view pattern, PyRegexFlags flags);

// ---- Pieces of the pass, exposed for tests and for callers that need the
// same rules (all pure). ----

// The text of an inline flag group: `a` is dropped from the on-letters (ASCII
// behaviour is written out by the translation); with nothing left the result
// is "(?:" when scoped and "" otherwise.
std::string flag_group_text(std::string_view on, std::string_view off, bool scoped);

// Index of the last character of the opening prefix of the group whose `(` is
// at `index` in chars[0, n). A searched character that is missing gives n-1.
std::size_t group_prefix_end(const std::vector<char32_t>& chars, std::size_t n, std::size_t index);

// Whether the first character of c's full lowercase or uppercase mapping
// differs from c (so U+00DF and U+0130 count as cased).
bool is_cased(char32_t c);

// "(?-i:[" c [the other case of an ASCII letter] "])": one character matched
// with ASCII-only case folding.
std::string case_pair(char32_t c);

// The ASCII-mode replacement of \d \D \s \S \w \W \b \B outside classes; none
// for any other letter.
std::optional<std::string> ascii_shorthand(char32_t letter);

// Reads one class member at `index` of chars[0, n) in Python's class syntax:
// the character it stands for (none for a set, a named character or anything
// unreadable) and the index after it.
std::pair<std::optional<char32_t>, std::size_t> read_class_member(const std::vector<char32_t>& chars, std::size_t n,
                                                                  std::size_t index);

// The index of the first `}` in chars[from, to), if any.
std::optional<std::size_t> find_closing_brace(const std::vector<char32_t>& chars, std::size_t from, std::size_t to);

}  // namespace quenvik
