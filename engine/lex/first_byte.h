// The first-byte dispatch table of a basic lexer: for a token that its first
// one or two bytes decide whatever precedes and follows them (punctuation
// above all), the lexer run reads the token from this table instead of
// running the scanner. A cell is filled only when a DFA over the main
// scanner's automaton patterns proves that the match cannot depend on
// anything else; an empty table is always valid. Only ASCII bytes get cells.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/lex/scanner.h"

namespace quenvik {

struct ByteCell {
  std::uint32_t hit = 0;  // 1 = filled
  std::uint32_t terminal = 0;
  std::uint32_t length = 0;  // bytes
  friend bool operator==(const ByteCell&, const ByteCell&) = default;
};

struct FirstByteTable {
  std::array<ByteCell, 256> first{};
  // By first byte: the cells of the second byte; present only where a
  // two-byte cell is filled. First bytes with the same cells share one
  // array (the letters that begin a name): a lexer's table stays a few
  // kilobytes, which matters when a parse runs dozens of lexers by turns.
  std::array<std::shared_ptr<const std::array<ByteCell, 256>>, 256> second{};
};

// The probes of the first-byte tables of one grammar's lexers: a contextual
// lexer's root and its per-state lexers, each over a subset of the root's
// terminals. What a table holds after a first byte depends only on the
// patterns that the byte leaves alive, in their order (they make the state
// the byte leads to); lexers over different subsets mostly leave the same
// ones alive (a name pattern alone after a letter), so each such prefix is
// probed once for all of them. Shared between threads: the lexers of one
// grammar may be built on several at once.
class FirstByteShare {
 public:
  // Each terminal's pattern compiled alone, by the ids the lexers' own
  // terminal ids map to.
  explicit FirstByteShare(std::vector<std::shared_ptr<const regex::AlonePattern>> alone);
  ~FirstByteShare();

  struct Impl;

 private:
  friend std::unique_ptr<FirstByteTable> build_first_byte_table(const Scanner&, FirstByteShare*,
                                                                std::span<const std::uint32_t>);
  std::unique_ptr<Impl> impl_;
};

// The table of the scanner's automaton patterns. Never fails: anything that
// prevents a sound table leaves it empty. With `share`, the scanner's
// terminal id t is terminal `shared_ids[t]` of the share (all ids are the
// share's own when `shared_ids` is empty).
std::unique_ptr<FirstByteTable> build_first_byte_table(const Scanner& scanner, FirstByteShare* share = nullptr,
                                                       std::span<const std::uint32_t> shared_ids = {});

}  // namespace quenvik
