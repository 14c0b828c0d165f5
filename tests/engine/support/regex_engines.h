// Every regex engine over one pattern list, for the differential checks of
// the regex tests and of the regex fuzz harness: the NFA simulation is the
// reference, and the general regex, the lazy DFA (at the default and at its
// smallest capacity, through both of its entries), the dense DFA, the prefix
// DFA (all-pattern searches) and the backtracking engine must give its
// answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pattern/re_flags.h"
#include "engine/regex/backtrack.h"
#include "engine/regex/dense_dfa.h"
#include "engine/regex/fast_build.h"
#include "engine/regex/lazy_dfa.h"
#include "engine/regex/nfa.h"
#include "engine/regex/pikevm.h"
#include "engine/regex/prefix_dfa.h"
#include "engine/regex/syntax.h"

namespace regex_engines {

using namespace quenvik::regex;

inline constexpr std::uint32_t kI = quenvik::kReIgnoreCase, kM = quenvik::kReMultiline, kS = quenvik::kReDotAll;

inline std::vector<Hir> parse_all(const std::vector<std::string>& patterns, std::uint32_t flags) {
  std::vector<Hir> out;
  for (const auto& p : patterns) {
    auto h = parse_hir(p, quenvik::syntax_settings_from_flags(flags));
    if (!h) throw std::runtime_error("pattern " + p + ": " + h.error().message);
    out.push_back(std::move(*h));
  }
  return out;
}

// The backtracking engine over the same patterns, as one ordered alternation.
inline BacktrackRegex backtracking_union(const std::vector<std::string>& patterns, std::uint32_t flags) {
  std::vector<ParsedPattern> parsed;
  for (const auto& p : patterns) {
    auto pp = parse_pattern(p, quenvik::syntax_settings_from_flags(flags));
    if (!pp) throw std::runtime_error("pattern " + p + ": " + pp.error().message);
    parsed.push_back(std::move(*pp));
  }
  std::vector<const ParsedPattern*> parts;
  for (const auto& pp : parsed) parts.push_back(&pp);
  auto re = BacktrackRegex::compile_union(parts, UnionForm::Search);
  if (!re) throw std::runtime_error(re.error());
  return std::move(*re);
}

using Result = std::optional<AutomatonMatch>;

inline std::string show(const Result& r) {
  if (!r) return "none";
  return "(" + std::to_string(r->pattern) + ", " + std::to_string(r->end) + ")";
}

// LazyDfa::search_all as an optional result.
inline Result search_all(const LazyDfa& dfa, LazyCache& cache, std::string_view text, std::size_t pos) {
  AutomatonMatch m{0, 0};
  if (!dfa.search_all(cache, text, pos, m)) return std::nullopt;
  return m;
}

// Every engine over one pattern list; the DFAs are absent when the patterns
// use word boundaries.
struct Engines {
  std::shared_ptr<const Nfa> nfa;
  std::unique_ptr<PikeVm> pike;
  std::unique_ptr<PikeCache> pike_cache;
  std::shared_ptr<const LazyDfa> lazy, lazy_min;
  std::unique_ptr<LazyCache> lazy_cache, lazy_min_cache;
  std::shared_ptr<const DenseDfa> dense;
  std::unique_ptr<PrefixDfa> prefix;
  std::optional<FastAutomaton> meta;
  std::optional<BacktrackRegex> backtracking;  // all-pattern searches only
  bool tolerate_backtracking_errors = false;

  Engines(const std::vector<std::string>& patterns, std::uint32_t flags) : Engines(parse_all(patterns, flags)) {
    backtracking = backtracking_union(patterns, flags);
  }

  explicit Engines(const std::vector<Hir>& hirs) {
    auto n = compile_nfa(hirs);
    if (!n) throw std::runtime_error(n.error());
    nfa = std::make_shared<const Nfa>(std::move(*n));
    pike = std::make_unique<PikeVm>(nfa);
    pike_cache = pike->new_cache();
    auto m = build_fast_automaton(hirs, AutomatonKind::Meta);
    if (!m) throw std::runtime_error(m.error());
    meta = std::move(*m);
    if (nfa->has_word_boundary()) return;
    auto l = LazyDfa::build(nfa, kDefaultLazyCapacity);
    if (!l) return;  // an NFA whose search scratch alone outgrows the default capacity
    lazy = *l;
    lazy_min = *LazyDfa::build(nfa, LazyDfa::min_capacity(*nfa));
    lazy_cache = lazy->new_cache();
    lazy_min_cache = lazy_min->new_cache();
    auto d = DenseDfa::build(*nfa);
    if (d) dense = *d;  // none over the state cap
    prefix = std::make_unique<PrefixDfa>(*nfa);
  }

  // Runs every engine; returns the general regex's answer and records any
  // engine that disagrees with it.
  Result run(std::string_view text, std::size_t pos, std::optional<PatternId> pattern, std::string& disagree) {
    Result want = pike->search(*pike_cache, text, pos, pattern);
    auto check = [&](const char* name, const Result& got) {
      if (got != want) disagree += std::string(name) + " gives " + show(got) + "; ";
    };
    check("meta", meta->search(text, pos, pattern));
    if (backtracking && !pattern) {
      auto bt = backtracking->search(text, pos, true);
      if (!bt) {
        // Only its step limit can stop it; random patterns may reach that.
        if (!tolerate_backtracking_errors) disagree += "backtracking fails: " + bt.error() + "; ";
      } else {
        Result got;
        if (*bt && (*bt)->pattern) got = AutomatonMatch{static_cast<PatternId>(*(*bt)->pattern), (*bt)->end};
        check("backtracking", got);
      }
    }
    if (lazy) {
      check("lazy", lazy->search(*lazy_cache, text, pos, pattern));
      check("lazy-min", lazy_min->search(*lazy_min_cache, text, pos, pattern));
      // The lexers' entry: all patterns, inlined loop, the same caches (the
      // smallest one is cleared mid-search, under the match and dead tags).
      if (!pattern && pos <= text.size()) {
        check("lazy search_all", search_all(*lazy, *lazy_cache, text, pos));
        check("lazy-min search_all", search_all(*lazy_min, *lazy_min_cache, text, pos));
      }
      if (dense) check("dense", dense->search(text, pos, pattern));
      if (!pattern) {
        Result got = prefix->search(text, pos);
        if (!prefix->gave_up()) check("prefix", got);
      }
    }
    return want;
  }
};

}  // namespace regex_engines
