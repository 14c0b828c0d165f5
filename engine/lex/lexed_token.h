// What every lexer hands to the parsers and how it fails: the `LexedToken`
// with its character positions, the `LexError` of a lexer step (and the
// `SourceError` of a custom token source), the `LineCounter` that positions
// tokens as a run advances, and the conversion of both error types into the
// `ParseError` that the Python layer raises. The per-run state that holds the
// counter is in lexer_scratch.h.
//
// Positions count characters (Unicode scalar values), not bytes. A text of
// 0xFFFFFFFE bytes or more is refused by the lexers, so every offset, line and
// column of an accepted text fits in the u32 fields of a token; the counter
// itself works in u64 and tokens take its values truncated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/common.h"
#include "engine/lex/parse_error.h"

namespace quenvik {

// A token's text. Texts of up to 24 bytes (most tokens) live inline and cost
// no allocation; longer ones take one heap block. A distinct absent state, not
// the empty text, marks the end of input inside a lexer result.
//
// Layout, 28 bytes at 4-byte alignment so that a token is 56 bytes (every
// shifted token is kept, 3.1 M of them for a 10 MB JSON text, and fresh token
// memory costs page faults): 24 bytes of storage and a u32 tag. The tag is the
// size of an inline text (0 to 24), or says heap or absent. A heap text keeps
// its block pointer and its length, a full size_t so that no length is ever
// narrowed, at the start of the storage, read and written through memcpy so
// that the type needs no 8-byte alignment. A move is a fixed-size copy of the
// whole record and a reset of the source's tag; copying an inline or absent
// text is the same fixed-size copy.
class TokenText {
 public:
  static constexpr std::size_t kInlineCapacity = 24;

  TokenText() noexcept : storage_{}, tag_(0) {}
  explicit TokenText(std::string_view s) { init(s); }
  static TokenText absent() noexcept {
    TokenText t;
    t.tag_ = kAbsentTag;
    return t;
  }

  TokenText(const TokenText& other) {
    if (other.tag_ == kHeapTag) {
      init(other.view());
    } else {
      copy_record(other);
    }
  }
  TokenText(TokenText&& other) noexcept {
    copy_record(other);
    other.tag_ = 0;
  }
  TokenText& operator=(const TokenText& other) {
    if (this == &other) return *this;
    if (other.tag_ == kHeapTag) {
      TokenText copy(other);
      *this = std::move(copy);
    } else {
      release();
      copy_record(other);
    }
    return *this;
  }
  TokenText& operator=(TokenText&& other) noexcept {
    if (this != &other) {
      release();
      copy_record(other);
      other.tag_ = 0;
    }
    return *this;
  }
  ~TokenText() { release(); }

  // `s` may point into this text itself: the new text is built first.
  void assign(std::string_view s) { *this = TokenText(s); }

  bool is_absent() const noexcept { return tag_ == kAbsentTag; }
  bool is_inline() const noexcept { return tag_ <= kInlineCapacity; }
  // The absent text reads as empty.
  std::string_view view() const noexcept {
    if (tag_ <= kInlineCapacity) return {storage_, tag_};
    if (tag_ == kHeapTag) return {heap_data(), heap_size()};
    return {storage_, 0};
  }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  std::string str() const { return std::string(view()); }

  // Absent equals only absent; a present text equals the same bytes.
  friend bool operator==(const TokenText& a, const TokenText& b) noexcept {
    if (a.is_absent() || b.is_absent()) return a.is_absent() && b.is_absent();
    return a.view() == b.view();
  }
  friend bool operator==(const TokenText& a, std::string_view b) noexcept { return !a.is_absent() && a.view() == b; }

 private:
  // Tag values past the inline sizes.
  static constexpr std::uint32_t kHeapTag = kInlineCapacity + 1;
  static constexpr std::uint32_t kAbsentTag = kInlineCapacity + 2;
  // Where a heap text keeps its block pointer and its length in the storage.
  static constexpr std::size_t kHeapLengthAt = sizeof(char*);
  static_assert(kHeapLengthAt + sizeof(std::size_t) <= kInlineCapacity);

  char* heap_data() const noexcept {
    char* p;
    std::memcpy(&p, storage_, sizeof p);
    return p;
  }
  std::size_t heap_size() const noexcept {
    std::size_t n;
    std::memcpy(&n, storage_ + kHeapLengthAt, sizeof n);
    return n;
  }

  // Copies n <= kInlineCapacity bytes with a few fixed-size moves (two of
  // them may overlap) instead of a variable-length memcpy call: tokens are
  // built once per lexer step, so this is on the lexers' hot path.
  static void copy_short(char* dst, const char* src, std::size_t n) noexcept {
    static_assert(kInlineCapacity <= 24);
    if (n >= 8) {
      std::uint64_t head, mid, tail;
      std::memcpy(&head, src, 8);
      std::memcpy(&tail, src + n - 8, 8);
      if (n > 16) {
        std::memcpy(&mid, src + 8, 8);
        std::memcpy(dst + 8, &mid, 8);
      }
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + n - 8, &tail, 8);
    } else if (n >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, src, 4);
      std::memcpy(&tail, src + n - 4, 4);
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + n - 4, &tail, 4);
    } else if (n != 0) {
      const char first = src[0], middle = src[n / 2], last = src[n - 1];
      dst[0] = first;
      dst[n / 2] = middle;
      dst[n - 1] = last;
    }
  }

  void init(std::string_view s) {
    const std::size_t n = s.size();
    if (n <= kInlineCapacity) {
      copy_short(storage_, s.data(), n);
      tag_ = static_cast<std::uint32_t>(n);
    } else {
      init_heap(s);
    }
  }
  // Out of line: a text that needs an allocation can afford a call, and the
  // lexers' steps, where init is inlined, keep only the inline path.
  [[gnu::cold, gnu::noinline]] void init_heap(std::string_view s);
  // The whole record in one fixed-size copy: it carries the inline bytes or
  // the heap pointer and length alike (inline bytes past the size are never
  // read, so copying them while unset is harmless; g++ cannot see that).
  void copy_record(const TokenText& other) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::memcpy(static_cast<void*>(storage_), static_cast<const void*>(other.storage_), kInlineCapacity);
#pragma GCC diagnostic pop
    tag_ = other.tag_;
  }
  void release() noexcept {
    if (tag_ == kHeapTag) delete[] heap_data();
  }

  char storage_[kInlineCapacity];
  std::uint32_t tag_;
};

static_assert(sizeof(TokenText) == 28 && alignof(TokenText) == 4);

// The six positions of a token, in the token's own field order.
using TokenPositions = std::array<Pos, 6>;

// A token as it leaves a lexer. Positions: offsets of the first character and
// just after the token, the line and column of the first character, and the
// line and column of the position just after the token; each may be absent
// (kAbsentPos) for tokens from custom sources and post-lexers.
struct LexedToken {
  TokenText text;
  std::uint32_t type_id = 0;
  Pos start_pos = kAbsentPos;
  Pos end_pos = kAbsentPos;
  Pos line = kAbsentPos;
  Pos end_line = kAbsentPos;
  Pos column = kAbsentPos;
  Pos end_column = kAbsentPos;

  LexedToken() = default;
  LexedToken(TokenText text_, std::uint32_t type_id_, const TokenPositions& positions)
      : text(std::move(text_)), type_id(type_id_) {
    set_positions(positions);
  }
  // The text copied straight into the token (a lexer's matched bytes): no
  // intermediate text to move from.
  LexedToken(std::string_view text_, std::uint32_t type_id_, const TokenPositions& positions)
      : text(text_), type_id(type_id_) {
    set_positions(positions);
  }

  // The end-of-input marker: a token whose text is absent.
  static LexedToken end_of_input() {
    LexedToken t;
    t.text = TokenText::absent();
    return t;
  }
  bool is_end_of_input() const noexcept { return text.is_absent(); }

  TokenPositions positions() const noexcept { return {start_pos, end_pos, line, end_line, column, end_column}; }
  void set_positions(const TokenPositions& p) noexcept {
    start_pos = p[0];
    end_pos = p[1];
    line = p[2];
    end_line = p[3];
    column = p[4];
    end_column = p[5];
  }

  friend bool operator==(const LexedToken&, const LexedToken&) = default;
};

// Every shifted token is kept for the whole parse: the record's size is most
// of the parse's peak heap.
static_assert(sizeof(LexedToken) == 56);

// The failure of one lexer step.
struct LexError {
  // No terminal matches at the counter's position. `allowed` is sorted
  // bytewise and never empty ("<END-OF-FILE>" when no terminal is allowed);
  // `char_` is the code point there, the positions are the counter's.
  struct UnexpectedCharacters {
    std::vector<std::string> allowed;
    std::uint64_t char_pos = 0;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::uint32_t char_ = 0;
  };
  // A lexer callback failed; `text` is its failure's text.
  struct Message {
    std::string text;
  };
  // The text has 0xFFFFFFFE bytes or more; `length` is its length in bytes.
  struct InputTooLarge {
    std::uint64_t length = 0;
  };
  // A token the contextual lexer found but the parser state does not accept.
  struct WrongContextToken {
    std::vector<std::string> expected;
    LexedToken token;
  };

  using Variant = std::variant<UnexpectedCharacters, Message, InputTooLarge, WrongContextToken>;
  Variant value;

  static LexError message(std::string text) { return {Message{std::move(text)}}; }
  static LexError input_too_large(std::uint64_t length) { return {InputTooLarge{length}}; }
};

// The failure of a custom token source: a lexer failure it reports, or its own
// code failing (a host exception, carried whole).
struct SourceError {
  struct ForeignError {
    std::string message;
    std::shared_ptr<ForeignHandle> error;
  };

  using Variant = std::variant<LexError::UnexpectedCharacters, LexError::Message, LexError::InputTooLarge,
                               LexError::WrongContextToken, ForeignError>;
  Variant value;

  static SourceError from_lex_error(LexError error);
  static SourceError foreign(std::string message, std::shared_ptr<ForeignHandle> error) {
    return {ForeignError{std::move(message), std::move(error)}};
  }
};

// One lexer step: a token, the end of input (a token whose text is absent,
// see LexedToken::end_of_input) or an error.
using LexResult = std::expected<LexedToken, LexError>;

// The live position of a lexer run. Invariant after every step:
// column == char_pos - line_start_pos + 1.
struct LineCounter {
  std::uint64_t byte_pos = 0;
  std::uint64_t char_pos = 0;
  std::uint64_t line = 1;
  std::uint64_t column = 1;
  std::uint64_t line_start_pos = 0;
  std::uint32_t newline_char = '\n';
  // The whole text of the run is 7-bit ASCII: characters and bytes coincide.
  bool ascii_only = false;

  friend bool operator==(const LineCounter&, const LineCounter&) = default;
};

// True when no byte of `text` has its high bit set (also for the empty text).
bool text_is_ascii(std::string_view text) noexcept;

// Number of characters of UTF-8 text: the bytes that are not continuation
// bytes (0x80 to 0xBF).
std::uint64_t count_chars(std::string_view text) noexcept;

// Moves the counter past one token. `may_contain_newline` is the terminal's
// newline flag: when false the text is not searched for line feeds at all.
void advance_line_counter(LineCounter& counter, std::string_view text, bool may_contain_newline);

// A position as an error field: absent for kAbsentPos.
inline std::optional<std::uint32_t> present_pos(Pos p) {
  if (p == kAbsentPos) return std::nullopt;
  return p;
}

// The token fields of an unexpected-token error: the type name, the token's
// text and its six positions (absent where the token has none); no expected
// list, no parser state.
ParseError::UnexpectedToken unexpected_token_fields(const LexedToken& token, std::string type_name);

// The error of a basic or contextual lexer step as a parse error; `state` is
// the parser state when the caller has one.
ParseError convert_lex_error(LexError error, std::optional<std::uint32_t> state);

// The error of a custom token source as a parse error (no parser state). A
// foreign error keeps its very host error object; one without a host object
// becomes a callback error with its message.
ParseError convert_source_error(SourceError error);

}  // namespace quenvik
