// The single-quoted form of a character. Tab, carriage return, line feed,
// backslash, the quote itself and U+0000 get their short escapes; a character
// that extends a grapheme (it would join the quote before it), and controls,
// format characters, surrogates, private-use and unassigned code points, line
// and paragraph separators and every space but U+0020 are written as \u{hex}
// (lowercase, no leading zeros); everything else, the double quote included,
// stands as itself. ICU supplies the character properties.
#include "python/quoted_form.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "engine/regex/unicode.h"

namespace quenvik::py {
namespace {

bool needs_code_escape(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return false;
  }
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (c > 0x10FFFF || needs_code_escape(c)) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
    out += buffer;
  } else {
    regex::append_utf8(out, c);
  }
}

}  // namespace

std::string quoted_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace quenvik::py
