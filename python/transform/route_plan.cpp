// The routing plan of an embedded transformer (see route_plan.h). Rules are
// walked through their shapes: a spliced child (an inlined '_' rule) passes
// its own children up, so the walk goes through it to the rules whose nodes
// really become children. Both walks and the single-output fixed point keep
// their own work lists; no recursion follows the grammar.
#include "python/transform/route_plan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace quenvik::py {
namespace {

using NameIndex = std::unordered_map<std::string, std::vector<std::size_t>>;

bool single_output_name(const std::unordered_map<std::string, bool>& single_output, const std::string& name) {
  auto found = single_output.find(name);
  return found != single_output.end() && found->second;
}

// Whether the rule always yields exactly one child where it is spliced (or,
// for an expand-single rule, always passes one child up instead of a node).
bool yields_exactly_one(const RuleRecord& rule, const std::unordered_map<std::string, bool>& single_output) {
  // Each placeholder counts like a child. One entry without placeholders gives 1, one entry with
  // one placeholder gives 2, and no entry with one trailing placeholder gives 1 again.
  std::uint64_t count = rule.shape.trailing_placeholders;
  for (const ShapeEntry& entry : rule.shape.entries) {
    if (entry.splice) {
      if (entry.child >= rule.expansion.size()) return false;
      const Symbol& symbol = rule.expansion[entry.child];
      // A splice counts as one child only while its own rule still holds as single-output; for any
      // other splice the number is not known, so the answer is false.
      if (symbol.is_terminal || !single_output_name(single_output, symbol.name)) return false;
    }
    count += entry.placeholders + 1;
  }
  return count == 1;
}

// The display ids whose nodes become direct children of the seeds' nodes,
// once inlined rules are spliced in.
std::vector<std::uint8_t> walk_children(const ParseTable& tables, const std::vector<std::size_t>& seeds,
                                        const NameIndex& rules_by_name, const NameIndex& display_ids_by_name) {
  std::vector<std::uint8_t> result(tables.display_names.size(), 0);
  std::vector<std::uint8_t> visited(tables.rules.size(), 0);
  std::vector<std::size_t> work;
  for (std::size_t seed : seeds) {
    // A rule is marked when it is queued, not when it is taken off, so each index enters the list
    // at most once and the walk ends on recursive grammars too.
    visited[seed] = 1;
    work.push_back(seed);
  }
  while (!work.empty()) {
    const RuleRecord& rule = tables.rules[work.back()];
    work.pop_back();
    for (const ShapeEntry& entry : rule.shape.entries) {
      if (entry.child >= rule.expansion.size()) continue;
      const Symbol& symbol = rule.expansion[entry.child];
      if (symbol.is_terminal) continue;
      if (entry.splice) {
        auto found = rules_by_name.find(symbol.name);
        if (found == rules_by_name.end()) continue;
        // Any alternative of a spliced rule may stand here, so all of them are walked and their
        // children count as children of the seed.
        for (std::size_t index : found->second) {
          if (visited[index]) continue;
          visited[index] = 1;
          work.push_back(index);
        }
      } else if (auto found = display_ids_by_name.find(symbol.name); found != display_ids_by_name.end()) {
        // One origin can have several display ids, and the symbol does not tell which alternative
        // will fill it, so all are marked.
        for (std::size_t id : found->second) {
          if (id < result.size()) result[id] = 1;
        }
      }
    }
  }
  return result;
}

}  // namespace

std::shared_ptr<const RouteMasks> route_plan(const ParseTable& tables, std::span<const std::uint8_t> native_mask,
                                             std::span<const std::uint8_t> terminal_routes,
                                             std::span<const std::string> start_names) {
  const std::size_t display_count = tables.display_names.size();
  std::vector<std::uint8_t> rules(display_count, 0);
  // A mask shorter than the display table leaves the rest at 0, which means native; a longer one
  // is cut.
  std::copy_n(native_mask.begin(), std::min(display_count, native_mask.size()), rules.begin());
  auto masked = [&](DisplayId id) { return id < native_mask.size() && native_mask[id] != 0; };

  std::vector<std::uint8_t> transparent(display_count, 0);
  // Starts at 1 and is cleared by a non-terminal in any alternative that shares the display id, so
  // one such alternative rules the id out.
  std::vector<std::uint8_t> leaf_only(display_count, 1);
  NameIndex display_ids_by_name;
  NameIndex rules_by_name;
  std::unordered_set<std::string> referenced;
  for (std::size_t index = 0; index < tables.rules.size(); ++index) {
    const RuleRecord& rule = tables.rules[index];
    const DisplayId id = rule.shape.display_id;
    const bool in_range = id < display_count;
    if (in_range && rule.shape.inline_) transparent[id] = 1;
    for (const Symbol& symbol : rule.expansion) {
      if (symbol.is_terminal) continue;
      if (in_range) leaf_only[id] = 0;
      referenced.insert(symbol.name);
    }
    auto& ids = display_ids_by_name[rule.origin];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    rules_by_name[rule.origin].push_back(index);
  }

  // Transparent names whose every alternative yields exactly one child.
  std::unordered_map<std::string, bool> single_output;
  for (const RuleRecord& rule : tables.rules) {
    if (rule.shape.inline_) single_output[rule.origin] = true;
  }
  // Inlined names start as true and can only turn false, so the loop ends. With `_a: _b` and `_b:
  // X Y`, both tokens kept, `_b` counts 2 and falls; if `_a` was checked before it, `_a` falls
  // only in the next pass.
  for (bool changed = true; changed;) {
    changed = false;
    for (const RuleRecord& rule : tables.rules) {
      auto found = single_output.find(rule.origin);
      if (found == single_output.end() || !found->second) continue;
      if (!yields_exactly_one(rule, single_output)) {
        found->second = false;
        changed = true;
      }
    }
  }

  const std::unordered_set<std::string> starts(start_names.begin(), start_names.end());
  std::vector<std::size_t> callback_seeds;
  std::vector<std::size_t> native_seeds;
  for (std::size_t index = 0; index < tables.rules.size(); ++index) {
    const RuleRecord& rule = tables.rules[index];
    const DisplayId id = rule.shape.display_id;
    if (masked(id)) {
      // An expand-single rule that always yields one child never makes a node, so nothing becomes
      // a child of its callback and it seeds no walk.
      if (!rule.shape.expand1 || !yields_exactly_one(rule, single_output)) callback_seeds.push_back(index);
    } else if (!rule.shape.inline_ || starts.contains(rule.origin) || !referenced.contains(rule.origin)) {
      native_seeds.push_back(index);
    }
  }
  const auto callback_children = walk_children(tables, callback_seeds, rules_by_name, display_ids_by_name);
  const auto native_children = walk_children(tables, native_seeds, rules_by_name, display_ids_by_name);
  for (std::size_t id = 0; id < display_count; ++id) {
    // A leaf rule moves to Python only when no native node can hold it. With mask {1, 0, 0}, where
    // rule 0 takes leaf rule 1 as a child, the plan becomes {1, 1, 0}; it stays {1, 0, 0} if the
    // native rule 2 takes rule 1 too.
    if (callback_children[id] && !native_children[id] && leaf_only[id] && !transparent[id]) rules[id] = 1;
  }
  auto masks = std::make_shared<RouteMasks>();
  masks->by_display_id = std::move(rules);
  masks->by_terminal.assign(terminal_routes.begin(), terminal_routes.end());
  return masks;
}

std::shared_ptr<const RouteMasks> token_only_route_masks(std::size_t display_count,
                                                         std::span<const std::uint8_t> terminal_routes) {
  auto masks = std::make_shared<RouteMasks>();
  masks->by_display_id.assign(display_count, 1);
  masks->by_terminal.assign(terminal_routes.begin(), terminal_routes.end());
  return masks;
}

}  // namespace quenvik::py
