// The plain syntax tree of a regular expression: what the pattern syntax
// parser produces for the regular subset, and what width analysis and the
// automaton compiler read. Flags are already applied: case-insensitive
// literals are classes, '.' is a class, '^'/'$' are resolved into the look
// kind that the line mode asks for. Every class is a set of Unicode code
// points (the dialect has no byte mode).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/common.h"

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

// A code-point set shared, never copied, by the syntax trees that hold it: a
// shorthand class or a set that recurs in a pattern is stored once, and the
// plain tree takes the parser's sets as they are.
using SharedRanges = std::shared_ptr<const std::vector<ClassRange>>;

// The one slot of a tree node for its literal text, class set or group name
// (no node has two of them), shared with the other trees that hold the same
// data. A read names whether the node's kind has the data asked for, so that
// a wrong read is an internal error instead of a misread pointer.
class LeafSlot {
 public:
  template <typename T>
  const T& get(bool kind_has_it, const char* what) const {
    if (!kind_has_it || !data_) throw InternalError(std::string("internal: ") + what + " read from a node without one");
    return *static_cast<const T*>(data_.get());
  }
  template <typename T>
  std::shared_ptr<const T> shared(bool kind_has_it, const char* what) const {
    get<T>(kind_has_it, what);
    return std::static_pointer_cast<const T>(data_);
  }
  // For a data that a node may lack (a group's name): null when absent.
  template <typename T>
  const T* find(bool kind_has_it, const char* what) const {
    if (!kind_has_it) throw InternalError(std::string("internal: ") + what + " read from a node without one");
    return static_cast<const T*>(data_.get());
  }
  void set(std::shared_ptr<const void> data) { data_ = std::move(data); }

 private:
  std::shared_ptr<const void> data_;
};

// A node is 64 bytes, since large patterns are made of many of them: the
// literal text, the class set and the group name, which no node has two of,
// share one slot, read through the accessors of the node's kind.
struct Hir {
  HirKind kind = HirKind::Empty;
  Look look = Look::Start;           // Look
  bool greedy = true;                // Repetition
  std::uint32_t min = 0;             // Repetition
  std::optional<std::uint32_t> max;  // Repetition; absent = unbounded
  std::uint32_t capture_index = 0;   // Capture (1-based)
  std::vector<Hir> children;         // Repetition/Capture: 1; Concat/Alternation: any

  // Literal: its UTF-8 bytes, matched exactly.
  const std::string& literal() const;
  // Class: its ranges.
  const std::vector<ClassRange>& ranges() const;
  // Capture: the group's name, null when it has none.
  const std::string* capture_name() const;

  static Hir empty() { return Hir{}; }
  static Hir lit(std::string bytes);
  static Hir cls(std::vector<ClassRange> rs);
  // The same over text and sets that other trees hold too.
  static Hir shared_literal(std::shared_ptr<const std::string> bytes);
  static Hir shared_class(SharedRanges rs);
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
  static Hir capture(Hir body, std::uint32_t index, std::optional<std::string> name);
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

 private:
  // Literal: std::string; Class: std::vector<ClassRange>; Capture: the
  // name as std::string, or none.
  LeafSlot data_;
};

}  // namespace quenvik::regex
