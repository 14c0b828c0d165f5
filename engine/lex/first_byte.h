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
  // two-byte cell is filled.
  std::array<std::unique_ptr<std::array<ByteCell, 256>>, 256> second{};
};

// The table of the scanner's automaton patterns. Never fails: anything that
// prevents a sound table leaves it empty.
std::unique_ptr<FirstByteTable> build_first_byte_table(const Scanner& scanner);

}  // namespace quenvik
