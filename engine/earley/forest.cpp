// Building the packed forest: interning open nodes, staging their children
// with the duplicate check, and sealing them position by position.
//
// The forest's two arrays grow with pause points (paused_growth.h): an
// ambiguous text of a thousand characters makes hundreds of megabytes of
// packed children, and a doubling moved them in one stretch of 0.4 s.
//
// The duplicate check scans a node's staged children while it has at most
// kLinearChildren of them (the common case is one or two); past that, the
// node's children also go into a hash set of (node, left, right), so that a
// node with k derivations costs O(k) instead of O(k^2) (an ambiguous grammar
// such as `s: s s | "a"` gives nodes with one derivation per split point).
#include "engine/earley/forest.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "engine/threads/paused_growth.h"

namespace quenvik {

namespace {

constexpr std::uint32_t kLinearChildren = 8;
// First reservations are capped: a long input must not claim its whole
// estimate before any work is done (1 << 20 nodes is 32 MiB).
constexpr std::uint64_t kReserveCap = std::uint64_t{1} << 20;
constexpr std::size_t kFirstIndexSlots = 64;

std::uint64_t fold(std::uint64_t h, std::uint32_t word) noexcept {
  return (std::rotl(h, 5) ^ std::uint64_t{word}) * 0x517cc1b727220a95ull;
}

std::uint64_t hash_pair(std::uint32_t node, std::uint32_t left, std::uint32_t right) noexcept {
  return fold(fold(fold(0, node), left), right);
}

// Slots are powers of two: the hash's high bits pick the slot.
std::size_t slot_of(std::uint64_t hash, std::size_t slots) noexcept {
  return static_cast<std::size_t>(hash >> (64 - std::countr_zero(slots)));
}

inline std::uint32_t checked_u32(std::size_t n, const char* what) {
  if (n >= kNoNode) throw InternalError(what);
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::uint64_t hash_forest_node_key(const ForestNodeKey& key) noexcept {
  // Two multiplications over the four words (unused words are 0, so every
  // kind hashes alike); the slot is taken from the high bits.
  const std::uint64_t a = (std::uint64_t{key.head} << 32 | key.words[0]) * 0x9E3779B97F4A7C15ull;
  const std::uint64_t b = (std::uint64_t{key.words[1]} << 32 | key.words[2]) * 0xC2B2AE3D27D4EB4Full;
  const std::uint64_t h = a ^ b;
  return h ^ (h >> 29);
}

void ForestBuilder::begin(std::uint64_t expected_nodes) {
  forest_.nodes.clear();
  forest_.packed.clear();
  forest_.nodes.reserve(static_cast<std::size_t>(std::min(expected_nodes, kReserveCap)));
  forest_.packed.reserve(static_cast<std::size_t>(std::min(expected_nodes, kReserveCap)));
  open_end_ = 0;
  first_open_ = 0;
  open_.clear();
  staged_.clear();
  // The index keeps the size an earlier forest grew it to; only the slots
  // that forest left filled are emptied.
  if (index_.empty()) index_.assign(kFirstIndexSlots, kNoNode);
  for (std::uint32_t slot : index_used_) index_[slot] = kNoNode;
  index_used_.clear();
  for (std::uint32_t slot : pairs_used_) pairs_[slot] = kNoNode;
  pairs_used_.clear();
}

std::size_t ForestBuilder::held_bytes() const noexcept {
  return held_vector_bytes(forest_.nodes, forest_.packed, open_, staged_, index_, index_used_, pairs_, pairs_used_);
}

std::uint32_t ForestBuilder::append_node(const ForestNodeKey& key, std::int32_t priority) {
  const std::uint32_t id = checked_u32(forest_.nodes.size(), "forest node ids exhausted");
  keep_room_with_pauses(forest_.nodes, 1);
  forest_.nodes.push_back({key, priority, 0});
  open_.push_back({});
  return id;
}

std::uint32_t ForestBuilder::intern(const ForestNodeKey& key) {
  // A node that ends elsewhere is sealed or not yet open: the index cannot
  // know it.
  if (key.is_token() || key.end() != open_end_) throw InternalError("forest node interned outside its position");
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = slot_of(hash_forest_node_key(key), index_.size());
  for (;; slot = (slot + 1) & mask) {
    const std::uint32_t id = index_[slot];
    if (id == kNoNode) break;
    if (forest_.nodes[id].key == key) return id;
  }
  const std::uint32_t id = append_node(key, kNoPriority);
  index_[slot] = id;
  index_used_.push_back(static_cast<std::uint32_t>(slot));
  // At most half full, so probes stay short.
  if (index_used_.size() * 2 > index_.size()) grow_index();
  return id;
}

void ForestBuilder::grow_index() {
  std::vector<std::uint32_t> ids;
  ids.reserve(index_used_.size());
  for (std::uint32_t slot : index_used_) ids.push_back(index_[slot]);
  index_.assign(index_.size() * 2, kNoNode);
  index_used_.clear();
  const std::size_t mask = index_.size() - 1;
  for (std::uint32_t id : ids) {
    std::size_t slot = slot_of(hash_forest_node_key(forest_.nodes[id].key), index_.size());
    while (index_[slot] != kNoNode) slot = (slot + 1) & mask;
    index_[slot] = id;
    index_used_.push_back(static_cast<std::uint32_t>(slot));
  }
}

std::uint32_t ForestBuilder::add_token_node(std::uint32_t token_index, std::int32_t priority) {
  return append_node(ForestNodeKey::token(token_index), priority);
}

std::size_t ForestBuilder::find_pair_slot(std::uint32_t node, std::uint32_t left, std::uint32_t right) const {
  const std::size_t mask = pairs_.size() - 1;
  std::size_t slot = slot_of(hash_pair(node, left, right), pairs_.size());
  for (;; slot = (slot + 1) & mask) {
    const std::uint32_t s = pairs_[slot];
    if (s == kNoNode) return slot;
    const Staged& st = staged_[s];
    if (st.owner == node && st.child.left == left && st.child.right == right) return slot;
  }
}

void ForestBuilder::insert_pair(std::uint32_t staged) {
  if (pairs_.empty()) pairs_.assign(kFirstIndexSlots, kNoNode);
  if ((pairs_used_.size() + 1) * 2 > pairs_.size()) {
    std::vector<std::uint32_t> entries;
    entries.reserve(pairs_used_.size());
    for (std::uint32_t slot : pairs_used_) entries.push_back(pairs_[slot]);
    pairs_.assign(pairs_.size() * 2, kNoNode);
    pairs_used_.clear();
    for (std::uint32_t s : entries) insert_pair(s);
  }
  const Staged& st = staged_[staged];
  const std::size_t slot = find_pair_slot(st.owner, st.child.left, st.child.right);
  pairs_[slot] = staged;
  pairs_used_.push_back(static_cast<std::uint32_t>(slot));
}

void ForestBuilder::add_child(std::uint32_t node, std::uint32_t left, std::uint32_t right, std::uint32_t rule) {
  if (node < first_open_ || node >= forest_.nodes.size())
    throw InternalError("packed child added to a node that is not open");
  OpenNode& open = open_[node - first_open_];
  if (open.count < kLinearChildren) {
    for (std::uint32_t s = open.head; s != kNoNode; s = staged_[s].next) {
      const PackedChild& c = staged_[s].child;
      if (c.left == left && c.right == right) return;
    }
  } else if (pairs_[find_pair_slot(node, left, right)] != kNoNode) {
    return;
  }
  const std::uint32_t s = checked_u32(staged_.size(), "packed children exhausted");
  staged_.push_back({{left, right, rule, kNoPriority}, kNoNode, node});
  if (open.tail == kNoNode) {
    open.head = s;
  } else {
    staged_[open.tail].next = s;
  }
  open.tail = s;
  ++open.count;
  if (open.count == kLinearChildren) {
    // From now on this node's duplicates are found through the set.
    for (std::uint32_t k = open.head; k != kNoNode; k = staged_[k].next) insert_pair(k);
  } else if (open.count > kLinearChildren) {
    insert_pair(s);
  }
}

void ForestBuilder::close_position(std::uint32_t next) {
  std::vector<ForestNode>& nodes = forest_.nodes;
  std::vector<PackedChild>& packed = forest_.packed;
  keep_room_with_pauses(packed, staged_.size());
  for (std::size_t k = 0; k < open_.size(); ++k) {
    nodes[first_open_ + k].first_child = checked_u32(packed.size(), "packed children exhausted");
    for (std::uint32_t s = open_[k].head; s != kNoNode; s = staged_[s].next) packed.push_back(staged_[s].child);
  }
  checked_u32(packed.size(), "packed children exhausted");
  first_open_ = static_cast<std::uint32_t>(nodes.size());
  open_.clear();
  staged_.clear();
  for (std::uint32_t slot : index_used_) index_[slot] = kNoNode;
  index_used_.clear();
  for (std::uint32_t slot : pairs_used_) pairs_[slot] = kNoNode;
  pairs_used_.clear();
  open_end_ = next;
}

Forest ForestBuilder::finish() {
  close_position(open_end_);
  return std::move(forest_);
}

}  // namespace quenvik
