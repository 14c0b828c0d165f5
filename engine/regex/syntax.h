// The pattern syntax parser: one parser for the whole dialect (the regular
// subset plus look-around, back-references and atomic groups), giving an
// abstract syntax tree with flags already resolved (case closure, dot mode,
// line mode, verbose whitespace). Three views are lowered from it: the plain
// Hir for the automaton engine and width analysis (parse_hir, which rejects
// what is not regular), the expression tree of the slow-pattern analysis
// (expr_tree.h) and the pattern text fed to the backtracking engine
// (backtrack.h). Errors carry the byte offset where the parser stopped.
// Nesting of groups and classes is limited to 250 levels, so every walk over
// a parsed tree has a bounded depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/regex/hir.h"

namespace quenvik::regex {

inline constexpr std::size_t kNestLimit = 250;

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
  Literal,      // `ch`, with `case_insensitive`
  Class,        // `ranges`: the final set (case closure and negation applied);
                // the source span is the class text (a bracket class or a
                // class escape such as \d or \p{L})
  Dot,          // `dot_all` says whether '\n' is included
  Assertion,    // `assertion`
  Concat,       // children
  Alternation,  // children
  Group,        // children[0]; `capturing` with `capture_index` and `name`
  LookAround,   // children[0], `look_dir`
  Repetition,   // children[0], `min`, `max`, `greedy`
  BackRef,      // `capture_index` of the referenced group, `case_insensitive`
  Atomic,       // children[0]
};

enum class AssertKind : std::uint8_t { StartText, EndText, StartLine, EndLine, WordBoundary, NotWordBoundary };
enum class LookDir : std::uint8_t { Ahead, AheadNegated, Behind, BehindNegated };

struct Ast {
  AstKind kind = AstKind::Empty;
  std::size_t start = 0;  // byte span in the source text
  std::size_t end = 0;
  char32_t ch = 0;
  bool case_insensitive = false;
  bool dot_all = false;
  std::vector<ClassRange> ranges;
  AssertKind assertion = AssertKind::StartText;
  LookDir look_dir = LookDir::Ahead;
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
  bool greedy = true;
  bool capturing = false;
  std::uint32_t capture_index = 0;
  std::optional<std::string> name;
  std::vector<Ast> children;
};

struct ParsedPattern {
  std::string source;
  Ast root;
  std::uint32_t capture_count = 0;
  // Name of each capture group, indexed by capture number - 1.
  std::vector<std::optional<std::string>> group_names;
};

// Parses the whole dialect.
std::expected<ParsedPattern, SyntaxError> parse_pattern(std::string_view pattern, const SyntaxSettings& settings);

// Lowers a parsed pattern to the plain tree; back-references, look-around and
// atomic groups are rejected with the offset of the construct.
std::expected<Hir, SyntaxError> lower_to_hir(const ParsedPattern& parsed);

// parse_pattern followed by lower_to_hir.
std::expected<Hir, SyntaxError> parse_hir(std::string_view pattern, const SyntaxSettings& settings);

}  // namespace quenvik::regex
