// Basic lexer run (see lexer.h). Each step reads the first-byte table, else
// runs the scanner at the counter's byte position, then skips %ignore'd
// matches (counting their text without copying it), builds the token with
// the counter's positions and applies the terminal's callback. The counter
// always moves past the matched text before the callback runs; a callback
// that fails leaves it there, or, in a run that retries failed callbacks
// (LexerScratch::retry_failed_callbacks), puts it back at the token's start.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/base/common.h"
#include "engine/base/utf8.h"
#include "engine/lex/lexer.h"

namespace quenvik {

namespace {

// The code point of the UTF-8 character at `p` (a character start); a byte
// that starts no valid sequence stands for itself.
std::uint32_t decode_at(std::string_view text, std::size_t p) {
  char32_t cp = 0;
  int len = 0;
  if (!decode_utf8(text, p, cp, len)) return static_cast<std::uint8_t>(text[p]);
  return cp;
}

template <typename T>
T flag_at(const std::vector<T>& v, std::uint32_t id) {
  return id < v.size() ? v[id] : T{};
}

Pos truncate(std::uint64_t v) { return static_cast<Pos>(v); }

[[noreturn, gnu::cold, gnu::noinline]] void throw_bad_match(std::uint64_t p, std::uint64_t length,
                                                            std::uint32_t terminal) {
  if (length == 0)
    throw InternalError("internal: zero-length match of terminal " + std::to_string(terminal) + " at byte " +
                        std::to_string(p));
  throw InternalError("internal: match of terminal " + std::to_string(terminal) +
                      " does not end on a character boundary");
}

// A scanner match must make progress and end on a character boundary
// (`p` is below the text's length).
inline void check_match(std::string_view text, std::uint64_t p, std::uint64_t length, std::uint32_t terminal) {
  // length - 1 wraps for a zero length: one comparison for both bounds.
  const std::uint64_t room = text.size() - p;
  if (length - 1 >= room || (length < room && (static_cast<std::uint8_t>(text[p + length]) & 0xC0) == 0x80))
      [[unlikely]]
    throw_bad_match(p, length, terminal);
}

// Per 8-byte word (a little-endian load): the UTF-8 continuation bytes
// (10xxxxxx: bit 7 set, bit 6 clear), summed by one multiplication, and
// whether a line feed is among the bytes (the exact any-zero-byte test on
// the word xor line feeds; masked-off bytes are zero, so never line feeds).
inline std::uint64_t continuation_bytes8(std::uint64_t w) {
  const std::uint64_t c = (w & ~(w << 1) & 0x8080808080808080ull) >> 7;
  return (c * 0x0101010101010101ull) >> 56;
}
inline bool has_line_feed8(std::uint64_t w) {
  const std::uint64_t x = w ^ 0x0A0A0A0A0A0A0A0Aull;
  return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}

// A token of 1 to 8 bytes as one word, its other bytes zero, when eight
// bytes may be read from its start (`room` bytes of text remain there): one
// load that overreads into the rest of the text instead of a byte loop.
// Most tokens are that short (JSON strings average 6 bytes).
inline bool token_word(std::string_view s, std::size_t room, std::uint64_t& w) {
  if constexpr (std::endian::native != std::endian::little) return false;
  if (s.size() - 1 >= 8 || room < 8) return false;
  std::memcpy(&w, s.data(), 8);
  w &= ~std::uint64_t{0} >> (64 - 8 * s.size());
  return true;
}

// The characters of `s`: its bytes less its continuation bytes.
inline std::uint64_t count_token_chars(std::string_view s, std::size_t room) {
  std::uint64_t w;
  if (token_word(s, room, w)) return s.size() - continuation_bytes8(w);
  std::uint64_t chars = 0;
  for (char c : s) chars += (static_cast<std::uint8_t>(c) & 0xC0) == 0x80 ? 0 : 1;
  return chars;
}

// advance_line_counter for the lexer's hot loop: tokens are short, so one
// byte loop counts characters and line feeds together where a line feed may
// occur (unless one word of the token shows none), and other tokens count
// their characters a word at a time. Same
// results; a counter whose newline character is not a line feed takes the
// general function. `ascii` says that the token is known to be 7-bit ASCII
// (a first-byte table match), so that its characters are its bytes; `room`
// is the number of text bytes from the token's start.
inline void advance(LineCounter& counter, std::string_view matched, bool may_contain_newline, bool ascii,
                    std::size_t room) {
  if (may_contain_newline && counter.newline_char != '\n') {
    advance_line_counter(counter, matched, true);
    return;
  }
  const std::uint64_t before = counter.char_pos;
  std::uint64_t chars = 0;
  if (may_contain_newline && ascii) {
    chars = matched.size();
    for (std::size_t k = 0; k < matched.size(); ++k) {
      if (matched[k] == '\n') {
        ++counter.line;
        counter.line_start_pos = before + k + 1;  // just after the line feed
      }
    }
  } else if (std::uint64_t w; may_contain_newline && token_word(matched, room, w) && !has_line_feed8(w)) {
    // A short token of a terminal that may hold a newline but does not.
    chars = counter.ascii_only ? matched.size() : matched.size() - continuation_bytes8(w);
  } else if (may_contain_newline) {
    for (char c : matched) {
      const auto b = static_cast<std::uint8_t>(c);
      chars += (b & 0xC0) == 0x80 ? 0 : 1;
      if (b == '\n') {
        ++counter.line;
        counter.line_start_pos = before + chars;  // just after the line feed
      }
    }
  } else if (ascii || counter.ascii_only) {
    chars = matched.size();
  } else {
    chars = count_token_chars(matched, room);
  }
  counter.char_pos = before + chars;
  counter.byte_pos += matched.size();
  counter.column = counter.char_pos - counter.line_start_pos + 1;
}

// The type that the keyword retype gives a token of `terminal`; out of line,
// so that the other tokens' path keeps its registers.
[[gnu::noinline]] std::uint32_t keyword_type(const BasicLexer& lexer, std::uint32_t terminal,
                                             std::string_view matched) {
  if (terminal >= lexer.keyword_texts.size() || lexer.keyword_texts[terminal] == nullptr)
    throw InternalError("internal: terminal " + std::to_string(terminal) + " has no keyword texts");
  return find_exact_text(*lexer.keyword_texts[terminal], matched).value_or(terminal);
}

// The terminal's flags from the three per-terminal fields, for a lexer
// without terminal_flags.
[[gnu::noinline]] std::uint8_t flags_from_fields(const BasicLexer& lexer, std::uint32_t terminal) {
  std::uint8_t f = 0;
  if (flag_at(lexer.ignore_flags, terminal) != 0) f |= kTerminalIgnored;
  if (lexer.newline_flags && flag_at(*lexer.newline_flags, terminal) != 0) f |= kTerminalNewline;
  const CallbackSlots& callbacks = *lexer.callbacks;
  if (terminal < callbacks.size() && callbacks[terminal]) f |= kTerminalCallback;
  return f;
}

// Moves the counter past a token and gives the token's six positions.
[[gnu::always_inline]] inline TokenPositions advance_over_token(LineCounter& counter, std::string_view matched,
                                                                bool newline, bool ascii, std::size_t room) {
  const std::uint64_t start_pos = counter.char_pos;
  const std::uint64_t line = counter.line;
  const std::uint64_t column = counter.column;
  advance(counter, matched, newline, ascii, room);
  return {truncate(start_pos),    truncate(counter.char_pos), truncate(line),
          truncate(counter.line), truncate(column),           truncate(counter.column)};
}

[[gnu::always_inline]] inline LexResult step(const BasicLexer& lexer, std::string_view text, LexerScratch& scratch,
                                             bool dont_ignore) {
  if (text.size() >= kInputCeiling) return std::unexpected(LexError::input_too_large(text.size()));
  LineCounter& counter = scratch.counter;
  const FirstByteTable* table = lexer.first_byte_table.get();
  const std::uint8_t* flags = lexer.terminal_flags.data();
  const std::size_t flag_count = lexer.terminal_flags.size();
  const std::uint8_t ignore_bit = dont_ignore ? 0 : kTerminalIgnored;
  // Before anything moves: a pause that ends the run leaves the counter at
  // the start of the step.
  if (counter.byte_pos >= scratch.pause_at) [[unlikely]]
    lexer_pause_point(scratch, counter.byte_pos);
  for (;;) {
    const std::uint64_t p = counter.byte_pos;
    if (p >= text.size()) return LexedToken::end_of_input();

    std::uint32_t terminal = 0;
    std::uint64_t length = 0;
    bool from_table = false;
    const std::uint8_t b = static_cast<std::uint8_t>(text[p]);
    if (table != nullptr) {
      if (table->first[b].hit) {
        terminal = table->first[b].terminal;
        length = table->first[b].length;
        from_table = true;
      } else if (const auto* second = table->second[b].get(); second != nullptr && p + 1 < text.size()) {
        const ByteCell& cell = (*second)[static_cast<std::uint8_t>(text[p + 1])];
        if (cell.hit) {
          terminal = cell.terminal;
          length = cell.length;
          from_table = true;
        }
      }
    }
    if (!from_table) {
      auto hit = scan_token_at(*lexer.scanner, text, p, ScanCaches{scratch.dfa_caches, scratch.last_cache});
      if (!hit) return std::unexpected(unexpected_characters_error(lexer, text, p, counter, dont_ignore));
      terminal = hit->terminal;
      length = hit->length;
      // Table cells cover ASCII bytes only, so their matches always end on a
      // character boundary and count one character per byte; scanner
      // matches are checked.
      check_match(text, p, length, terminal);
    }
    scratch.last_match_terminal = terminal;

    const std::string_view matched(text.data() + p, length);
    const std::uint8_t f = terminal < flag_count ? flags[terminal] : flags_from_fields(lexer, terminal);
    const bool ignored = (f & ignore_bit) != 0;
    const bool newline = (f & kTerminalNewline) != 0;
    const std::size_t room = text.size() - p;

    // No callback, or the keyword retype alone, which is applied here: it
    // only sets the type (so an ignored token needs nothing from it).
    if ((f & (kTerminalCallback | kTerminalKeywords)) != kTerminalCallback) {
      if (ignored) {
        advance(counter, matched, newline, from_table, room);
        // Ignored text may run on for megabytes (whitespace, comments): it
        // pauses too, with the counter past the token, where the next step
        // would begin.
        if (counter.byte_pos >= scratch.pause_at) [[unlikely]]
          lexer_pause_point(scratch, counter.byte_pos);
        continue;
      }
      std::uint32_t type = terminal;
      if ((f & kTerminalKeywords) != 0) type = keyword_type(lexer, terminal, matched);
      const TokenPositions positions = advance_over_token(counter, matched, newline, from_table, room);
      // Built in place: a token text is moved as few times as possible.
      return LexResult(std::in_place, matched, type, positions);
    }

    const CallbackSlots& callbacks = *lexer.callbacks;
    if (terminal >= callbacks.size() || !callbacks[terminal])
      throw InternalError("internal: terminal " + std::to_string(terminal) + " flagged with a callback it lacks");
    const LineCounter before = counter;
    const TokenPositions positions = advance_over_token(counter, matched, newline, from_table, room);
    auto result = callbacks[terminal]->call(LexedToken(TokenText(matched), terminal, positions));
    if (!result) {
      if (scratch.retry_failed_callbacks) counter = before;
      return std::unexpected(std::move(result.error()));
    }
    if (ignored) continue;
    return std::move(*result);
  }
}

}  // namespace

LexResult next_token(const BasicLexer& lexer, std::string_view text, LexerScratch& scratch) {
  return step(lexer, text, scratch, false);
}

LexResult next_token_dont_ignore(const BasicLexer& lexer, std::string_view text, LexerScratch& scratch) {
  return step(lexer, text, scratch, true);
}

LexError unexpected_characters_error(const BasicLexer& lexer, std::string_view text, std::uint64_t byte_pos,
                                     const LineCounter& counter, bool keep_ignored) {
  if (byte_pos >= text.size()) throw InternalError("internal: unexpected-characters error at the end of the text");
  LexError::UnexpectedCharacters e;
  e.char_ = decode_at(text, byte_pos);
  const std::vector<std::string>& names = *lexer.names;
  for (std::uint32_t id : lexer.scanner->terminal_ids) {
    if (!keep_ignored && flag_at(lexer.ignore_flags, id) != 0) continue;
    if (id >= names.size()) throw InternalError("internal: scanner terminal " + std::to_string(id) + " has no name");
    e.allowed.push_back(names[id]);
  }
  std::sort(e.allowed.begin(), e.allowed.end());
  if (e.allowed.empty()) e.allowed.push_back("<END-OF-FILE>");
  e.char_pos = counter.char_pos;
  e.line = counter.line;
  e.column = counter.column;
  return LexError{std::move(e)};
}

}  // namespace quenvik
