// The line counter's arithmetic, the per-run ASCII test and character count,
// and the conversions of lexing errors into parse errors.
//
// The ASCII test runs once per run over the whole text, 64 bytes per step
// (eight words or'ed together) on long texts and a word at a time on short
// ones; the character count runs per token, a word at a time from 32 bytes on.
// Both read words through memcpy, so unaligned texts are fine.
#include "engine/lex/lexed_token.h"
#include "engine/base/utf8.h"

#include <algorithm>
#include <bit>

namespace quenvik {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Continuation bytes (10xxxxxx) among the eight bytes of a word: bit 7 set and
// bit 6 clear. Shifting left by one moves each byte's bit 6 to its bit 7; the
// bit carried in from the neighbouring byte lands on bit 0 and is masked off.
std::uint64_t continuation_bytes_in_word(std::uint64_t w) noexcept {
  return static_cast<std::uint64_t>(std::popcount(w & ~(w << 1) & kHighBits));
}

bool is_continuation_byte(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Occurrences of the line-end character in `text`, and the byte index of the
// last one (meaningful only when the count is not zero).
struct NewlineScan {
  std::uint64_t count = 0;
  std::size_t last = 0;
};

NewlineScan scan_newlines(std::string_view text, std::uint32_t newline_char) {
  NewlineScan scan;
  if (newline_char < 0x80) {
    const char nl = static_cast<char>(newline_char);
    scan.count = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), nl));
    if (scan.count != 0) scan.last = text.rfind(nl);
    return scan;
  }
  std::string nl;
  append_utf8(nl, newline_char);
  for (std::size_t at = text.find(nl); at != std::string_view::npos; at = text.find(nl, at + nl.size())) {
    ++scan.count;
    scan.last = at;
  }
  return scan;
}

}  // namespace

void TokenText::init_heap(std::string_view s) {
  const std::size_t n = s.size();
  char* block = new char[n];
  std::memcpy(block, s.data(), n);
  std::memcpy(storage_, &block, sizeof block);
  std::memcpy(storage_ + kHeapLengthAt, &n, sizeof n);
  tag_ = kHeapTag;
}

bool text_is_ascii(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t n = text.size();
  if (n >= 64) {
    for (; n >= 64; p += 64, n -= 64) {
      std::uint64_t acc = 0;
      for (int i = 0; i < 8; ++i) acc |= load_word(p + 8 * i);
      if ((acc & kHighBits) != 0) return false;
    }
  } else {
    for (; n >= 8; p += 8, n -= 8) {
      if ((load_word(p) & kHighBits) != 0) return false;
    }
  }
  for (; n > 0; ++p, --n) {
    if ((static_cast<unsigned char>(*p) & 0x80) != 0) return false;
  }
  return true;
}

std::uint64_t count_chars(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t continuation = 0;
  if (n >= 32) {
    for (; n >= 8; p += 8, n -= 8) continuation += continuation_bytes_in_word(load_word(p));
  }
  for (; n > 0; ++p, --n) {
    if (is_continuation_byte(static_cast<unsigned char>(*p))) ++continuation;
  }
  return text.size() - continuation;
}

void advance_line_counter(LineCounter& counter, std::string_view text, bool may_contain_newline) {
  if (may_contain_newline) {
    const NewlineScan scan = scan_newlines(text, counter.newline_char);
    if (scan.count != 0) {
      counter.line += scan.count;
      const std::uint64_t before = counter.ascii_only ? scan.last : count_chars(text.substr(0, scan.last));
      counter.line_start_pos = counter.char_pos + before + 1;
    }
  }
  counter.char_pos += counter.ascii_only ? text.size() : count_chars(text);
  counter.byte_pos += text.size();
  counter.column = counter.char_pos - counter.line_start_pos + 1;
}

SourceError SourceError::from_lex_error(LexError error) {
  return std::visit([](auto&& v) { return SourceError{std::move(v)}; }, std::move(error.value));
}

namespace {

// The rows shared by both conversions: every lexer failure but the foreign one.
ParseError convert_lexer_failure(LexError::UnexpectedCharacters&& e, std::optional<std::uint32_t> state) {
  ParseError::UnexpectedCharacters out;
  out.char_ = e.char_;
  out.char_pos = static_cast<std::uint32_t>(e.char_pos);
  out.line = static_cast<std::uint32_t>(e.line);
  out.column = static_cast<std::uint32_t>(e.column);
  out.allowed = std::move(e.allowed);
  out.state = state;
  return {std::move(out)};
}
ParseError convert_lexer_failure(LexError::Message&& e, std::optional<std::uint32_t>) {
  return ParseError::callback(std::move(e.text));
}
ParseError convert_lexer_failure(LexError::InputTooLarge&& e, std::optional<std::uint32_t>) {
  return ParseError::callback(describe_input_too_large(e.length));
}
ParseError convert_lexer_failure(LexError::WrongContextToken&&, std::optional<std::uint32_t>) {
  // Only the contextual path turns a wrongly placed token into an unexpected
  // token; reaching this conversion with one is an inconsistency.
  return ParseError::callback("internal: WrongContextToken outside the contextual path");
}
ParseError convert_lexer_failure(SourceError::ForeignError&& e, std::optional<std::uint32_t>) {
  // Without a host object (a source poisoned by an earlier failure) there is
  // no exception to raise again; the failure is reported by its message.
  if (!e.error) return ParseError::callback(std::move(e.message));
  return {ParseError::Foreign{std::move(e.message), std::move(e.error)}};
}

}  // namespace

ParseError::UnexpectedToken unexpected_token_fields(const LexedToken& token, std::string type_name) {
  ParseError::UnexpectedToken e;
  e.line = present_pos(token.line);
  e.column = present_pos(token.column);
  e.pos_in_stream = present_pos(token.start_pos);
  e.end_line = present_pos(token.end_line);
  e.end_column = present_pos(token.end_column);
  e.end_pos = present_pos(token.end_pos);
  e.token_type = std::move(type_name);
  e.token_value = std::string(token.text.view());
  return e;
}

ParseError convert_lex_error(LexError error, std::optional<std::uint32_t> state) {
  return std::visit([state](auto&& v) { return convert_lexer_failure(std::move(v), state); }, std::move(error.value));
}

ParseError convert_source_error(SourceError error) {
  return std::visit([](auto&& v) { return convert_lexer_failure(std::move(v), std::nullopt); }, std::move(error.value));
}

}  // namespace quenvik
