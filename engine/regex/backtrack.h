// The backtracking engine: PCRE2 behind a thin adapter. PCRE2 never sees a
// user's text: patterns are parsed by our dialect parser and the adapter
// emits PCRE2 syntax from the syntax tree, writing every class as an
// explicit set of code points from unicode.h (so both engines agree
// character for character), every line assertion and word boundary as a
// look-around over those sets, and back-references by number. Several
// patterns can be joined into one alternation in which each pattern is a
// group of its own; their capture groups are renumbered per pattern, so
// back-references keep working and two patterns may use the same group
// name. Limits: 1,000,000 match steps (PCRE2's match limit), repetition
// counts up to 65535, parenthesis nesting 4096 (user nesting is 250).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/regex/syntax.h"

namespace quenvik::regex {

inline constexpr std::uint32_t kBacktrackMatchLimit = 1'000'000;
inline constexpr std::uint32_t kBacktrackMaxRepeat = 65535;

// "Parsing error at position {}: {}"
std::string describe_parse_error(const SyntaxError& error);

// How a union of patterns is wrapped: as it stands, "\A(?:U)\z" or "\A(?:U)".
enum class UnionForm : std::uint8_t { Search, FullMatch, Anchored };

struct BacktrackMatch {
  std::size_t start = 0;  // byte offsets in the searched text
  std::size_t end = 0;
  // For a union: the index of the first pattern whose group took part.
  std::optional<std::size_t> pattern;
};

// Whether the caller has already checked the searched text to be UTF-8.
enum class TextCheck : std::uint8_t { Unchecked, ValidUtf8 };

class BacktrackRegex {
 public:
  // Parses and compiles one pattern; errors are the engine's texts
  // ("Parsing error at position {}: {}", "Error compiling regex: {}").
  static std::expected<BacktrackRegex, std::string> compile(std::string_view pattern,
                                                            const SyntaxSettings& settings = {});
  static std::expected<BacktrackRegex, std::string> compile_parsed(const ParsedPattern& parsed);
  // One alternation of the patterns, in order, each its own group.
  static std::expected<BacktrackRegex, std::string> compile_union(const std::vector<const ParsedPattern*>& parts,
                                                                  UnionForm form);

  // Searches `text` from byte `pos` (assertions see the text before pos); with
  // `anchored` the match must start at pos. A position past the end or inside
  // a UTF-8 sequence gives no match. Errors: "Error executing regex: {}"
  // (the step limit among them).
  std::expected<std::optional<BacktrackMatch>, std::string> search(std::string_view text, std::size_t pos,
                                                                   bool anchored,
                                                                   TextCheck check = TextCheck::Unchecked) const;
  // Whether the pattern matches the empty text.
  std::expected<bool, std::string> matches_empty() const;

  // The PCRE2 pattern text that was compiled (for tests and debugging).
  const std::string& emitted() const;

  struct Compiled;  // defined in backtrack.cpp

 private:
  std::shared_ptr<const Compiled> impl_;
};

}  // namespace quenvik::regex
