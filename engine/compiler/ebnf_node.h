// The expression tree on which a rule is compiled: built from the rule's
// GrammarExpr, then rewritten in place by the later steps (literals become
// terminal references, template uses become instance rules, operators and
// optional groups are expanded, lists are flattened and multiplied out) until
// every alternative is a flat list of symbols that rule assembly reads off.
//
// Rule trees from grammar text are shallow (the meta-AST walk bounds their
// nesting, and expansion refuses more than kMaxEbnfExpandDepth levels), so
// the walks here recurse. Each still counts its depth and stops with an
// InternalError past kMaxEbnfWalkDepth, for trees built by other means, and
// checks at each level that the thread's stack has room for the next one
// (stack_room.h): a group nested 39 deep gives a tree of up to 200 levels
// (a group, its sequence, an operator, an optional group, an alias), which
// the walks here, the expansion and the templates' application go through
// in 10-60 KiB of stack, more than a small thread has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/stack_room.h"
#include "engine/compiler/grammar_expr.h"
#include "engine/threads/run_pause.h"

namespace quenvik {

enum class EbnfKind : std::uint8_t {
  Alternatives,      // one child per alternative
  Sequence,          // children in order
  Aliased,           // one child, `name` is the alias
  Operator,          // one child, `op` is never None
  MaybeGroup,        // `[...]`: one child
  SymbolLeaf,        // `name`, terminal or nonterminal
  EmptyPlaceholder,  // where an optional group left nothing
  LiteralLeaf,       // `name` is the raw token text
  RangeLeaf,         // `name` and `range_end` are the raw endpoint texts
  TemplateLeaf,      // `name` is the template, children are the arguments
};

// Deeper than the walk's nesting limit allows; only hand-built trees get here.
inline constexpr std::size_t kMaxEbnfWalkDepth = 2000;

// The stack one level of a copy takes below its check: the node's copy and
// the copy of its children's list (0.55 KiB, x86-64 with g++ 12 -O3), and an
// allocation (up to 1.5 KiB).
inline constexpr std::size_t kEbnfCopyLevelRoom = 2 * 1024;

// A copy runs wherever a tree is copied, at any depth of a walk (under a
// template use, an instance copies its template's whole tree), so it checks
// the stack's room at each level, and is written out for that. Destroying
// needs no check: a tree dies no deeper than the walk that built it or went
// through all of it last (building from the expression, applying templates,
// expanding, a copy), from the same frame or one above, and each of those
// takes more stack per level of the tree than the destructor's 0.1 KiB
// (building, the least, 0.7 KiB for at most five levels).
struct EbnfNode {
  EbnfNode() = default;
  EbnfNode(const EbnfNode& other);
  EbnfNode(EbnfNode&&) noexcept = default;
  EbnfNode& operator=(const EbnfNode& other);
  EbnfNode& operator=(EbnfNode&&) noexcept = default;

  EbnfKind kind = EbnfKind::Sequence;
  // The list of Alternatives and Sequence, the one child of Aliased, Operator
  // and MaybeGroup, the arguments of TemplateLeaf.
  std::vector<EbnfNode> children;
  std::string name;
  std::string range_end;
  ExprOp op;
  ExprLiteralKind literal_kind = ExprLiteralKind::String;
  bool is_terminal = false;  // SymbolLeaf
  bool filter_out = false;   // terminal SymbolLeaf: left out of the tree

  static EbnfNode alternatives(std::vector<EbnfNode> items);
  static EbnfNode sequence(std::vector<EbnfNode> items);
  static EbnfNode aliased(EbnfNode child, std::string alias);
  static EbnfNode with_op(EbnfNode child, ExprOp op);
  static EbnfNode maybe(EbnfNode child);
  static EbnfNode terminal(std::string name, bool filter_out);
  static EbnfNode nonterminal(std::string name);
  static EbnfNode placeholder();
  static EbnfNode literal(ExprLiteralKind kind, std::string text);
  static EbnfNode range(std::string start, std::string end);
  static EbnfNode template_use(std::string name, std::vector<EbnfNode> args);

  bool is_list() const { return kind == EbnfKind::Alternatives || kind == EbnfKind::Sequence; }
  // The kinds without an expression below them (a TemplateLeaf has arguments).
  bool is_leaf() const {
    return kind == EbnfKind::SymbolLeaf || kind == EbnfKind::EmptyPlaceholder || kind == EbnfKind::LiteralLeaf ||
           kind == EbnfKind::RangeLeaf;
  }
  // The one child of Aliased, Operator and MaybeGroup.
  EbnfNode& only_child();
  const EbnfNode& only_child() const;

  // The items of Alternatives and Sequence; any other kind is a broken invariant.
  std::vector<EbnfNode>& list_children_mut();
  std::vector<EbnfNode> take_list_children();
};

inline EbnfNode::EbnfNode(const EbnfNode& other)
    : kind(other.kind),
      name(other.name),
      range_end(other.range_end),
      op(other.op),
      literal_kind(other.literal_kind),
      is_terminal(other.is_terminal),
      filter_out(other.filter_out) {
  if (other.children.empty()) return;
  require_stack_room(kRuleTooDeepForStack, kEbnfCopyLevelRoom);
  children = other.children;
}

inline EbnfNode& EbnfNode::operator=(const EbnfNode& other) {
  // Through the copy above, so that every level of a copy is checked.
  if (this != &other) *this = EbnfNode(other);
  return *this;
}

// "expansions", "expansion", "alias", "expr", "maybe"; "" for the leaves.
std::string_view ebnf_kind_name(EbnfKind kind);

// Structural equality; filter_out is not compared.
bool ebnf_node_eq(const EbnfNode& a, const EbnfNode& b);
// A hash consistent with ebnf_node_eq.
std::size_t ebnf_node_hash(const EbnfNode& node);
EbnfNode clone_ebnf_node(const EbnfNode& node);
// The number of nodes of the tree, the root included.
std::size_t ebnf_node_count(const EbnfNode& node);

struct ExpansionBudget;

// Each node once, the first occurrence kept, in order; each node read counts
// as work of the budget's steps.
std::vector<EbnfNode> unique_nodes(std::vector<EbnfNode> nodes, ExpansionBudget& budget);

// How many children the tree leaves in a parse-tree node: kept symbols of a
// sequence add up, alternatives count their largest.
std::size_t count_kept_symbols(const EbnfNode& node, bool keep_all_tokens);

// The tree of a rule's right-hand side: always an Alternatives node.
EbnfNode build_ebnf_tree(const GrammarExpr& expr);
EbnfNode ebnf_leaf_from_value(const ExprValue& value);

[[noreturn, gnu::cold, gnu::noinline]] void throw_ebnf_walk_too_deep();

// Each level of a walk over a rule tree: InternalError past
// kMaxEbnfWalkDepth, StackExhausted when the thread's stack has less than
// `room` below the walk's frame (the room one more level of that walk takes).
[[gnu::always_inline]] inline void check_ebnf_walk_depth(std::size_t depth, std::size_t room) {
  if (depth > kMaxEbnfWalkDepth) [[unlikely]]
    throw_ebnf_walk_too_deep();
  require_stack_room(kRuleTooDeepForStack, room);
}

// Expanding repeats and multiplying out alternatives can grow a tree
// exponentially (twenty optional items give 2^20 alternatives). One compile
// may create this many nodes that way, about a hundred megabytes at most; a
// grammar past it is refused instead of exhausting the machine.
inline constexpr std::size_t kMaxExpandedNodes = std::size_t{1} << 20;

// Nodes made or read between two pause points (engine/threads/run_pause.h)
// of the expansion and of the assembly after it, which work on what the
// expansion made: a tenth of a millisecond or so.
inline constexpr std::uint32_t kExpansionWorkPerPause = 4096;

struct ExpansionBudget {
  std::size_t nodes_left = kMaxExpandedNodes;
  // Counts the work of the steps that share the budget: the nodes charged,
  // and those they read.
  PauseCountdown<kExpansionWorkPerPause> pauses;

  // Takes `nodes` from the budget; the refusal names the rule being expanded.
  std::expected<void, std::string> spend(std::size_t nodes, std::string_view rule);
};

}  // namespace quenvik
