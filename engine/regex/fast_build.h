// The automaton engine as the scanner sees it: which patterns each engine
// kind can take alone (the FAST test), the one multi-pattern automaton built
// from all of them, and its anchored leftmost-first search.
//
// Kinds: Meta is the general regex (it runs Unicode word boundaries); Lazy
// and Dense are DFAs and refuse them. The FAST test of the DFA kinds builds
// a lazy DFA with the default capacity, so it rejects exactly what the
// multi-pattern DFA could not compile alone. A dense DFA over its state cap
// is no failure: the multi-pattern build falls back to a lazy DFA, and
// `kind()` then says Lazy.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/regex/dense_dfa.h"
#include "engine/regex/hir.h"
#include "engine/regex/lazy_dfa.h"
#include "engine/regex/pikevm.h"
#include "engine/regex/pool.h"
#include "engine/regex/syntax.h"

namespace quenvik::regex {

enum class AutomatonKind : std::uint8_t { Meta = 0, Lazy = 1, Dense = 2 };

// The lazy DFA capacity of a multi-pattern build: four times the default,
// since it holds the states of every pattern at once.
inline constexpr std::size_t kMultiLazyCapacity = 4 * kDefaultLazyCapacity;

// A pattern compiled alone, as the FAST test compiles it: its NFA, or why
// the automaton engine refuses it, and why a DFA cannot run it (empty when
// it can).
struct AlonePattern {
  std::shared_ptr<const Nfa> nfa;  // null when refused
  std::string error;
  std::string dfa_error;
};
AlonePattern compile_alone(const Hir& pattern);
AlonePattern compile_alone(std::string_view pattern, const SyntaxSettings& settings);

// Whether `kind` can compile the pattern alone; the error says why not.
std::expected<void, std::string> fast_test(const AlonePattern& pattern, AutomatonKind kind);
std::expected<void, std::string> fast_test(const Hir& pattern, AutomatonKind kind);
// The same from pattern text: a text the syntax parser rejects fails too.
std::expected<void, std::string> fast_test(std::string_view pattern, const SyntaxSettings& settings,
                                           AutomatonKind kind);

class FastAutomaton {
 public:
  AutomatonKind kind() const { return kind_; }
  std::size_t pattern_count() const { return pattern_count_; }

  // Anchored at `pos` over the whole text, leftmost-first: the earliest
  // pattern that matches at pos, with the end of its preferred match. A pos
  // past the end or inside a UTF-8 sequence gives none. Search caches come
  // from the automaton's own pools.
  std::optional<AutomatonMatch> search(std::string_view text, std::size_t pos,
                                       std::optional<PatternId> pattern = std::nullopt) const;
  // The same with the caller's cache list for the lazy DFA (looked up by the
  // DFA's identity, `last_cache` first); the other kinds ignore it.
  std::optional<AutomatonMatch> search(std::string_view text, std::size_t pos, std::vector<DfaCacheEntry>& caches,
                                       std::uint64_t& last_cache,
                                       std::optional<PatternId> pattern = std::nullopt) const;

  // The multi-pattern NFA that every kind runs or was determinized from.
  const Nfa* nfa() const { return nfa_.get(); }
  const MetaRegex* meta() const { return meta_.get(); }
  const LazyDfa* lazy() const { return lazy_.get(); }
  const DenseDfa* dense() const { return dense_.get(); }

 private:
  friend std::expected<FastAutomaton, std::string> build_fast_automaton(std::shared_ptr<const Nfa>, AutomatonKind);
  static bool bad_position(std::string_view text, std::size_t pos);
  AutomatonKind kind_ = AutomatonKind::Lazy;
  std::size_t pattern_count_ = 0;
  std::shared_ptr<const Nfa> nfa_;
  std::shared_ptr<const MetaRegex> meta_;
  std::shared_ptr<const LazyDfa> lazy_;
  std::shared_ptr<Pool<LazyCache>> lazy_pool_;
  std::shared_ptr<const DenseDfa> dense_;
};

// Compiles the patterns, in order, into one automaton of `kind`; automaton
// pattern p is patterns[p].
std::expected<FastAutomaton, std::string> build_fast_automaton(std::span<const Hir> patterns, AutomatonKind kind);
// The same from the patterns' NFAs compiled alone (AlonePattern::nfa), which
// join without compiling again: the same automaton and the same errors.
// And the automaton of `kind` over an NFA already compiled.
std::expected<FastAutomaton, std::string> build_fast_automaton(std::span<const Nfa* const> alone, AutomatonKind kind);
std::expected<FastAutomaton, std::string> build_fast_automaton(std::shared_ptr<const Nfa> nfa, AutomatonKind kind);
// The same from pattern texts, each parsed with `settings`; a text that the
// syntax parser rejects fails the build with the parser's message.
std::expected<FastAutomaton, std::string> build_fast_automaton(std::span<const std::string> patterns,
                                                               const SyntaxSettings& settings, AutomatonKind kind);

}  // namespace quenvik::regex
