// The pattern syntax parser: one parser for the whole dialect (the regular
// subset plus look-around, back-references and atomic groups), giving an
// abstract syntax tree with flags already resolved (case closure, dot mode,
// line mode, verbose whitespace). Three views are lowered from it: the plain
// Hir for the automaton engine and width analysis (parse_hir, which rejects
// what is not regular), the expression tree of the slow-pattern analysis
// (expr_tree.h) and the pattern text fed to the backtracking engine
// (backtrack.h). Errors carry the byte offset where the parser stopped.
// Nesting of groups and classes is limited to 250 levels, so every walk over
// a parsed tree has a bounded depth; every walk of the pattern pipeline (the
// parser's too) also checks at each level that the thread's stack has room
// for the next (engine/base/stack_room.h): 250 levels take more than a small
// thread's whole stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/regex/hir.h"

namespace quenvik::regex {

inline constexpr std::size_t kNestLimit = 250;

// What a walk of a pattern (parse, lowering, compile, analysis) throws as
// StackExhausted where the thread's stack has no room for its next level.
inline constexpr const char* kPatternTooDeepForStack = "pattern nested too deeply for this thread's stack";
// What the backtracking engine's compile throws where the thread's stack has
// no room for its work areas, however shallow the pattern.
inline constexpr const char* kNoRoomToCompilePattern = "this thread's stack has no room left to compile a pattern";

struct SyntaxSettings {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_matches_newline = false;
  bool ignore_whitespace = false;
};

struct SyntaxError {
  std::string message;
  std::size_t offset;
};

enum class AstKind : std::uint8_t {
  Empty,
  Literal,      // `literal()`: a run of characters (UTF-8) that no quantifier
                // follows, all with the same `case_insensitive`; a quantified
                // character is a run of its own
  Class,        // `ranges()`: the final set (case closure and negation
                // applied); the source span is the class text (a bracket class
                // or a class escape such as \d or \p{L})
  Dot,          // `dot_all` says whether '\n' is included
  Assertion,    // `assertion`
  Concat,       // children
  Alternation,  // children
  Group,        // children[0]; `capturing` with `capture_index`
  LookAround,   // children[0], `look_dir`
  Repetition,   // children[0], `min`, `max`, `greedy`
  BackRef,      // `capture_index` of the referenced group, `case_insensitive`
  Atomic,       // children[0]
};

enum class AssertKind : std::uint8_t { StartText, EndText, StartLine, EndLine, WordBoundary, NotWordBoundary };
enum class LookDir : std::uint8_t { Ahead, AheadNegated, Behind, BehindNegated };

// A node is 72 bytes and holds a whole run of literal characters, so that a
// pattern's tree stays within a few times its length; the run and the class
// set share one slot, read through the accessors of the node's kind.
struct Ast {
  AstKind kind = AstKind::Empty;
  AssertKind assertion = AssertKind::StartText;
  LookDir look_dir = LookDir::Ahead;
  bool case_insensitive = false;
  bool dot_all = false;
  bool greedy = true;
  bool capturing = false;
  std::uint32_t start = 0;  // byte span in the source text
  std::uint32_t end = 0;
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
  std::uint32_t capture_index = 0;
  std::vector<Ast> children;

  const std::string& literal() const;
  const std::vector<ClassRange>& ranges() const;
  std::shared_ptr<const std::string> shared_literal() const;
  SharedRanges shared_ranges() const;
  void set_literal(std::shared_ptr<const std::string> text);
  void set_ranges(SharedRanges set);

 private:
  LeafSlot data_;  // Literal: std::string; Class: the set
};

struct ParsedPattern {
  std::string source;
  Ast root;
  std::uint32_t capture_count = 0;
  // Name of each capture group, indexed by capture number - 1.
  std::vector<std::optional<std::string>> group_names;
};

// The memory a pattern's syntax tree may take, and separately its plain tree
// (the pattern's own copy counted in): a pattern that needs more is refused
// ("pattern too large: ...") as soon as its tree outgrows it, instead of
// after the whole tree is built. No pattern this large compiles in either
// engine: the automaton is limited to 10 MiB, and every tree node takes at
// least one state or its node cost there.
inline constexpr std::size_t kSyntaxTreeBudget = 64 * 1024 * 1024;

// Parses the whole dialect.
std::expected<ParsedPattern, SyntaxError> parse_pattern(std::string_view pattern, const SyntaxSettings& settings);

// Lowers a parsed pattern to the plain tree, taking the syntax tree apart as
// it goes (the two trees are never both whole); back-references, look-around
// and atomic groups are rejected with the offset of the construct.
std::expected<Hir, SyntaxError> lower_to_hir(ParsedPattern parsed);

// parse_pattern followed by lower_to_hir.
std::expected<Hir, SyntaxError> parse_hir(std::string_view pattern, const SyntaxSettings& settings);

}  // namespace quenvik::regex
