// The meta-AST walk: reads the tree of a meta parse (nodes named after the
// meta-grammar's rules, tokens of its terminals) in place, without building an
// intermediate tree, and turns statement nodes into RuleStatement,
// TermStatement and GrammarExpr records (grammar_expr.h), and import nodes
// into ImportStatements. The loader drives it statement by statement.
//
// The walk checks every node kind, child count and token that it relies on;
// a mismatch, which the fixed meta-grammar never produces, is an error message
// wrapped as an internal walk error. Grammar text itself can only cause the
// nesting limit, a bad number and an out-of-range priority, whose messages are
// returned as they stand.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/compiler/grammar_expr.h"
#include "engine/compiler/imports.h"
#include "engine/lalr/parse_table.h"
#include "engine/tree/model.h"

namespace quenvik {

// Groups, optional groups and template uses nest at most this deep in one
// rule or terminal, its own expansions counting as the first level.
inline constexpr std::uint32_t kMaxGrammarNesting = 40;

inline constexpr std::string_view kNestingTooDeep =
    "grammar nesting is too deep; simplify the nested groups/optionals/templates, or split the rule into named "
    "rules";

// The stack one level of nesting takes below its check (stack_room.h): a
// group's walk_expansion, walk_atom and walk_expansions (1.1 KiB, x86-64
// with g++ 12 -O3; 1.4 KiB down to a value's walk), or a template
// argument's walk_template_usage and walk_value (1.0 KiB), and an
// allocation below them (up to 1.5 KiB).
inline constexpr std::size_t kMetaWalkLevelRoom = 3 * 1024;

struct MetaWalkContext {
  const TreeArena& result;
  const ParseTable& names;  // display_names name nodes, id_to_token names tokens
  // Only walk_expansions and walk_value change it, and each restores it.
  std::uint32_t depth = 0;
  // What a level says where the stack has no room for it: the rule's or the
  // terminal's text, as walk_rule and walk_term (and a %ignore) set it.
  const char* too_deep_for_stack = kRuleTooDeepForStack;
};

template <class T>
using WalkResult = std::expected<T, std::string>;

using NodeChildren = std::span<const TreeValue>;

// The node's name and children; an index outside the arenas throws.
struct MetaNode {
  std::string_view name;
  NodeChildren children;
};

// "internal meta-AST walk error: {}"
std::string wrap_walk_error(const std::string& message);

WalkResult<MetaNode> expect_tree(const MetaWalkContext& ctx, const TreeValue& value, std::string_view role);
WalkResult<const TreeValue*> expect_one_child(NodeChildren children, std::string_view role);
WalkResult<std::string> token_text(const MetaWalkContext& ctx, const TreeValue& value);
WalkResult<std::string> token_type_name(const MetaWalkContext& ctx, const TreeValue& value);
WalkResult<std::vector<std::string>> token_texts(const MetaWalkContext& ctx, NodeChildren children);

// An optional sign and decimal digits, in the signed 64-bit range.
WalkResult<std::int64_t> parse_number_literal(std::string_view text);

WalkResult<RuleOrTerm> walk_rule_or_term(MetaWalkContext& ctx, const TreeValue& node);
WalkResult<RuleStatement> walk_rule(MetaWalkContext& ctx, NodeChildren children);
WalkResult<TermStatement> walk_term(MetaWalkContext& ctx, NodeChildren children);
WalkResult<GrammarExpr> walk_expansions(MetaWalkContext& ctx, NodeChildren children);
WalkResult<std::vector<ExprItem>> walk_expansion(MetaWalkContext& ctx, NodeChildren children);
WalkResult<ExprAtom> walk_atom(MetaWalkContext& ctx, const TreeValue& node);
WalkResult<ExprValue> walk_value(MetaWalkContext& ctx, NodeChildren children);
WalkResult<ExprValue::Symbol> walk_symbol(MetaWalkContext& ctx, const TreeValue& node);
WalkResult<ExprValue::Literal> walk_literal(MetaWalkContext& ctx, NodeChildren children);
WalkResult<ExprValue::TemplateUsage> walk_template_usage(MetaWalkContext& ctx, NodeChildren children);
// (keep_all_tokens, expand1)
WalkResult<std::pair<bool, bool>> walk_rule_modifiers(MetaWalkContext& ctx, NodeChildren children);
WalkResult<std::optional<std::int32_t>> walk_priority(MetaWalkContext& ctx, NodeChildren children);
WalkResult<ImportStatement> walk_import(MetaWalkContext& ctx, NodeChildren children);

}  // namespace quenvik
