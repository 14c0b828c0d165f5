// The lazy DFA: states are determinized on demand during a search and kept
// in a search cache, so text that revisits the same states runs over a flat
// transition table. The DFA object itself is immutable and shared; all
// mutable state lives in a LazyCache, one per thread at a time.
//
// The cache has a capacity. When adding a state would exceed it, the cache is
// cleared and the search goes on from the state it was in: the DFA never
// gives up, and results never depend on the capacity, only speed does. The
// capacity must at least hold a few states of the widest transition row (the
// minimum below); a smaller one fails the build.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/regex/determinize.h"
#include "engine/regex/nfa.h"

namespace quenvik::regex {

// The capacity a lazy DFA gets when none is asked for.
inline constexpr std::size_t kDefaultLazyCapacity = 2 * 1024 * 1024;

// An anchored match: which pattern, and the byte offset where it ends.
struct AutomatonMatch {
  PatternId pattern;
  std::size_t end;
  friend bool operator==(const AutomatonMatch&, const AutomatonMatch&) = default;
};

class LazyDfa;

class LazyCache {
 public:
  explicit LazyCache(const LazyDfa& dfa);
  std::uint64_t dfa_id() const { return dfa_id_; }
  // How often the cache was cleared because it was full.
  std::uint64_t clear_count() const { return clears_; }
  std::size_t state_count() const { return keys_.size(); }
  std::size_t memory_usage() const { return memory_; }

 private:
  friend class LazyDfa;
  std::uint64_t dfa_id_;
  Determinizer det_;
  std::vector<std::uint32_t> trans_;   // premultiplied rows, tagged ids
  std::vector<const StateKey*> keys_;  // per state row
  std::vector<PatternId> pattern_;     // per state row: the match's pattern
  std::unordered_map<StateKey, std::uint32_t> map_;
  std::vector<std::uint32_t> starts_;  // (context, pattern + 1) -> tagged id
  std::size_t memory_ = 0;
  std::uint64_t clears_ = 0;
  std::size_t fixed_memory_ = 0;  // starts table and scratch
  StateKey next_buf_;
  StateKey from_buf_;
};

class LazyDfa {
 public:
  // Fails when the NFA uses a Unicode word boundary or when `capacity` is
  // below the minimum this NFA needs.
  static std::expected<std::shared_ptr<const LazyDfa>, std::string> build(std::shared_ptr<const Nfa> nfa,
                                                                          std::size_t capacity);
  // The smallest capacity a lazy DFA over `nfa` accepts.
  static std::size_t min_capacity(const Nfa& nfa);

  // A process-unique identity: search caches are matched to their DFA by it.
  std::uint64_t id() const { return id_; }
  std::size_t capacity() const { return capacity_; }
  const Nfa& nfa() const { return *nfa_; }
  std::unique_ptr<LazyCache> new_cache() const { return std::make_unique<LazyCache>(*this); }

  // Anchored at `pos`, over the whole text (assertions see the bytes before
  // pos), leftmost-first; `pattern` limits the search to one pattern's start.
  std::optional<AutomatonMatch> search(LazyCache& cache, std::string_view text, std::size_t pos,
                                       std::optional<PatternId> pattern = std::nullopt) const;

  // The same search over all patterns, for the lexers' per-token call: the
  // byte loop is inlined into the caller and the result comes back in `out`
  // (true: a match). Each token's call, checks and optional results cost
  // about as many instructions as the bytes of a typical token (measured:
  // 150 per search on JSON, 6 bytes long on average), so this entry keeps
  // to the loop. `pos` must not exceed the text's length.
  bool search_all(LazyCache& cache, std::string_view text, std::size_t pos, AutomatonMatch& out) const;

  LazyDfa(std::shared_ptr<const Nfa> nfa, std::size_t capacity);

  // Tags on the state ids of the transition table (premultiplied row
  // offsets): not computed yet, no byte continues (dead, or a match that
  // holds no thread), match.
  static constexpr std::uint32_t kTagUnknown = 1u << 31;
  static constexpr std::uint32_t kTagDead = 1u << 30;
  static constexpr std::uint32_t kTagMatch = 1u << 29;
  static constexpr std::uint32_t kIndexMask = kTagMatch - 1;

 private:
  [[gnu::cold]] bool search_all_slow(LazyCache& c, std::string_view text, std::size_t pos, AutomatonMatch& out) const;
  // The search loop of both entries, from start state `s` at `pos`.
  [[gnu::always_inline]] bool run_from(LazyCache& c, std::uint32_t s, std::string_view text, std::size_t pos,
                                       AutomatonMatch& out) const;
  friend class LazyCache;
  std::uint32_t start_state(LazyCache& c, StartContext ctx, std::optional<PatternId> pattern) const;
  std::uint32_t compute_next(LazyCache& c, std::uint32_t from, std::uint32_t unit) const;
  std::uint32_t insert(LazyCache& c, const StateKey& key, bool may_clear, bool& cleared) const;
  void clear(LazyCache& c) const;

  std::shared_ptr<const Nfa> nfa_;
  std::size_t capacity_;
  std::uint64_t id_;
  std::uint32_t stride2_;
  std::uint32_t stride_;
  bool context_free_;  // no assertion: the start state is the same in every context
};

// The lookup of a lazy DFA's search cache in a list kept by the caller (a
// lexer run's scratch record): the entry at `last_cache` when it belongs to
// `dfa`, else the first entry that does, else a new entry appended; the
// entry found becomes `last_cache`.
struct DfaCacheEntry {
  std::uint64_t dfa_id;
  std::unique_ptr<LazyCache> cache;
};
LazyCache& find_lazy_cache(std::vector<DfaCacheEntry>& caches, std::uint64_t& last_cache, const LazyDfa& dfa);

inline bool LazyDfa::search_all(LazyCache& c, std::string_view text, std::size_t pos, AutomatonMatch& out) const {
  // A cache of another DFA, a position past the end or a start state not yet
  // computed or that depends on the bytes before: the general search.
  if (c.dfa_id_ != id_ || !context_free_ || pos >= text.size() || c.starts_.empty() || c.starts_[0] == kTagUnknown)
      [[unlikely]]
    return search_all_slow(c, text, pos, out);
  return run_from(c, c.starts_[0], text, pos, out);
}

inline bool LazyDfa::run_from(LazyCache& c, std::uint32_t s, std::string_view text, std::size_t pos,
                              AutomatonMatch& out) const {
  if (s & kTagDead) return false;
  // The loop keeps the current state untagged (a plain row offset), so that
  // an untagged transition costs one table read and one comparison.
  s &= kIndexMask;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::uint8_t* classes = nfa_->byte_classes().map.data();
  const std::uint32_t* trans = c.trans_.data();
  const std::size_t len = text.size();
  bool found = false;
  for (std::size_t i = pos; i < len; ++i) {
    std::uint32_t t = trans[s + classes[bytes[i]]];
    if (t > kIndexMask) [[unlikely]] {
      if (t & kTagUnknown) {
        t = compute_next(c, s, classes[bytes[i]]);
        trans = c.trans_.data();
      }
      if (t & kTagMatch) {
        out = AutomatonMatch{c.pattern_[(t & kIndexMask) >> stride2_], i};
        found = true;
      }
      if (t & kTagDead) return found;
      t &= kIndexMask;
    }
    s = t;
  }
  const std::uint32_t eoi = nfa_->byte_classes().eoi();
  std::uint32_t t = trans[s + eoi];
  if (t & kTagUnknown) t = compute_next(c, s, eoi);
  if (t & kTagMatch) {
    out = AutomatonMatch{c.pattern_[(t & kIndexMask) >> stride2_], len};
    found = true;
  }
  return found;
}

}  // namespace quenvik::regex
