// Derivation extraction: turns the forest below the root into tree values in
// the parse result, building one rule node per chosen derivation of a symbol
// node through the tree builder (tree_builder.h). The walk is depth first
// with an explicit stack of frames, one per forest node being extracted, so
// no forest depth can exhaust the native stack.
//
// Each node's derivations (packed children) are tried in derivation_before
// order (prioritizer.h). A derivation that reaches a node whose frame is still
// open (a cycle), or a node that yielded nothing, is skipped.
//   - Resolve: a node yields its first derivation that can be extracted;
//     nothing is remembered, so a node reached twice is built twice.
//   - Explicit: a node yields every derivation. A symbol node with several
//     becomes an `_ambig` node, an intermediate node with several an
//     `_iambig` node over `_inter` nodes (the tree builder lifts it to the
//     rule); every node that yielded something is remembered, and reaching
//     it again reuses a copy (the same arena slices).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/earley/forest.h"
#include "engine/earley/prioritizer.h"
#include "engine/earley/tree_builder.h"

namespace quenvik {

// The extraction's working storage: its frames, stacks and memo, which a run
// begins from whatever an earlier run left (only the storage is kept) and
// which never goes into the result: the values left in it are dropped as the
// run ends, where a run without it drops them. The extractor works in these
// fields as in its own members.
struct ExtractorScratch {
  enum class Step : std::uint8_t { NextDerivation, Left, LeftDone, Right, RightDone, Complete };
  struct Frame {
    std::uint32_t node = 0;
    std::uint32_t order_begin = 0;  // into order_, for nodes with several derivations
    std::uint32_t order_count = 0;
    std::uint32_t next = 0;          // index into the order
    PackedChild current;             // the derivation being worked on
    std::uint32_t values_begin = 0;  // into values_
    std::uint32_t alts_begin = 0;    // into alts_
    std::uint32_t lens_begin = 0;    // into alt_lens_ (intermediate nodes)
    Step step = Step::NextDerivation;
    bool intermediate = false;
  };
  // Explicit mode: by node, the remembered result's entry.
  struct MemoEntry {
    std::uint32_t begin = 0;
    std::uint32_t count = 0;
  };

  std::vector<std::uint8_t> in_progress_;  // by node
  std::vector<Frame> frames_;
  std::vector<std::uint32_t> order_;
  DerivationOrder sorter_;
  std::vector<TreeValue> values_;
  std::vector<TreeValue> alts_;
  std::vector<std::uint32_t> alt_lens_;
  std::vector<std::uint32_t> memo_slot_;
  std::vector<MemoEntry> memo_entries_;
  std::vector<TreeValue> memo_values_;
  std::vector<TreeValue> flat_;  // scratch of finish_frame

  // The bytes of storage held.
  std::size_t held_bytes() const noexcept {
    return sorter_.held_bytes() + held_vector_bytes(in_progress_, frames_, order_, values_, alts_, alt_lens_,
                                                    memo_slot_, memo_entries_, memo_values_, flat_);
  }
};

// The value of symbol node `root`, or none when no derivation of it could be
// extracted; the values are written to ctx's arenas. With `scratch`, the run
// works in its storage and leaves it there, whatever the outcome.
std::optional<TreeValue> extract_tree(const Forest& forest, std::uint32_t root, std::span<const RuleTreePlan> plans,
                                      std::span<const RuleRecord> rules, bool explicit_ambiguity, TreeBuildContext& ctx,
                                      ExtractorScratch* scratch = nullptr);

}  // namespace quenvik
