// The quoted form in which messages show names and strings taken from user
// data (start symbols, rule and terminal names, an offending character): the
// text between quotes, with the characters that would make the message
// ambiguous or unreadable written as escapes. Shared by every layer that
// quotes a name.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quenvik {

// `"` and `\` get a backslash; tab, line feed, carriage return and NUL are
// written \t, \n, \r, \0; a character that extends a grapheme, or that Unicode
// classes as a control, format, surrogate, private-use or unassigned
// character, a line or paragraph separator, or a space other than U+0020, is
// written \u{hex} (lowercase, no leading zeros). A byte that is not part of
// valid UTF-8 is written as the replacement character's escape, \u{fffd}.
std::string debug_quoted(std::string_view text);

// One character between single quotes, escaped as in debug_quoted except
// that the single quote gets the backslash and the double quote stands as
// itself: 'a', '\n', '\'', '"', '\u{200b}'.
std::string debug_quoted_char(char32_t c);

// The names quoted one by one, joined by ", " inside square brackets ("[]"
// when there are none).
std::string debug_quoted_list(std::span<const std::string> names);

}  // namespace quenvik
