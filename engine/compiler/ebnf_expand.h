// EBNF expansion: the operators and optional groups of a rule's tree become
// plain alternatives. `x?` and `[x]` become a choice with an empty branch (the
// latter keeps one placeholder per symbol it would have kept), `x+` and `x*`
// become references to a left-recursive generated rule, and `x~n..m` is
// written out, or for large counts built from a chain of generated rules
// whose sizes multiply up to the count. Generated rules are shared: a later
// use of the same repeated expression, in any rule, refers to the rule made
// first, which is named after the rule that needed it.
//
// The driver expands the rules one after another with one EbnfContext, and
// appends the generated rules after the last one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "engine/compiler/ebnf_node.h"

namespace quenvik {

// Levels below the root that expansion accepts.
inline constexpr std::size_t kMaxEbnfExpandDepth = 120;
// From this upper count on, a bounded repeat is built from generated rules
// instead of written out.
inline constexpr std::uint64_t kInlineRepeatLimit = 50;

inline constexpr const char* kNestingTooDeep =
    "grammar nesting is too deep; simplify the nested groups/optionals/templates, or split the rule into named rules";

struct GeneratedRule {
  std::string name;
  EbnfNode tree;
  bool keep_all_tokens = false;  // the flag of the rule that needed it
};

struct EbnfContext {
  std::string prefix;  // the rule being expanded
  bool keep_all_tokens = false;
  std::vector<GeneratedRule> generated;  // in creation order

  struct RepetitionEntry {
    EbnfNode node;
    std::string name;
  };
  struct RepeatEntry {
    EbnfNode target;
    EbnfNode atom;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    bool optional = false;
    std::string name;
  };
  std::vector<RepetitionEntry> repetition_cache;
  std::vector<RepeatEntry> repeat_cache;
  std::uint64_t counter = 0;  // generated rules so far; names carry it
  ExpansionBudget budget;
};

// Consumes the node.
std::expected<EbnfNode, std::string> expand_ebnf_node(EbnfContext& ctx, EbnfNode node, std::size_t depth);

// (factor, addend) pairs: from 1, value = value * factor + addend for each
// pair in order gives n. Every factor + addend is at most 5.
std::vector<std::pair<std::uint64_t, std::uint64_t>> split_repeat_count(std::uint64_t n);

}  // namespace quenvik
