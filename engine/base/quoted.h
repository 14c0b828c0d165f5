// The forms in which messages show names and strings taken from user data
// (start symbols, rule and terminal names, patterns, token and input text,
// an offending character): bounded in length, since a message is read by a
// person and what users write can be megabytes long, and quoted, with the
// characters that would make the message ambiguous or unreadable written as
// escapes. Shared by every layer that quotes a name or a text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quenvik {

// A message quotes at most this many characters of one pattern, name or
// text: a few lines' worth, enough to tell it apart.
inline constexpr std::size_t kMaxQuotedChars = 200;

// `text` as a message quotes it: whole when it has at most kMaxQuotedChars
// characters, else its first kMaxQuotedChars characters and "…". The cut
// falls before a character, never inside one. Characters are counted by the
// bytes that may begin one: every byte but a continuation byte (10xxxxxx),
// so a stray continuation byte counts as no character and stays with the
// character before it.
std::string message_excerpt(std::string_view text);

// `"` and `\` get a backslash; tab, line feed, carriage return and NUL are
// written \t, \n, \r, \0; a character that extends a grapheme, or that Unicode
// classes as a control, format, surrogate, private-use or unassigned
// character, a line or paragraph separator, or a space other than U+0020, is
// written \u{hex} (lowercase, no leading zeros). A byte that is not part of
// valid UTF-8 is written as the replacement character's escape, \u{fffd}.
// The text is bounded first (message_excerpt).
std::string debug_quoted(std::string_view text);

// The same form of the whole text, for a repr that shows a value whole.
std::string debug_quoted_whole(std::string_view text);

// One character between single quotes, escaped as in debug_quoted except
// that the single quote gets the backslash and the double quote stands as
// itself: 'a', '\n', '\'', '"', '\u{200b}'.
std::string debug_quoted_char(char32_t c);

// The names quoted one by one (each bounded), joined by ", " inside square
// brackets ("[]" when there are none).
std::string debug_quoted_list(std::span<const std::string> names);

}  // namespace quenvik
