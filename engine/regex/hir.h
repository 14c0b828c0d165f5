// The plain syntax tree of a regular expression: what the pattern syntax
// parser produces for the regular subset, and what width analysis and the
// automaton compiler read. Flags are already applied: case-insensitive
// literals are classes, '.' is a class, '^'/'$' are resolved into the look
// kind that the line mode asks for. Every class is a set of Unicode code
// points (the dialect has no byte mode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenvik::regex {

enum class HirKind : std::uint8_t {
  Empty,        // matches the empty text
  Literal,      // `literal`: UTF-8 bytes, matched exactly
  Class,        // `ranges`: one code point from the set
  Look,         // `look`: a zero-width test of the position
  Repetition,   // children[0] repeated min..max (max absent: unbounded)
  Capture,      // children[0], with `capture_index` and `capture_name`
  Concat,       // children in order
  Alternation,  // children as branches, earlier preferred
};

enum class Look : std::uint8_t {
  Start,            // \A: start of text
  End,              // \z: end of text
  StartLine,        // ^ in multi-line mode: start of text or after '\n'
  EndLine,          // $ in multi-line mode: end of text or before '\n'
  WordBoundary,     // \b with the Unicode word set
  NotWordBoundary,  // \B with the Unicode word set
};

// An inclusive code-point range. Class ranges are kept sorted, non-overlapping
// and non-adjacent; an empty range list is a class that matches nothing.
struct ClassRange {
  char32_t lo;
  char32_t hi;
  friend bool operator==(const ClassRange&, const ClassRange&) = default;
};

struct Hir {
  HirKind kind = HirKind::Empty;
  std::string literal;                      // Literal
  std::vector<ClassRange> ranges;           // Class
  Look look = Look::Start;                  // Look
  std::uint32_t min = 0;                    // Repetition
  std::optional<std::uint32_t> max;         // Repetition; absent = unbounded
  bool greedy = true;                       // Repetition
  std::uint32_t capture_index = 0;          // Capture (1-based)
  std::optional<std::string> capture_name;  // Capture
  std::vector<Hir> children;                // Repetition/Capture: 1; Concat/Alternation: any

  static Hir empty() { return Hir{}; }
  static Hir lit(std::string bytes) {
    Hir h;
    h.kind = HirKind::Literal;
    h.literal = std::move(bytes);
    return h;
  }
  static Hir cls(std::vector<ClassRange> rs) {
    Hir h;
    h.kind = HirKind::Class;
    h.ranges = std::move(rs);
    return h;
  }
  static Hir look_at(Look l) {
    Hir h;
    h.kind = HirKind::Look;
    h.look = l;
    return h;
  }
  static Hir repeat(Hir body, std::uint32_t lo, std::optional<std::uint32_t> hi, bool greedy_ = true) {
    Hir h;
    h.kind = HirKind::Repetition;
    h.min = lo;
    h.max = hi;
    h.greedy = greedy_;
    h.children.push_back(std::move(body));
    return h;
  }
  static Hir capture(Hir body, std::uint32_t index, std::optional<std::string> name) {
    Hir h;
    h.kind = HirKind::Capture;
    h.capture_index = index;
    h.capture_name = std::move(name);
    h.children.push_back(std::move(body));
    return h;
  }
  static Hir concat(std::vector<Hir> parts) {
    Hir h;
    h.kind = HirKind::Concat;
    h.children = std::move(parts);
    return h;
  }
  static Hir alternation(std::vector<Hir> branches) {
    Hir h;
    h.kind = HirKind::Alternation;
    h.children = std::move(branches);
    return h;
  }
};

}  // namespace quenvik::regex
