// Code-point ranges to UTF-8 byte sequences, the first stage of compiling a
// class into the byte-level automaton. Each output sequence is a run of one
// to four byte ranges; a byte string matches the class exactly when it
// matches one sequence, so no automaton built from them can split a code
// point. Surrogates (U+D800..U+DFFF) have no UTF-8 form and are left out.
// The scalar-value codec under it is the engine's one (base/utf8.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/utf8.h"
#include "engine/regex/hir.h"

namespace quenvik::regex {

struct Utf8Range {
  std::uint8_t lo;
  std::uint8_t hi;
  friend bool operator==(const Utf8Range&, const Utf8Range&) = default;
};

struct Utf8Sequence {
  std::uint8_t len = 0;  // 1..4
  std::array<Utf8Range, 4> ranges{};
  friend bool operator==(const Utf8Sequence&, const Utf8Sequence&) = default;
};

// The sequences for the union of `ranges` (any order, overlaps allowed), in
// ascending code-point order. Code points above U+10FFFF are dropped.
std::vector<Utf8Sequence> utf8_sequences(std::span<const ClassRange> ranges);

}  // namespace quenvik::regex
