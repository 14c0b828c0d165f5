// A grammar terminal as the compiler hands it to the lexers: its name, its
// pattern (a literal or a Python `re` regexp, with inline flag letters) and
// its priority. The lexer build copies these and changes only the pattern of
// the escaped-string terminal (terminal_regexp.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quenvik {

enum class PatternKind : std::uint8_t {
  PatternStr,  // `value` is literal text
  PatternRE,   // `value` is a regexp in Python `re` syntax
};

struct Pattern {
  // (minimum, maximum) width in characters, once measured; the largest u64
  // value as maximum means unbounded. Absent when not measured or when the
  // value was replaced.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> width;
  std::string value;
  std::string flags;               // inline flag letters, one character each, in application order
  std::optional<std::string> raw;  // the pattern as written in the grammar; not read by the lexers
  PatternKind kind = PatternKind::PatternStr;

  friend bool operator==(const Pattern&, const Pattern&) = default;
};

struct TerminalDef {
  Pattern pattern;
  std::string name;
  std::int32_t priority = 0;  // larger wins

  friend bool operator==(const TerminalDef&, const TerminalDef&) = default;
};

}  // namespace quenvik
