// A parse result read the way the binding's tree readers read it (node
// descriptors, the eager build, the cursors), for the suites and fuzz
// harnesses that must show a tree can be read to its last leaf: every value
// reachable from the root is a token of the token arena, None, or a tree
// whose name, children and positions lie inside the tables and arenas, and
// no position is reached twice (the cursors refuse a shared or cyclic
// arena). Without a transformer nothing else may be left in a tree: a Splice,
// a Handle or a foreign value there is what the readers report as a broken
// invariant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/lalr/parse_table.h"
#include "engine/tree/model.h"

namespace test_support {

// The first thing a reader would fail on, or none. Display ids past the
// table's names are allowed only for the three that explicit ambiguity uses.
inline std::optional<std::string> unreadable_in_tree(const quenvik::TreeArena& arena,
                                                     const quenvik::ParseTable& table) {
  using quenvik::TreeValueKind;
  constexpr quenvik::DisplayId kFirstSpecialId = 0xFFFFFFFDu;
  std::vector<bool> reached(arena.nodes.size(), false);
  std::vector<const quenvik::TreeValue*> stack{&arena.root};
  while (!stack.empty()) {
    const quenvik::TreeValue& value = *stack.back();
    stack.pop_back();
    switch (value.kind()) {
      case TreeValueKind::None:
        break;
      case TreeValueKind::Token:
        if (value.token_index() >= arena.tokens.size())
          return "token index " + std::to_string(value.token_index()) + " outside the token arena";
        break;
      case TreeValueKind::Tree: {
        const quenvik::TreeNode& node = value.tree();
        if (node.data_id >= table.display_names.size() && node.data_id < kFirstSpecialId)
          return "display id " + std::to_string(node.data_id) + " outside the display names";
        if (node.meta != quenvik::kAbsentIdx && node.meta >= arena.metas.size())
          return "meta id " + std::to_string(node.meta) + " outside the meta arena";
        const std::uint64_t end = std::uint64_t{node.children_start} + node.children_len;
        if (end > arena.nodes.size()) return "children slice outside the node arena";
        for (std::uint64_t i = node.children_start; i < end; ++i) {
          if (reached[i]) return "node " + std::to_string(i) + " reached twice";
          reached[i] = true;
          stack.push_back(&arena.nodes[i]);
        }
        break;
      }
      case TreeValueKind::Splice:
        return "a Splice value in the tree";
      case TreeValueKind::Handle:
        return "a Handle value in the tree";
      case TreeValueKind::Foreign:
        return "a foreign value in the tree";
    }
  }
  return std::nullopt;
}

}  // namespace test_support
