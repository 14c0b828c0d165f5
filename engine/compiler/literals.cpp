// Literal and escape decoding. See literals.h.
//
// The decoding runs in four passes over bytes: backslash sequences are first
// normalised so that only the escapes that decode are left single, escaped
// double quotes lose their backslash, single quotes gain one, and a last pass
// evaluates what remains. Every character that matters is ASCII, so the
// bytes of other characters are copied through untouched.
#include "engine/compiler/literals.h"

#include <cstdio>

#include "engine/base/quoted.h"
#include "engine/base/utf8.h"
#include "engine/lex/lexed_token.h"

namespace quenvik {

namespace {

// Both the set of accepted flag letters and the order in which a pattern stores them, so `"a"xi`
// and `"a"ix` both end up with the flags `ix`.
constexpr std::string_view kFlagOrder = "imslux";

// Halves every run of backslash pairs, left to right.
std::string halve_backslash_pairs(std::string_view text) {
  // The first backslash of a pair swallows the second, so four become two, and three also become
  // two, the odd one standing alone.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string upper_hex(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04X", value);
  return buf;
}

// Length in bytes of the UTF-8 character that ends at text[end - 1].
std::size_t last_char_bytes(std::string_view text) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte: for `é`, bytes C3 A9, the
  // result is 2. Empty text would give 1, so strip_delimiters checks the length first.
  std::size_t n = 1;
  while (n < text.size() && (static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80) ++n;
  return n;
}

std::size_t first_char_bytes(std::string_view text) {
  std::size_t n = 1;
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

// Reads exactly `count` hex digits at `pos` and returns the character in UTF-8. `pos` moves past
// the digits once they all prove to be hex, even if the code point is then refused. At most 8
// digits fit the 32-bit value; `context` only feeds the error message.
std::expected<std::string, std::string> read_hex_escape(std::string_view text, std::size_t& pos, std::size_t count,
                                                        std::string_view context) {
  // substr throws when `pos` lies past the end, hence the guard; near the end it returns fewer
  // digits, which the size comparison then catches.
  const std::string_view digits = pos <= text.size() ? text.substr(pos, count) : std::string_view{};
  bool all_hex = digits.size() == count;
  for (char c : digits) all_hex = all_hex && is_hex_digit(c);
  if (!all_hex) return std::unexpected("(unicode error) truncated \\xXX escape in " + debug_quoted(context));
  std::uint32_t value = 0;
  // Setting bit 0x20 lowers a letter, so `B` and `b` both give 11; `4F` accumulates as 4 * 16 + 15
  // = 79.
  for (char c : digits) value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  pos += count;
  if (value >= 0xD800 && value <= 0xDFFF)
    return std::unexpected("Lone surrogate code point \\" + std::string(digits) + " (U+" + upper_hex(value) +
                           ") is not representable in UTF-8");
  if (value > 0x10FFFF) return std::unexpected("(unicode error) illegal code point \\" + std::string(digits));
  std::string out;
  append_utf8(out, static_cast<char32_t>(value));
  return out;
}

// Only `\"` and the escapes led by n, r, t, f, x, u and U are decoded; other backslashes survive.
// `\d` is doubled to `\\d` in pass 1 and evaluates back to `\d`, while `\\` becomes four
// backslashes and evaluates to two, a pair the caller may still halve.
std::expected<std::string, std::string> unescape_literal(std::string_view text) {
  // Pass 1: `\\` becomes four backslashes, a backslash before anything but an
  // escape letter is doubled.
  std::string normalised;
  normalised.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    normalised += c;
    if (c != '\\') continue;
    if (i + 1 >= text.size())
      return std::unexpected("Literal ended unexpectedly (bad escaping): `" + debug_quoted(text) + "`");
    // Consuming the second character here keeps the second half of `\\` from starting an escape of
    // its own, so `\\n` is a pair followed by a plain n.
    const char n = text[++i];
    if (n == '\\')
      normalised += "\\\\";
    else if (std::string_view("Uuxnftr").find(n) == std::string_view::npos)
      normalised += '\\';
    normalised += n;
  }
  // Passes 2 and 3: `\"` loses its backslash, `'` gains one.
  std::string quoted;
  quoted.reserve(normalised.size() + 8);
  for (std::size_t i = 0; i < normalised.size(); ++i) {
    const char c = normalised[i];
    // Pass 1 left `\"` as two backslashes and a quote; dropping the one next to the quote leaves a
    // single escape for pass 4.
    if (c == '\\' && i + 1 < normalised.size() && normalised[i + 1] == '"') continue;
    if (c == '\'') quoted += '\\';
    quoted += c;
  }
  // Pass 4: evaluation.
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c != '\\' || i + 1 == quoted.size()) {
      out += c;
      continue;
    }
    const char e = quoted[++i];
    std::size_t hex = 0;
    switch (e) {
      case '"':
      case '\'':
      case '\\':
        out += e;
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'f':
        out += '\f';
        break;
      case 'x':
        hex = 2;
        break;
      case 'u':
        hex = 4;
        break;
      case 'U':
        hex = 8;
        break;
      default:
        out += '\\';
        out += e;
    }
    if (hex == 0) continue;
    std::size_t pos = i + 1;
    auto decoded = read_hex_escape(quoted, pos, hex, quoted);
    if (!decoded) return decoded;
    out += *decoded;
    // `pos` stands just past the digits and the loop adds one: for `\x41` at the start, `pos` goes
    // from 2 to 4, so `i` becomes 3 and resumes at 4.
    i = pos - 1;
  }
  return out;
}

std::expected<std::string, std::string> strip_delimiters(std::string_view text) {
  // With two characters or more, head and tail cannot overlap, so the length computed below cannot
  // underflow.
  if (count_chars(text) < 2)
    return std::unexpected("internal terminal-compile error: range endpoint too short: " + debug_quoted(text));
  const std::size_t head = first_char_bytes(text);
  return std::string(text.substr(head, text.size() - head - last_char_bytes(text)));
}

std::expected<Pattern, std::string> literal_to_pattern(ExprLiteralKind kind, std::string_view text) {
  const std::size_t slash = text.rfind('/');
  const std::size_t quote = text.rfind('"');
  if (slash == std::string_view::npos && quote == std::string_view::npos)
    return std::unexpected("internal terminal-compile error: literal has no delimiter: " + debug_quoted(text));
  // Valid flags contain no delimiter, so the last `/` or `"` closes the body: in `/a"b/i` it is at
  // index 4, giving a body of 5 bytes and the flags `i`. npos is the largest value, so std::max
  // alone would pick it when one delimiter is absent.
  const std::size_t body_end = 1 + (slash == std::string_view::npos   ? quote
                                    : quote == std::string_view::npos ? slash
                                                                      : std::max(slash, quote));
  const std::string_view body = text.substr(0, body_end);
  const std::string_view flag_text = text.substr(body_end);
  for (char f : flag_text)
    if (kFlagOrder.find(f) == std::string_view::npos)
      return std::unexpected("Unknown options: " + debug_quoted(flag_text));

  if (text.find('\n') != std::string_view::npos) {
    if (kind == ExprLiteralKind::String) return std::unexpected("You cannot put newlines in string literals");
    if (flag_text.find('x') == std::string_view::npos)
      return std::unexpected("You can only use newlines in regular expressions with the `x` (verbose) flag");
  }
  if (body.size() < 2 || body.front() != body.back() || (body.front() != '/' && body.front() != '"'))
    return std::unexpected("internal terminal-compile error: bad literal delimiters: " + debug_quoted(body));

  auto inner = strip_delimiters(body);
  if (!inner) return std::unexpected(inner.error());
  auto value = unescape_literal(*inner);
  if (!value) return std::unexpected(value.error());
  if (value->empty()) return std::unexpected("Empty terminals are not allowed (" + message_excerpt(text) + ")");

  Pattern pattern;
  for (char f : kFlagOrder)
    if (flag_text.find(f) != std::string_view::npos) pattern.flags += f;
  // The string `"\\"` holds two backslashes after unescaping and one after halving; a regexp keeps
  // the pair, which there matches one backslash.
  pattern.value = kind == ExprLiteralKind::String ? halve_backslash_pairs(*value) : std::move(*value);
  pattern.raw = std::string(text);
  pattern.kind = kind == ExprLiteralKind::String ? PatternKind::PatternStr : PatternKind::PatternRE;
  return pattern;
}

// The endpoints are decoded only to check that each is a single character; the class is built from
// their undecoded text, so `"\x41".."z"` gives `[\x41-z]`.
std::expected<Pattern, std::string> range_to_pattern(std::string_view start_text, std::string_view end_text) {
  auto start = strip_delimiters(start_text);
  if (!start) return std::unexpected(start.error());
  auto end = strip_delimiters(end_text);
  if (!end) return std::unexpected(end.error());
  for (const std::string* inner : {&*start, &*end}) {
    auto decoded = unescape_literal(*inner);
    if (!decoded) return std::unexpected(decoded.error());
    if (count_chars(*decoded) != 1)
      return std::unexpected("Bad range: " + message_excerpt(start_text) + ".." + message_excerpt(end_text) +
                             " (endpoints must be single characters)");
  }
  // Written bare, `"^"` would negate the class and `"]"` close it early.
  auto endpoint = [](const std::string& inner) {
    return inner.size() == 1 && std::string_view("^-[]").find(inner[0]) != std::string_view::npos ? "\\" + inner
                                                                                                  : inner;
  };
  Pattern pattern;
  pattern.value = "[" + endpoint(*start) + "-" + endpoint(*end) + "]";
  pattern.kind = PatternKind::PatternRE;
  return pattern;
}

}  // namespace quenvik
