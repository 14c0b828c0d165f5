// The general regex: a simulation of the NFA that runs every construct the
// NFA holds, Unicode word boundaries included (the DFAs cannot, since a word
// boundary needs a whole code point on each side). Threads are kept in
// priority order, so the first thread to reach a match cuts off every thread
// after it: leftmost-first across patterns and within a pattern.
//
// `MetaRegex` is the general regex as the scanner uses it: the simulation,
// plus a lazy DFA that takes over when the patterns have no word boundary
// (same answers, much faster), with its own pool of search caches.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/regex/hir.h"
#include "engine/regex/lazy_dfa.h"
#include "engine/regex/nfa.h"
#include "engine/regex/pool.h"

namespace quenvik::regex {

class PikeCache {
 public:
  explicit PikeCache(const Nfa& nfa);

 private:
  friend class PikeVm;
  struct Set {
    std::vector<StateId> dense;
    std::vector<std::uint32_t> sparse;
    bool contains(StateId s) const {
      std::uint32_t i = sparse[s];
      return i < dense.size() && dense[i] == s;
    }
    void insert(StateId s) {
      sparse[s] = static_cast<std::uint32_t>(dense.size());
      dense.push_back(s);
    }
  };
  Set curr_;
  Set next_;
  std::vector<StateId> stack_;
};

class PikeVm {
 public:
  explicit PikeVm(std::shared_ptr<const Nfa> nfa);
  const Nfa& nfa() const { return *nfa_; }
  std::unique_ptr<PikeCache> new_cache() const { return std::make_unique<PikeCache>(*nfa_); }
  // Anchored at `pos`, over the whole text, leftmost-first.
  std::optional<AutomatonMatch> search(PikeCache& cache, std::string_view text, std::size_t pos,
                                       std::optional<PatternId> pattern = std::nullopt) const;

 private:
  void add(PikeCache::Set& set, std::vector<StateId>& stack, StateId start, std::string_view text,
           std::size_t at) const;
  std::shared_ptr<const Nfa> nfa_;
};

class MetaRegex {
 public:
  // Compiles the patterns with the default NFA limits.
  static std::expected<std::shared_ptr<const MetaRegex>, std::string> build(std::span<const Hir> patterns);
  // The same over an NFA already compiled.
  static std::shared_ptr<const MetaRegex> from_nfa(std::shared_ptr<const Nfa> nfa);

  std::size_t pattern_count() const { return nfa_->pattern_count(); }
  const Nfa& nfa() const { return *nfa_; }
  bool uses_dfa() const { return dfa_ != nullptr; }
  // Anchored at `pos`, leftmost-first; the search cache comes from the
  // regex's own pool.
  std::optional<AutomatonMatch> search(std::string_view text, std::size_t pos,
                                       std::optional<PatternId> pattern = std::nullopt) const;

  struct Cache {
    std::unique_ptr<PikeCache> pike;
    std::unique_ptr<LazyCache> lazy;
  };
  MetaRegex(std::shared_ptr<const Nfa> nfa, std::shared_ptr<const LazyDfa> dfa);

 private:
  std::shared_ptr<const Nfa> nfa_;
  PikeVm vm_;
  std::shared_ptr<const LazyDfa> dfa_;
  mutable Pool<Cache> pool_;
};

}  // namespace quenvik::regex
