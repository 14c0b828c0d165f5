// The shared packed parse forest that Earley recognition builds: one node per
// recognized (symbol, span), partly matched rule (rule, dot, span) or
// accepted token, each with its derivations ("packed children": the node
// before the last advance and the node advanced over). The priority pass
// scores it and the tree extraction walks it.
//
// Storage is flat: nodes in one array (a node id is its index), and the
// packed children of every node contiguous in a second array, in the order in
// which they were added. A recognizer adds children only to nodes that end at
// the position it is working on, so the ForestBuilder keeps the children of
// those "open" nodes in a small staging area and moves them into the final
// array, node by node, when the position is closed. Its node index likewise
// holds only the open nodes: a closed node is never looked up again. Both stay
// as small as one position's work, however long the input.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/base/common.h"

namespace quenvik {

// A node id or packed-child side that is absent.
inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
// The absence of a priority: the creation value, absorbing every sum.
inline constexpr std::int32_t kNoPriority = INT32_MIN;

enum class ForestNodeKind : std::uint32_t { Symbol = 0, Intermediate = 1, Token = 2 };

// The first field of a key (a non-terminal id, rule index or token index) is
// below this bound; the kind shares its word.
inline constexpr std::uint32_t kForestFieldLimit = 1u << 30;

// A node's identity. Symbol: non-terminal, start, end. Intermediate: rule,
// dot, start, end (the rule's first `dot` symbols span start..end). Token:
// the token's index in the recognition's token list. Unused words are 0.
// Sixteen bytes: the kind is kept in the top bits of the first field's word.
struct ForestNodeKey {
  std::uint32_t head = 0;  // kind << 30 | first field
  std::uint32_t words[3] = {0, 0, 0};

  static ForestNodeKey symbol(std::uint32_t nonterminal, std::uint32_t start, std::uint32_t end) {
    return {make_head(ForestNodeKind::Symbol, nonterminal), {start, end, 0}};
  }
  static ForestNodeKey intermediate(std::uint32_t rule, std::uint32_t dot, std::uint32_t start, std::uint32_t end) {
    return {make_head(ForestNodeKind::Intermediate, rule), {dot, start, end}};
  }
  static ForestNodeKey token(std::uint32_t index) { return {make_head(ForestNodeKind::Token, index), {0, 0, 0}}; }

  ForestNodeKind kind() const noexcept { return static_cast<ForestNodeKind>(head >> 30); }
  bool is_token() const noexcept { return kind() == ForestNodeKind::Token; }
  // Symbol: the non-terminal; intermediate: the rule; token: the token index.
  std::uint32_t first() const noexcept { return head & (kForestFieldLimit - 1); }
  std::uint32_t start() const noexcept { return kind() == ForestNodeKind::Intermediate ? words[1] : words[0]; }
  std::uint32_t end() const noexcept { return kind() == ForestNodeKind::Intermediate ? words[2] : words[1]; }
  std::uint32_t dot() const noexcept { return kind() == ForestNodeKind::Intermediate ? words[0] : 0; }

  friend bool operator==(const ForestNodeKey& a, const ForestNodeKey& b) noexcept {
    return a.head == b.head && a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.words[2] == b.words[2];
  }

 private:
  static std::uint32_t make_head(ForestNodeKind kind, std::uint32_t first) {
    if (first >= kForestFieldLimit) throw InternalError("forest node field past its limit");
    return static_cast<std::uint32_t>(kind) << 30 | first;
  }
};

// The index hash.
std::uint64_t hash_forest_node_key(const ForestNodeKey& key) noexcept;

// One derivation of a node. `left`: the node of the item before the advance
// (kNoNode when the item had matched nothing yet, and for an empty rule);
// `right`: the node advanced over (kNoNode only for an empty rule).
struct PackedChild {
  std::uint32_t left = kNoNode;
  std::uint32_t right = kNoNode;
  std::uint32_t rule = 0;
  std::int32_t priority = kNoPriority;

  bool is_empty() const noexcept { return left == kNoNode && right == kNoNode; }
  friend bool operator==(const PackedChild&, const PackedChild&) = default;
};

// Twenty-four bytes: a long input makes several nodes per position.
struct ForestNode {
  ForestNodeKey key;
  // A token node: its terminal's priority, set when scanned. Other nodes:
  // computed by the priority pass.
  std::int32_t priority = kNoPriority;
  // Into Forest::packed; the children end where the next node's begin.
  std::uint32_t first_child = 0;
};

class Forest {
 public:
  std::vector<ForestNode> nodes;
  std::vector<PackedChild> packed;  // every node's children, node after node

  std::size_t size() const noexcept { return nodes.size(); }
  ForestNode& node(std::uint32_t id) {
    if (id >= nodes.size()) throw InternalError("forest node id outside the forest");
    return nodes[id];
  }
  const ForestNode& node(std::uint32_t id) const {
    if (id >= nodes.size()) throw InternalError("forest node id outside the forest");
    return nodes[id];
  }
  std::span<PackedChild> children(std::uint32_t id) {
    const auto [first, end] = child_range(id, nodes.size());
    return {packed.data() + first, end - first};
  }
  std::span<const PackedChild> children(std::uint32_t id) const {
    const auto [first, end] = child_range(id, nodes.size());
    return {packed.data() + first, end - first};
  }

 private:
  friend class ForestBuilder;
  // The children of node `id` among the first `sealed` nodes, whose children
  // are all in `packed`.
  std::pair<std::uint32_t, std::uint32_t> child_range(std::uint32_t id, std::size_t sealed) const {
    if (id >= sealed || sealed > nodes.size()) throw InternalError("forest node id outside the forest");
    const std::uint32_t first = nodes[id].first_child;
    const std::size_t end = id + 1 < sealed ? nodes[id + 1].first_child : packed.size();
    if (first > end || end > packed.size()) throw InternalError("forest node children outside the packed children");
    return {first, static_cast<std::uint32_t>(end)};
  }
};

// Builds a Forest position by position (see the file comment). Nodes are
// interned through an index of the open nodes; children are added only to
// open nodes; close_position() seals every node made so far.
//
// A builder can build forest after forest in the same storage: begin() starts
// a new one, and reuse() takes back the storage of a forest that was handed
// over and is no longer needed.
class ForestBuilder {
 public:
  ForestBuilder() = default;
  // `expected_nodes` sizes the first reservations; it is capped, and storage
  // grows on demand past the cap.
  explicit ForestBuilder(std::uint64_t expected_nodes) { begin(expected_nodes); }

  // Starts an empty forest (the first open position is 0), keeping the
  // storage the builder has. A builder that an exception left in the middle
  // of an operation may be inconsistent and must not be begun again (the
  // kept storage of such a run is dropped, scratch.h).
  void begin(std::uint64_t expected_nodes);
  // Takes the storage of a finished forest for the next begin().
  void reuse(Forest&& finished) noexcept { forest_ = std::move(finished); }
  // The bytes of storage the builder holds.
  std::size_t held_bytes() const noexcept;

  // The id of the open symbol or intermediate node with this key, made (no
  // children, no priority) when there is none. The key must end at the open
  // position.
  std::uint32_t intern(const ForestNodeKey& key);
  // A new token node; a token index is accepted once, so it is never looked up.
  std::uint32_t add_token_node(std::uint32_t token_index, std::int32_t priority);
  // Adds the derivation unless the node has one with the same left and right
  // already (the rule is not compared). `node` must be open.
  void add_child(std::uint32_t node, std::uint32_t left, std::uint32_t right, std::uint32_t rule);
  // The children of a sealed node.
  std::span<const PackedChild> sealed_children(std::uint32_t node) const {
    const auto [first, end] = forest_.child_range(node, first_open_);
    return {forest_.packed.data() + first, end - first};
  }

  // Seals every node made so far (its children move to their final place)
  // and empties the index; later interning makes new open nodes, which end at
  // `next` (the first open position is 0).
  void close_position(std::uint32_t next);
  // Seals what is open and hands the forest over.
  Forest finish();

 private:
  struct Staged {
    PackedChild child;
    std::uint32_t next = kNoNode;  // the node's next staged child
    std::uint32_t owner = 0;       // the node it belongs to
  };
  struct OpenNode {
    std::uint32_t head = kNoNode;
    std::uint32_t tail = kNoNode;
    std::uint32_t count = 0;
  };

  std::uint32_t append_node(const ForestNodeKey& key, std::int32_t priority);
  void grow_index();
  // The pair set's slot holding (node, left, right), or the empty slot
  // where it would go.
  std::size_t find_pair_slot(std::uint32_t node, std::uint32_t left, std::uint32_t right) const;
  void insert_pair(std::uint32_t staged);

  Forest forest_;
  std::uint32_t open_end_ = 0;    // where the open nodes end
  std::uint32_t first_open_ = 0;  // nodes from here on are open
  std::vector<OpenNode> open_;    // by node id - first_open_
  std::vector<Staged> staged_;
  // Open addressing over node ids (kNoNode = empty); `index_used_` lists the
  // filled slots so that clearing costs what was filled.
  std::vector<std::uint32_t> index_;
  std::vector<std::uint32_t> index_used_;
  // Open addressing over staged-child ids, for the nodes whose children
  // outgrew a linear duplicate scan.
  std::vector<std::uint32_t> pairs_;
  std::vector<std::uint32_t> pairs_used_;
};

}  // namespace quenvik
