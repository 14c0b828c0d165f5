// The backtracking view of a parsed pattern: the expression tree that the
// slow-pattern analysis (engine/slow_pattern.h) reads, with every node kind
// that analysis distinguishes. Classes and class escapes are kept as
// delegated pieces holding their source text, so that the analysis applies
// its text rules to them; everything else is structural. Kinds from
// BackRefRecursion on exist for completeness of the analysis; the dialect
// parser rejects the constructs that would produce them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/regex/syntax.h"

namespace quenvik::regex {

enum class ExprKind : std::uint8_t {
  Empty,
  AnyChar,
  Assertion,
  Literal,
  Concat,
  Alternation,
  Group,
  LookAround,
  Repetition,
  Delegated,
  BackRef,
  BackRefRecursion,
  Atomic,
  KeepOut,
  ContinueFromPrevious,
  BackRefExists,
  Conditional,
  SubroutineCall,
  UnresolvedSubroutineCall,
};

enum class ExprAssertion : std::uint8_t {
  StartText,
  EndText,
  StartLine,
  EndLine,
  StartWord,
  EndWord,
  WordBoundary,
  NotWordBoundary,
};

inline constexpr std::uint64_t kUnboundedCount = ~std::uint64_t{0};

struct ExprNode {
  ExprKind kind = ExprKind::Empty;
  ExprAssertion assertion = ExprAssertion::StartText;  // Assertion
  std::string text;                                    // Literal (UTF-8) or Delegated (the piece's source text)
  bool case_insensitive = false;                       // Literal, Delegated
  LookDir look_dir = LookDir::Ahead;                   // LookAround
  std::uint64_t lo = 0;                                // Repetition
  std::uint64_t hi = kUnboundedCount;                  // Repetition; kUnboundedCount = no maximum
  bool greedy = true;                                  // Repetition
  std::vector<ExprNode> children;
};

ExprNode to_expr_tree(const ParsedPattern& parsed);

// The tree of the alternation that BacktrackRegex::compile_union builds from
// these patterns (each pattern a group, in order): the same tree as parsing
// the joined "(?P<s0>...)|(?P<s1>...)" text, without that text's group-name
// and back-reference clashes between patterns.
ExprNode union_expr_tree(const std::vector<const ParsedPattern*>& parts);

// Parses with the full dialect and builds the expression tree.
std::expected<ExprNode, SyntaxError> parse_expr_tree(std::string_view pattern, const SyntaxSettings& settings);

}  // namespace quenvik::regex
