// How messages show a single character: between single quotes, with the
// characters that would not read as themselves escaped (invisible, combining,
// unassigned and unusual spaces as \u{hex}).
#pragma once

#include <string>

namespace quenvik::py {

// For example: 'a', '\n' for a line feed, '\u{200b}' for U+200B.
std::string quoted_char(char32_t c);

}  // namespace quenvik::py
