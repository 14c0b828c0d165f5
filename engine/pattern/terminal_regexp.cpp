// Terminal patterns to regexp text; see terminal_regexp.h.
#include "engine/pattern/terminal_regexp.h"

namespace quenvik {

namespace {

// The characters a literal must escape to stand for itself in a regexp:
// Python's metacharacters plus the whitespace and `#` that verbose mode would
// drop.
bool needs_escape(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case '#':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case '+':
    case '-':
    case '.':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string pattern_to_regexp(const Pattern& pattern) {
  std::string text;
  if (pattern.kind == PatternKind::PatternRE) {
    text = pattern.value;
  } else {
    text.reserve(pattern.value.size() + 8);
    // Only ASCII bytes are escaped, so a byte-wise pass leaves multi-byte
    // characters intact.
    for (char c : pattern.value) {
      if (needs_escape(c)) text += '\\';
      text += c;
    }
  }
  for (char letter : pattern.flags) {
    std::string wrapped = "(?";
    wrapped += letter;
    wrapped += ':';
    wrapped += text;
    wrapped += ')';
    text = std::move(wrapped);
  }
  return text;
}

PyRegexFlags merge_regex_flags(std::string_view flag_letters, std::uint32_t g_regex_flags) {
  PyRegexFlags flags;
  flags.verbose = flag_letters.find('x') != std::string_view::npos || (g_regex_flags & kReVerbose) != 0;
  flags.multiline = flag_letters.find('m') != std::string_view::npos || (g_regex_flags & kReMultiline) != 0;
  flags.ignore_case = flag_letters.find('i') != std::string_view::npos || (g_regex_flags & kReIgnoreCase) != 0;
  return flags;
}

void rewrite_escaped_string_terminals(std::span<TerminalDef> terminals, std::uint32_t g_regex_flags) {
  if ((g_regex_flags & kReDotAll) != 0) return;
  for (TerminalDef& terminal : terminals) {
    if (pattern_to_regexp(terminal.pattern) != kEscapedStringLookBehind) continue;
    terminal.pattern.value = std::string(kEscapedStringRewritten);
    terminal.pattern.width.reset();
  }
}

}  // namespace quenvik
