// Python `re` flag bits, as a grammar's global flags (g_regex_flags) carry
// them: the named bits, the ones a scanner accepts, and the conversions into
// the settings of the engines' pattern parser and into inline flag letters.
#pragma once

#include <cstdint>
#include <string>

#include "engine/regex/syntax.h"

namespace quenvik {

inline constexpr std::uint32_t kReIgnoreCase = 2;  // re.I
inline constexpr std::uint32_t kReLocale = 4;      // re.L
inline constexpr std::uint32_t kReMultiline = 8;   // re.M
inline constexpr std::uint32_t kReDotAll = 16;     // re.S
inline constexpr std::uint32_t kReUnicode = 32;    // re.U
inline constexpr std::uint32_t kReVerbose = 64;    // re.X
inline constexpr std::uint32_t kReDebug = 128;     // re.DEBUG
inline constexpr std::uint32_t kReAscii = 256;     // re.A

// The bits that a scanner accepts as global flags (re.U is the default of
// str patterns and changes nothing).
inline constexpr std::uint32_t kAllowedRegexFlags = kReIgnoreCase | kReMultiline | kReDotAll | kReUnicode | kReVerbose;

inline regex::SyntaxSettings syntax_settings_from_flags(std::uint32_t flags) {
  regex::SyntaxSettings s;
  s.case_insensitive = (flags & kReIgnoreCase) != 0;
  s.multi_line = (flags & kReMultiline) != 0;
  s.dot_matches_newline = (flags & kReDotAll) != 0;
  s.ignore_whitespace = (flags & kReVerbose) != 0;
  return s;
}

// The inline flag letters ("imsx", in that order) that carry the flags into
// a scoped group "(?letters:...)".
inline std::string inline_flag_letters(std::uint32_t flags) {
  std::string letters;
  if ((flags & kReIgnoreCase) != 0) letters += 'i';
  if ((flags & kReMultiline) != 0) letters += 'm';
  if ((flags & kReDotAll) != 0) letters += 's';
  if ((flags & kReVerbose) != 0) letters += 'x';
  return letters;
}

}  // namespace quenvik
