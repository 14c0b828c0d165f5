// Literals of the grammar language as patterns: a string (`"if"i`), a regexp
// (`/[0-9]+/x`) or a range (`"a".."z"`) as the meta lexer gives its token text
// becomes a Pattern. The escapes of the grammar language are decoded here:
// `\n`, `\r`, `\t`, `\f`, `\xHH`, `\uHHHH`, `\UHHHHHHHH`, escaped quotes and
// backslashes; every other backslash sequence (`\d`, `\.`) is kept as written
// so that regexp escapes reach the regex engine unchanged. Terminal
// compilation and the anonymous terminals of rules both start here.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "engine/compiler/grammar_expr.h"
#include "engine/pattern/terminal.h"

namespace quenvik {

// `text` is the whole token: delimiters and flag letters included.
std::expected<Pattern, std::string> literal_to_pattern(ExprLiteralKind kind, std::string_view text);

// Both texts are whole string tokens; the pattern is "[{}-{}]" of the
// endpoints as written, an endpoint that is one of the class's own signs
// (`^`, `-`, `[`, `]`) taking a backslash.
std::expected<Pattern, std::string> range_to_pattern(std::string_view start_text, std::string_view end_text);

// Decodes a literal's text without its delimiters.
std::expected<std::string, std::string> unescape_literal(std::string_view text);

// The text without its first and last character.
std::expected<std::string, std::string> strip_delimiters(std::string_view text);

// Reads exactly `count` hexadecimal digits of `text` from `pos` (which moves
// past them) and gives the character's UTF-8 form; `context` is quoted in the
// truncation message.
std::expected<std::string, std::string> read_hex_escape(std::string_view text, std::size_t& pos, std::size_t count,
                                                        std::string_view context);

}  // namespace quenvik
