// Forest priorities: the rule priorities of the grammar and, with dynamic
// lexing, its terminal priorities, summed over each derivation, so that the
// extraction can prefer the derivation with the highest total.
//
// Every packed child reachable from the root gets the sum of its rule's
// priority (counted once, where the rule completes: intermediate nodes add
// nothing) and its two sub-nodes' priorities; every node gets the best of its
// children. Sums saturate at the i32 limits, and kNoPriority (the i32
// minimum) stands for "no priority" and absorbs every sum it enters, so a
// derivation through a cycle (a node met again while it is being scored)
// ranks lowest. The pass writes priorities only; it neither removes nor
// reorders children.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/earley/forest.h"
#include "engine/tree/rules.h"

namespace quenvik {

// a + b, saturating at the i32 minimum and maximum.
std::int32_t saturating_add_priority(std::int32_t a, std::int32_t b) noexcept;

// The priority of a derivation from its rule's and its sub-nodes' priorities:
// kNoPriority when any of them is (or when the first sum reaches it).
std::int32_t combine_priorities(std::int32_t rule, std::int32_t left, std::int32_t right) noexcept;

// Whether packed child `a` of a node comes before `b`: a non-empty
// derivation before an empty one, then the higher priority, then the lower
// rule order. Ties keep their order (every sort using it is stable).
bool derivation_before(const PackedChild& a, const PackedChild& b, std::span<const RuleRecord> rules);

// Orders a node's packed children by derivation_before, stably: insertion
// sort up to 20 children, a merge-based sort above. Reuses its key storage,
// so ordering costs no allocation once it has grown.
class DerivationOrder {
 public:
  // Appends the indexes of `children`, in derivation order, to `order`.
  void append_sorted(std::span<const PackedChild> children, std::span<const RuleRecord> rules,
                     std::vector<std::uint32_t>& order);
  // The bytes of storage held.
  std::size_t held_bytes() const noexcept { return held_vector_bytes(keys_); }

 private:
  // What derivation_before compares, read once per child.
  struct Key {
    std::uint32_t index = 0;
    std::int32_t priority = kNoPriority;
    bool empty = false;
    std::int64_t order = 0;
  };
  static bool before(const Key& a, const Key& b) noexcept;
  static Key key_of(const PackedChild& c, std::uint32_t index, std::span<const RuleRecord> rules);
  friend bool derivation_before(const PackedChild& a, const PackedChild& b, std::span<const RuleRecord> rules);

  std::vector<Key> keys_;
};

// Whether the priority pass has anything to add: the forest has a node and
// some rule carries a priority (0 included), or some terminal priority of
// dynamic input is not 0 (token inputs pass an empty list).
bool forest_needs_priorities(const Forest& forest, std::span<const RuleRecord> rules,
                             std::span<const std::int32_t> dynamic_terminal_priorities);

// The priority pass's working storage, which a pass begins from whatever an
// earlier pass left (only the storage is kept).
struct PrioritizerScratch {
  enum class Step : std::uint8_t { Enter, Finish, Score };
  struct Entry {
    Step step = Step::Enter;
    std::uint32_t node = 0;
    std::uint32_t child = 0;  // Score: the child's index among the node's children
  };

  std::vector<std::uint8_t> state;  // by node
  std::vector<Entry> stack;
  DerivationOrder sorter;
  std::vector<std::uint32_t> order;

  // The bytes of storage held.
  std::size_t held_bytes() const noexcept { return sorter.held_bytes() + held_vector_bytes(state, stack, order); }
};

// Scores the nodes and packed children reachable from `root`, depth first,
// iteratively; nodes the root does not reach keep their priorities. With
// `scratch`, the pass works in its storage and leaves it there.
void prioritize_forest(Forest& forest, std::uint32_t root, std::span<const RuleRecord> rules,
                       PrioritizerScratch* scratch = nullptr);

}  // namespace quenvik
