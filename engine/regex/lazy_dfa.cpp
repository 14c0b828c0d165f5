// Lazy DFA search and cache management. State ids in the transition table
// are premultiplied row offsets with tag bits on top: unknown (not computed
// yet), dead and match. The search loop follows untagged ids with one table
// read and one comparison per byte and leaves the loop only for a tagged id.
// A match state that holds no thread (nothing after the match can extend or
// replace it, as after the closing quote of a string) carries both the match
// and the dead tag: the search ends on it at once instead of reading one
// more byte to reach the dead state, which saves a table read and a tagged
// branch on most anchored lexer searches.
// Each state costs its row (4 bytes per class), its key and a fixed overhead
// for the hash map; kMinCacheStates of the widest such state must fit, which
// is enough for the dead state, a start state and the two states of one
// transition even right after a clear.
// Adding a state changes four containers that must agree (the map, keys,
// patterns and rows): room is made in the vectors first, so that running
// out of memory leaves the cache as it was and a later search on it is sound.
// insert and clear call each other once at most (clear inserts the dead
// state without leave to clear), so they need no check of the stack.
#include "engine/regex/lazy_dfa.h"

#include <algorithm>
#include <atomic>

#include "engine/base/common.h"

namespace quenvik::regex {

namespace {

constexpr std::uint32_t kTagUnknown = LazyDfa::kTagUnknown;
constexpr std::uint32_t kTagDead = LazyDfa::kTagDead;
constexpr std::uint32_t kTagMatch = LazyDfa::kTagMatch;
constexpr std::uint32_t kIndexMask = LazyDfa::kIndexMask;
constexpr std::size_t kStateOverhead = 96;
constexpr std::size_t kMinCacheStates = 8;
// A key of the flag and pattern words only: no NFA state left.
constexpr std::size_t kEmptyKeySize = 8;

bool key_holds_no_thread(const StateKey& key) { return key.size() == kEmptyKeySize; }

// Room for `more` elements without a reallocation, growing geometrically.
template <typename T>
void make_room(std::vector<T>& items, std::size_t more) {
  if (items.capacity() - items.size() < more) items.reserve(std::max(items.size() + more, 2 * items.capacity()));
}

std::uint64_t next_dfa_id() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t stride_log2(const Nfa& nfa) {
  std::uint32_t units = nfa.byte_classes().count + 1;  // classes plus end of input
  std::uint32_t s = 0;
  while ((1u << s) < units) ++s;
  return s;
}

std::size_t fixed_cost(const Nfa& nfa) {
  return kStartContexts * (nfa.pattern_count() + 1) * 4 + nfa.states().size() * 16;
}

}  // namespace

LazyDfa::LazyDfa(std::shared_ptr<const Nfa> nfa, std::size_t capacity)
    : nfa_(std::move(nfa)), capacity_(capacity), id_(next_dfa_id()), context_free_(nfa_->looks() == 0) {
  stride2_ = stride_log2(*nfa_);
  stride_ = 1u << stride2_;
}

std::size_t LazyDfa::min_capacity(const Nfa& nfa) {
  std::size_t row = (std::size_t{1} << stride_log2(nfa)) * 4;
  return kMinCacheStates * (row + kStateOverhead) + fixed_cost(nfa);
}

std::expected<std::shared_ptr<const LazyDfa>, std::string> LazyDfa::build(std::shared_ptr<const Nfa> nfa,
                                                                          std::size_t capacity) {
  if (!nfa) throw InternalError("internal: lazy DFA built without an NFA");
  if (nfa->has_word_boundary())
    return std::unexpected(std::string("Unicode word boundaries are not supported by the DFA"));
  std::size_t min = min_capacity(*nfa);
  if (capacity < min)
    return std::unexpected("lazy DFA cache capacity " + std::to_string(capacity) +
                           " is below the required minimum of " + std::to_string(min) + " bytes");
  return std::make_shared<const LazyDfa>(std::move(nfa), capacity);
}

LazyCache::LazyCache(const LazyDfa& dfa) : dfa_id_(dfa.id()), det_(dfa.nfa()) {
  fixed_memory_ = fixed_cost(dfa.nfa());
  dfa.clear(*this);
  clears_ = 0;
}

void LazyDfa::clear(LazyCache& c) const {
  c.trans_.clear();
  c.keys_.clear();
  c.pattern_.clear();
  c.map_.clear();
  c.starts_.assign(kStartContexts * (nfa_->pattern_count() + 1), kTagUnknown);
  c.memory_ = c.fixed_memory_;
  ++c.clears_;
  bool unused = false;
  insert(c, Determinizer::dead_key(), false, unused);
}

std::uint32_t LazyDfa::insert(LazyCache& c, const StateKey& key, bool may_clear, bool& cleared) const {
  auto it = c.map_.find(key);
  if (it != c.map_.end()) return it->second;
  std::size_t cost = stride_ * 4 + key.size() + kStateOverhead;
  std::size_t next_offset = (c.keys_.size() + 1) * std::size_t{stride_};
  if (may_clear && (c.memory_ + cost > capacity_ || next_offset > kIndexMask)) {
    clear(c);
    cleared = true;
  }
  std::size_t offset = c.keys_.size() * std::size_t{stride_};
  if (offset > kIndexMask) throw InternalError("internal: lazy DFA state index space exhausted");
  std::uint32_t id = static_cast<std::uint32_t>(offset);
  if (key_is_dead(key)) id |= kTagDead;
  if (key_is_match(key)) id |= kTagMatch;
  // A match without threads: every byte leads to the dead state.
  if (key_is_match(key) && key_holds_no_thread(key)) id |= kTagDead;
  make_room(c.keys_, 1);
  make_room(c.pattern_, 1);
  make_room(c.trans_, stride_);
  auto [pos, added] = c.map_.emplace(key, id);
  c.keys_.push_back(&pos->first);
  c.pattern_.push_back(key_is_match(key) ? key_pattern(key) : 0);
  c.trans_.resize(c.trans_.size() + stride_, kTagUnknown);
  c.memory_ += cost;
  return id;
}

std::uint32_t LazyDfa::start_state(LazyCache& c, StartContext ctx, std::optional<PatternId> pattern) const {
  std::size_t slot = static_cast<std::size_t>(ctx) * (nfa_->pattern_count() + 1) + (pattern ? *pattern + 1 : 0);
  if (slot >= c.starts_.size()) throw InternalError("internal: lazy DFA start slot out of range");
  std::uint32_t id = c.starts_[slot];
  if (id != kTagUnknown) return id;
  c.det_.start_key(ctx, pattern, c.next_buf_);
  bool cleared = false;
  id = insert(c, c.next_buf_, true, cleared);
  c.starts_[slot] = id;
  return id;
}

std::uint32_t LazyDfa::compute_next(LazyCache& c, std::uint32_t from, std::uint32_t unit) const {
  std::size_t row = (from & kIndexMask) >> stride2_;
  if (row >= c.keys_.size()) throw InternalError("internal: lazy DFA state out of range");
  c.det_.next_key(*c.keys_[row], unit, c.next_buf_);
  bool cleared = false;
  if (c.map_.find(c.next_buf_) == c.map_.end()) {
    std::size_t cost = stride_ * 4 + c.next_buf_.size() + kStateOverhead;
    std::size_t next_offset = (c.keys_.size() + 1) * std::size_t{stride_};
    if (c.memory_ + cost > capacity_ || next_offset > kIndexMask) {
      // Keep the state we are in: the search continues from it.
      c.from_buf_ = *c.keys_[row];
      clear(c);
      from = insert(c, c.from_buf_, false, cleared);
    }
  }
  std::uint32_t to = insert(c, c.next_buf_, false, cleared);
  c.trans_[(from & kIndexMask) + unit] = to;
  return to;
}

std::optional<AutomatonMatch> LazyDfa::search(LazyCache& c, std::string_view text, std::size_t pos,
                                              std::optional<PatternId> pattern) const {
  if (c.dfa_id_ != id_) throw InternalError("internal: lazy DFA searched with another DFA's cache");
  if (pos > text.size()) return std::nullopt;
  const std::size_t pattern_count = nfa_->pattern_count();
  if (pattern && *pattern >= pattern_count) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // A start state already in the cache is read here; start_state computes
  // the others (one lookup per search, so this saves a call on every one).
  // Without assertions every context has the same start key, so the context
  // of the text start serves all positions.
  const StartContext ctx = context_free_ ? StartContext::Text : start_context_at(bytes, pos);
  const std::size_t slot = static_cast<std::size_t>(ctx) * (pattern_count + 1) + (pattern ? *pattern + 1 : 0);
  std::uint32_t s = slot < c.starts_.size() ? c.starts_[slot] : kTagUnknown;
  if (s == kTagUnknown) s = start_state(c, ctx, pattern);
  AutomatonMatch m;
  if (run_from(c, s, text, pos, m)) return m;
  return std::nullopt;
}

bool LazyDfa::search_all_slow(LazyCache& c, std::string_view text, std::size_t pos, AutomatonMatch& out) const {
  const std::optional<AutomatonMatch> m = search(c, text, pos);
  if (m) out = *m;
  return m.has_value();
}

LazyCache& find_lazy_cache(std::vector<DfaCacheEntry>& caches, std::uint64_t& last_cache, const LazyDfa& dfa) {
  if (last_cache < caches.size() && caches[last_cache].dfa_id == dfa.id() && caches[last_cache].cache)
    return *caches[last_cache].cache;
  for (std::size_t i = 0; i < caches.size(); ++i) {
    if (caches[i].dfa_id == dfa.id() && caches[i].cache) {
      last_cache = i;
      return *caches[i].cache;
    }
  }
  caches.push_back({dfa.id(), dfa.new_cache()});
  last_cache = caches.size() - 1;
  return *caches.back().cache;
}

}  // namespace quenvik::regex
