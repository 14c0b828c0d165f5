// Lexer build errors: messages, debug form, the divergent-construct table and
// the excerpt rule; see lexer_build_error.h.
#include "engine/lex/lexer_build_error.h"

#include <array>

#include "engine/base/common.h"
#include "engine/base/quoted.h"

namespace quenvik {

namespace {

// Rows in ConstructKind order. The first seven can be rewritten by the
// pattern translation, so their errors point at the setting that does it.
struct RowText {
  // Views a string literal, so it stays valid for the whole run and rows can be handed out without
  // copying the text.
  std::string_view reason;
  // Decides whether the built error carries a hint naming kTranslateHint.
  bool rewritable;
};

// A row is found by the numeric value of its ConstructKind, so a kind added or moved in the enum
// needs its row at the same position. Too many rows fail to compile, but a missing row at the end
// compiles and leaves an empty reason with rewritable false.
constexpr std::array<RowText, kConstructKindCount> kRows = {{
    {"Python's `$` also matches before a newline that ends the text, while the regex engines' `$` matches only at "
     "the very end",
     true},
    {"Python's `\\Z` is a strict end of text, which the regex engines reject or read differently", true},
    {"Python reads this as an octal escape, which the regex engines do not", true},
    {"an inner `[` is a literal member to Python, but opens a nested or POSIX class here", true},
    {"Python keeps literal whitespace inside a character class under the `x` flag, but the regex engines strip it",
     true},
    {"a `#` inside a class is a member to Python, but opens a comment here \u2014 which then eats the `]`", true},
    {"Python's `x` flag strips only the six ASCII whitespace characters, but the regex engines strip every Unicode "
     "White_Space character",
     true},
    {"named-character escapes have no equivalent in the regex engines", false},
    {"conditionals are not supported here", false},
    {"Python allows global inline flags only at the very start of a pattern", false},
    {"there is nothing here for a quantifier to repeat, which Python rejects too \u2014 an anchor, a word boundary, "
     "`|` and a bare `(?flags)` directive are not repeatable, and under the `x` flag a dropped space or comment can "
     "leave a quantifier with nothing in front of it",
     false},
    {"a quantifier already applies here, and Python calls a second one \"multiple repeat\" \u2014 only a lazy `?` "
     "or possessive `+` may follow a quantifier, and only against it, so under the `x` flag `a+ +` is two "
     "quantifiers rather than a possessive",
     false},
    {"recursion into a subpattern is refused by Python's own `re` and implemented by neither regex engine, so the "
     "pattern has no meaning that could be kept here",
     false},
    {"the two regex engines disagree on how far a negated inline flag group reaches, so the terminal's meaning "
     "would depend on the engine that compiles it; use the scoped `(?-x:...)` form instead",
     false},
}};

// Added outside the excerpt window, so an excerpt cut at both ends is longer than kExcerptLength.
constexpr std::string_view kEllipsis = "\u2026";

// Excerpt window: bytes shown before the construct, and in all.
constexpr std::uint64_t kExcerptBefore = 30;
// Counted from the start of the window, not from the construct: with the full 30 bytes before it,
// 30 are left from the construct on.
constexpr std::uint64_t kExcerptLength = 60;

// UTF-8 continuation bytes have the form 10xxxxxx. A position at or past the end counts as no
// continuation, which lets callers test the end of the text without a check of their own.
bool is_continuation(std::string_view text, std::uint64_t pos) {
  return pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
}

void append_code_escape(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u{";
  if (value >= 16) out += kDigits[value >> 4];
  out += kDigits[value & 0xF];
  out += '}';
}

// A string in double quotes with the double quote, the backslash and control
// characters (C0, DEL, C1) escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed, and then the comparisons with 0xC2, 0x80 and 0x9F below would go
    // wrong without the cast.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      append_code_escape(out, b);
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      append_code_escape(out, static_cast<unsigned char>(s[i + 1]));
      // The second byte is already covered by the escape; without this step it would be copied
      // too, as a stray continuation byte.
      ++i;
    } else {
      // Bytes of other multi-byte characters pass through one by one, unchanged and in order.
      out += static_cast<char>(b);
    }
  }
  out += '"';
  return out;
}

// Visitor with one overload per alternative of the variant, so a new alternative does not compile
// until it has its text here and in DebugText. Terminal and ignore names go through
// message_excerpt, while reasons are appended whole.
struct MessageText {
  std::string operator()(const LexerBuildError::Uncompilable& e) const {
    return "cannot compile terminal `" + message_excerpt(e.terminal) + "`: " + e.reason;
  }
  std::string operator()(const LexerBuildError::ZeroWidth& e) const {
    return "terminal `" + message_excerpt(e.terminal) + "` can match the empty string";
  }
  std::string operator()(const LexerBuildError::UnknownIgnore& e) const {
    return "%ignore references unknown terminal `" + message_excerpt(e.name) + "`";
  }
  std::string operator()(const LexerBuildError::UnsupportedGlobalFlags& e) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    std::uint32_t v = e.flags;
    // Digits come out lowest first and are put in front: 0x1a0 yields 0, a, 1 and reads 1a0. The
    // body runs before the test so that zero prints as 0 and not as nothing.
    do {
      hex.insert(hex.begin(), kDigits[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    return "unsupported g_regex_flags bits: 0x" + hex;
  }
  std::string operator()(const LexerBuildError::DivergentConstruct& e) const {
    // The byte offset counts in the full regexp, while the pattern shown is already an excerpt, so
    // the offset need not index into the text between the slashes.
    std::string text = "terminal `" + message_excerpt(e.terminal) + "` uses unsupported construct `" + e.construct +
                       "` at byte " + std::to_string(e.at) + " of /" + e.pattern + "/: " + e.reason;
    if (e.hint) text += "; set " + *e.hint + " to rewrite it";
    return text;
  }
};

// Unlike MessageText, this gives names in full, and quoting keeps control characters from breaking
// the one-line form.
struct DebugText {
  std::string operator()(const LexerBuildError::Uncompilable& e) const {
    return "Uncompilable { terminal: " + quoted(e.terminal) + ", reason: " + quoted(e.reason) + " }";
  }
  std::string operator()(const LexerBuildError::ZeroWidth& e) const {
    return "ZeroWidth { terminal: " + quoted(e.terminal) + " }";
  }
  std::string operator()(const LexerBuildError::UnknownIgnore& e) const {
    return "UnknownIgnore { name: " + quoted(e.name) + " }";
  }
  std::string operator()(const LexerBuildError::UnsupportedGlobalFlags& e) const {
    return "UnsupportedGlobalFlags { flags: " + std::to_string(e.flags) + " }";
  }
  std::string operator()(const LexerBuildError::DivergentConstruct& e) const {
    return "DivergentConstruct { terminal: " + quoted(e.terminal) + ", construct: " + quoted(e.construct) +
           ", at: " + std::to_string(e.at) + ", reason: " + quoted(e.reason) + ", pattern: " + quoted(e.pattern) +
           ", hint: " + (e.hint ? "Some(" + quoted(*e.hint) + ")" : std::string("None")) + " }";
  }
};

}  // namespace

std::string LexerBuildError::message() const { return std::visit(MessageText{}, value); }

std::string LexerBuildError::debug_form() const { return std::visit(DebugText{}, value); }

DivergentConstructRow divergent_construct_row(ConstructKind kind) {
  // A negative value would wrap to a huge index here, so the single upper bound check covers both
  // directions.
  const auto n = static_cast<std::size_t>(kind);
  if (n >= kRows.size()) throw InternalError("construct kind out of range: " + std::to_string(n));
  return {construct_kind_name(kind), kRows[n].reason, kRows[n].rewritable};
}

// For 200 ASCII bytes and a construct at 100, the window is bytes 70 to 129 with an ellipsis on
// each side; a text of 60 bytes or less with a construct at 10 is returned whole.
std::string construct_excerpt(std::string_view text, std::uint64_t at) {
  const std::uint64_t len = text.size();
  // The comparison comes first because the unsigned subtraction would wrap for a construct in the
  // first 30 bytes.
  std::uint64_t start = at < kExcerptBefore ? 0 : at - kExcerptBefore;
  // An offset far past the text would otherwise make substr throw; clamped, it gives an empty
  // window after an ellipsis, unless the text is empty.
  start = std::min(start, len);
  while (start > 0 && is_continuation(text, start)) --start;
  std::uint64_t end = len;
  if (start + kExcerptLength < len) {
    // Measured from the start after it was moved back to a character boundary, so a start moved
    // from 70 to 68 ends the window at 128 before the end is widened in turn.
    end = start + kExcerptLength;
    while (end < len && is_continuation(text, end)) ++end;
  }
  std::string excerpt;
  if (start > 0) excerpt += kEllipsis;
  excerpt += text.substr(start, end - start);
  if (end < len) excerpt += kEllipsis;
  return excerpt;
}

LexerBuildError build_divergent_construct_error(std::string_view terminal, ConstructKind kind, std::uint64_t at,
                                                std::string_view regexp) {
  // Throws for a kind outside the table, before any part of the error is filled in.
  const DivergentConstructRow row = divergent_construct_row(kind);
  LexerBuildError::DivergentConstruct e;
  e.terminal = std::string(terminal);
  e.construct = std::string(row.construct);
  e.at = at;
  e.reason = std::string(row.reason);
  e.pattern = construct_excerpt(regexp, at);
  if (row.rewritable) e.hint = std::string(kTranslateHint);
  return LexerBuildError{std::move(e)};
}

void per_state_build_failed(const LexerBuildError& error) {
  // The debug form names the variant and all its fields, which the user message leaves partly out
  // or shortens.
  throw InternalError("per-state contextual lexer build failed unexpectedly: " + error.debug_form());
}

}  // namespace quenvik
