// The bounded and quoted forms of user text in messages (see quoted.h). The
// character classes come from ICU, so they follow the Unicode version the
// build links.
#include "engine/base/quoted.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdint>

#include "engine/base/utf8.h"

namespace quenvik {

namespace {

bool needs_code_escape(char32_t c) {
  if (c == U' ') return false;
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(u)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void append_code_escape(std::string& out, char32_t c) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(c), 16).ptr;
  out += "\\u{";
  out.append(digits, end);
  out += '}';
}

// Appends one character in its escaped form inside quotes of `quote`.
void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case U'\\':
      out += "\\\\";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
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
    append_code_escape(out, c);
  } else {
    append_utf8(out, c);
  }
}

constexpr std::string_view kEllipsis = "\u2026";

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string message_excerpt(std::string_view text) {
  // Characters are counted by the bytes that begin one; a cut before such a
  // byte leaves every character whole.
  std::size_t begun = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (begun++ == kMaxQuotedChars) return std::string(text.substr(0, i)).append(kEllipsis);
  }
  return std::string(text);
}

std::string debug_quoted(std::string_view text) { return debug_quoted_whole(message_excerpt(text)); }

std::string debug_quoted_whole(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    int len = 0;
    if (!decode_utf8(bytes, text.size(), i, c, len)) {
      append_code_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    append_escaped(out, c, '"');
    i += static_cast<std::size_t>(len);
  }
  out += '"';
  return out;
}

std::string debug_quoted_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string debug_quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quoted(names[i]);
  }
  out += ']';
  return out;
}

}  // namespace quenvik
