// Earley tree building: how the values of one derivation of a rule (one
// value per symbol of its expansion) become the rule's node in the parse
// result, in the form an LALR reduction gives: filtered tokens dropped,
// `_`-rules spliced into their parent, `None` placeholders inserted, a single
// kept child standing for an expand-single-child rule, positions recorded
// when they are wanted, and the node handed to an embedded transformer when
// there is one. The extraction (extract.h) calls it once per derivation it
// builds.
//
// With explicit ambiguity the builder also lifts ambiguity to the rule: an
// ambiguous prefix (an `_iambig` head) or an ambiguous inlined child (an
// `_ambig` at an expandable position) turns the rule's node into an `_ambig`
// node holding one copy of the rule per alternative. Those copies multiply
// down a repetition (`start: x*` with `x: "a" | "a" "a"` makes about 1.75
// times as many values with each character), so every loop that copies or
// makes them counts its values and comes to a pause point every so many:
// a signal is answered, other threads run, and a pause that throws ends the
// build with what it made freed.
//
// One addition for long inlined lists: without explicit ambiguity and
// without a transformer, the value of a `_`-rule (other than the root's) is a
// Splice that its parent takes over, instead of a node written to the arena
// only to be copied into the parent. A left-recursive list rule
// (`_items: _items "," value`) then grows one list in place, where nodes
// would copy every level's children again: memory and time quadratic in the
// list's length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/lalr/reduce.h"
#include "engine/lex/parse_error.h"
#include "engine/threads/run_pause.h"
#include "engine/tree/model.h"
#include "engine/tree/rules.h"

namespace quenvik {

// How the nodes of one rule are built.
struct RuleTreePlan {
  const RuleShape* shape = nullptr;  // the rule record's; the records outlive the plans
  // Explicit ambiguity only: the child positions whose `_ambig` values are
  // lifted to the rule (every position of a keep_all_tokens rule, else the
  // `_`-named non-terminals); absent when there is none.
  std::optional<std::vector<std::uint64_t>> expandable;
  bool explicit_ambiguity = false;
};

// One plan per rule record, in rule order.
std::vector<RuleTreePlan> build_tree_plans(std::span<const RuleRecord> rules, bool explicit_ambiguity);

// Values that explicit ambiguity copies or makes between two pause points:
// about 0.1 ms of its products, page faults of the growing arena included
// (a tree of 27 characters, 35 million values, took 1.4 s).
inline constexpr std::uint32_t kTreeValuesPerPause = 4096;

// What tree building writes to and reads, for one parse.
struct TreeBuildContext {
  TreeArena arena;                  // nodes and metas are appended to; tokens are read
  std::optional<ParseError> error;  // the first latched error
  EmbeddedTransformer* transformer = nullptr;
  bool propagate_positions = false;
  // Counts the values that the products of explicit ambiguity copy and make
  // (see tree_builder.cpp); a pause may end the build by throwing.
  PauseCountdown<kTreeValuesPerPause> pauses;
};

// Where a rule's value goes when it is not the root's: an inlined rule's
// value may then be a Splice (see the file comment).
enum class BuildTarget : std::uint8_t { Node, Inner };

// The value of one derivation of `rule`; `children` (one value per expansion
// symbol, or with an ambiguous prefix an `_iambig` head standing for it) are
// consumed.
TreeValue build_rule_node(std::span<const RuleTreePlan> plans, std::uint32_t rule, std::span<TreeValue> children,
                          TreeBuildContext& ctx, BuildTarget target = BuildTarget::Node);

// The child lists an `_iambig` head stands for (each alternative's values
// followed by copies of the other children), or none without one.
std::optional<std::vector<std::vector<TreeValue>>> collapse_iambig(std::span<const TreeValue> children,
                                                                   TreeBuildContext& ctx);

// build_rule_children once per combination of the alternatives of the
// `_ambig` children at expandable positions (an `_ambig` node of the
// results), or once when there is none.
TreeValue expand_ambiguous_children(std::span<const RuleTreePlan> plans, std::uint32_t rule,
                                    std::span<TreeValue> children, TreeBuildContext& ctx,
                                    BuildTarget target = BuildTarget::Node);

// The rule's value from exactly one child value per expansion symbol.
TreeValue build_rule_children(std::span<const RuleTreePlan> plans, std::uint32_t rule, std::span<TreeValue> children,
                              TreeBuildContext& ctx, BuildTarget target = BuildTarget::Node);

// Moves `values` to the end of the node arena as the children of a new node
// (no meta) and gives that node.
TreeValue append_tree(TreeBuildContext& ctx, DisplayId id, std::span<TreeValue> values);

// Copies of a Tree's children, or a one-value list holding a copy of any
// other value.
std::vector<TreeValue> children_of(const TreeValue& value, TreeBuildContext& ctx);

}  // namespace quenvik
