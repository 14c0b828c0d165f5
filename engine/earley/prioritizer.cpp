// The priority pass: an explicit-stack depth-first walk. Entering a node
// orders its children by derivation_before (all still unscored, so: non-empty
// first, then rule order, then creation order) and schedules, child by child
// in that order, the child's left sub-node, its right sub-node and its score;
// the node's own finish comes last. A node is entered once (done or in
// progress are skipped), so each reachable child is scored once. The walk is
// as long as the forest, which an ambiguous grammar makes cubic in the text:
// it comes to a pause point every so many steps, as the recognizer does.
#include "engine/earley/prioritizer.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "engine/threads/run_pause.h"

namespace quenvik {

namespace {

// Up to this many children a node's order is found by insertion sort.
constexpr std::size_t kInsertionSortMax = 20;

const RuleRecord& rule_at(std::span<const RuleRecord> rules, std::uint32_t rule) {
  if (rule >= rules.size()) throw InternalError("packed child rule outside the rule records");
  return rules[rule];
}

using Step = PrioritizerScratch::Step;
using Entry = PrioritizerScratch::Entry;

enum NodeState : std::uint8_t { kUnseen = 0, kInProgress = 1, kDone = 2 };

}  // namespace

std::int32_t saturating_add_priority(std::int32_t a, std::int32_t b) noexcept {
  const std::int64_t s = std::int64_t{a} + b;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t combine_priorities(std::int32_t rule, std::int32_t left, std::int32_t right) noexcept {
  if (rule == kNoPriority || left == kNoPriority) return kNoPriority;
  const std::int32_t s = saturating_add_priority(rule, left);
  if (s == kNoPriority || right == kNoPriority) return kNoPriority;
  return saturating_add_priority(s, right);
}

bool DerivationOrder::before(const Key& a, const Key& b) noexcept {
  if (a.empty != b.empty) return !a.empty;
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.order < b.order;
}

DerivationOrder::Key DerivationOrder::key_of(const PackedChild& c, std::uint32_t index,
                                             std::span<const RuleRecord> rules) {
  return {index, c.priority, c.is_empty(), static_cast<std::int64_t>(rule_at(rules, c.rule).order)};
}

void DerivationOrder::append_sorted(std::span<const PackedChild> children, std::span<const RuleRecord> rules,
                                    std::vector<std::uint32_t>& order) {
  if (children.size() == 1) {
    order.push_back(0);
    return;
  }
  keys_.clear();
  for (std::uint32_t k = 0; k < children.size(); ++k) keys_.push_back(key_of(children[k], k, rules));
  if (keys_.size() <= kInsertionSortMax) {
    for (std::size_t i = 1; i < keys_.size(); ++i) {
      const Key k = keys_[i];
      std::size_t j = i;
      for (; j > 0 && before(k, keys_[j - 1]); --j) keys_[j] = keys_[j - 1];
      keys_[j] = k;
    }
  } else {
    std::stable_sort(keys_.begin(), keys_.end(), before);
  }
  for (const Key& k : keys_) order.push_back(k.index);
}

bool derivation_before(const PackedChild& a, const PackedChild& b, std::span<const RuleRecord> rules) {
  return DerivationOrder::before(DerivationOrder::key_of(a, 0, rules), DerivationOrder::key_of(b, 0, rules));
}

bool forest_needs_priorities(const Forest& forest, std::span<const RuleRecord> rules,
                             std::span<const std::int32_t> dynamic_terminal_priorities) {
  if (forest.nodes.empty()) return false;
  return std::any_of(rules.begin(), rules.end(), [](const RuleRecord& r) { return r.priority.has_value(); }) ||
         std::any_of(dynamic_terminal_priorities.begin(), dynamic_terminal_priorities.end(),
                     [](std::int32_t p) { return p != 0; });
}

void prioritize_forest(Forest& forest, std::uint32_t root, std::span<const RuleRecord> rules,
                       PrioritizerScratch* scratch) {
  PrioritizerScratch own;
  PrioritizerScratch& kept = scratch != nullptr ? *scratch : own;
  std::vector<std::uint8_t>& state = kept.state;
  std::vector<Entry>& stack = kept.stack;
  DerivationOrder& sorter = kept.sorter;
  std::vector<std::uint32_t>& order = kept.order;
  state.assign(forest.size(), kUnseen);
  stack.assign(1, {Step::Enter, root, 0});
  const auto is_token = [&](std::uint32_t id) { return forest.node(id).key.is_token(); };
  PauseCountdown<4096> pause;
  while (!stack.empty()) {
    pause.tick();
    const Entry e = stack.back();
    switch (e.step) {
      case Step::Enter: {
        if (is_token(e.node) || state[e.node] != kUnseen) {
          stack.pop_back();
          break;
        }
        state[e.node] = kInProgress;
        stack.back().step = Step::Finish;
        const std::span<const PackedChild> children = forest.children(e.node);
        order.clear();
        sorter.append_sorted(children, rules, order);
        for (std::size_t k = order.size(); k-- > 0;) {
          const PackedChild& c = children[order[k]];
          stack.push_back({Step::Score, e.node, order[k]});
          if (c.right != kNoNode && !is_token(c.right)) stack.push_back({Step::Enter, c.right, 0});
          if (c.left != kNoNode && !is_token(c.left)) stack.push_back({Step::Enter, c.left, 0});
        }
        break;
      }
      case Step::Score: {
        stack.pop_back();
        const ForestNode& n = forest.node(e.node);
        PackedChild& c = forest.children(e.node)[e.child];
        const std::optional<std::int32_t> own = rule_at(rules, c.rule).priority;
        const std::int32_t rule = n.key.kind() == ForestNodeKind::Intermediate ? 0 : own.value_or(0);
        const std::int32_t left = c.left == kNoNode ? 0 : forest.node(c.left).priority;
        const std::int32_t right = c.right == kNoNode ? 0 : forest.node(c.right).priority;
        c.priority = combine_priorities(rule, left, right);
        break;
      }
      case Step::Finish: {
        stack.pop_back();
        std::int32_t best = kNoPriority;
        for (const PackedChild& c : forest.children(e.node)) best = std::max(best, c.priority);
        forest.node(e.node).priority = best;
        state[e.node] = kDone;
        break;
      }
    }
  }
}

}  // namespace quenvik
