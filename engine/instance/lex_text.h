// Lexing a whole text without parsing: the tokens the instance's basic lexer
// gives, through the instance's post-lexer when it has one. This is what the
// Python `Tolm.lex` runs with the interpreter lock released.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "engine/instance/tolm.h"

namespace quenvik {

// Tokens reserved ahead of a lex run: one per 4 bytes of text, capped so that
// a huge text reserves no more than about 32 MiB before any token exists.
inline constexpr std::size_t kLexReserveCap = 599186;

// Appends the tokens of `text` (UTF-8) to `out`. With `dont_ignore` the
// tokens of %ignore'd terminals are kept. Lexer errors come converted
// without a parser state; a post-lexer's refusal to bind is a postlex error.
std::expected<void, ParseError> lex_text(const TolmInstance& instance, std::string_view text, bool dont_ignore,
                                         std::vector<LexedToken>& out);

}  // namespace quenvik
