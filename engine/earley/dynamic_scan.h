// Scannerless (dynamic) Earley input: at each character position, every
// expected terminal is matched by its own scanner, anchored there, so matches
// of different lengths compete inside the parse instead of being decided by a
// lexer. Text of `%ignore` terminals is matched separately and carried over
// by the recognizer. The "complete" variant also offers every shorter prefix
// of a match that the terminal's pattern matches on its own.
//
// Positions are character indexes. The text is indexed once: where each
// character starts (kept only for non-ASCII text, where bytes and characters
// differ) and where each line starts; a match's end byte becomes a character
// index by binary search, and lines and columns come from the line starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/earley/scan.h"
#include "engine/lex/dynamic_matchers.h"
#include "engine/lex/scanner.h"

namespace quenvik {

// The scanner's per-character tables and its list of match ends, as storage
// that a scanner begins from whatever an earlier scanner left (only the
// storage is kept).
struct DynamicScanTables {
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> line_starts_;
  std::vector<std::uint64_t> ends_;

  // The bytes of storage held.
  std::size_t held_bytes() const noexcept { return held_vector_bytes(offsets_, line_starts_, ends_); }
};

class DynamicScanner final : public EarleyInput, DynamicScanTables {
 public:
  // `text` (valid UTF-8, below the input ceiling) must outlive the scanner.
  // `matchers`: the grammar's per-terminal scanners and priorities (ids
  // beyond either list have no scanner and priority 0).
  // `ignore_terminals`: the ids of the `%ignore` terminals, in order.
  // With `kept`, the scanner works in its storage and leaves it there.
  DynamicScanner(std::string_view text, std::shared_ptr<const DynamicMatchers> matchers,
                 std::vector<std::uint32_t> ignore_terminals, bool complete_lex, DynamicScanTables* kept = nullptr);
  DynamicScanner(const DynamicScanner&) = delete;
  DynamicScanner& operator=(const DynamicScanner&) = delete;
  ~DynamicScanner() override {
    if (kept_ != nullptr) *kept_ = std::move(static_cast<DynamicScanTables&>(*this));
  }

  std::uint64_t char_count() const noexcept { return char_count_; }
  // The byte offset where character `p` starts; the text length for p equal
  // to the character count.
  std::uint64_t char_offset(std::uint64_t p) const;
  // The 1-based line and column of character `p` (p below the count); a line
  // feed belongs to the line it ends.
  Pos char_line(std::uint64_t p) const { return line_of(p).first; }
  Pos char_column(std::uint64_t p) const { return line_of(p).second; }

  void matches_at(std::uint64_t position, std::span<const std::uint32_t> expected,
                  std::vector<ScanMatch>& out) override;
  std::uint64_t position_count() const override { return char_count_; }
  std::expected<bool, ParseError> try_matches_at(std::uint64_t position, std::span<const std::uint32_t> expected,
                                                 std::span<const std::uint32_t> carried_expected,
                                                 std::vector<ScanMatch>& out) override;
  std::expected<void, ParseError> ignore_ends_at(std::uint64_t position, std::vector<std::uint64_t>& out) override;

 private:
  const Scanner* scanner_for(std::uint32_t terminal) const noexcept;
  // The character index of a byte offset: the number of characters that
  // start before it, searched from character `from` (which starts at or
  // before it).
  std::uint64_t char_at_byte(std::uint64_t from, std::uint64_t byte) const;
  // (line, column) of character `p`.
  std::pair<Pos, Pos> line_of(std::uint64_t p) const;
  // Appends the match of `scanner` at character `p` (and, for complete_lex,
  // the ends of its shorter prefixes) to ends_.
  void collect_ends(const Scanner& scanner, std::uint64_t p);

  std::string_view text_;
  std::shared_ptr<const DynamicMatchers> matchers_;
  std::vector<std::uint32_t> ignore_terminals_;
  bool complete_lex_ = false;
  DynamicScanTables* kept_;
  std::uint64_t char_count_ = 0;
  // In the tables: offsets_, per character and one past the last, its byte
  // offset (empty for ASCII text, where a character's offset is its index);
  // line_starts_, the character index where each line starts (line 1 at 0).
  // The line (0-based) of the last lookup: positions are asked near each
  // other, so most lookups need no search.
  mutable std::size_t line_hint_ = 0;
};

}  // namespace quenvik
