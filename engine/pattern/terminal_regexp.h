// From a terminal's pattern to the regexp text and modes the lexer works
// with: the Python `re` text of a terminal (literals escaped, flag letters
// wrapped around it), the merge of its flag letters with the global flags,
// and the rewrite of the escaped-string terminal of the built-in `common`
// grammar into a form without look-behind that the automaton engines compile.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/pattern/py_regex.h"
#include "engine/pattern/re_flags.h"
#include "engine/pattern/terminal.h"

namespace quenvik {

// The escaped-string terminal's regexp as the `common` grammar joins it (20
// bytes, with a look-behind), and what it is rewritten into (28 bytes).
inline constexpr std::string_view kEscapedStringLookBehind = R"(".*?(?<!\\)(\\\\)*?")";
inline constexpr std::string_view kEscapedStringRewritten = R"("[^"\\\n]*(?:\\.[^"\\\n]*)*")";
static_assert(kEscapedStringLookBehind.size() == 20 && kEscapedStringRewritten.size() == 28);

// The Python `re` text of a terminal; never fails.
std::string pattern_to_regexp(const Pattern& pattern);

// The translation modes from a terminal's flag letters and the global flags.
PyRegexFlags merge_regex_flags(std::string_view flag_letters, std::uint32_t g_regex_flags);

// Replaces, in place, the pattern of every terminal whose regexp text is
// exactly the escaped-string look-behind form, unless re.S is set globally
// (then `.` also matches a newline, which the rewritten form does not).
void rewrite_escaped_string_terminals(std::span<TerminalDef> terminals, std::uint32_t g_regex_flags);

}  // namespace quenvik
