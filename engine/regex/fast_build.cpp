// FAST test and multi-pattern build. Every kind compiles one NFA with the
// default size limit; the DFA kinds then need a lazy DFA (whose build fails
// on word boundaries and on a capacity below the NFA's minimum), or a dense
// DFA, which falls back to the lazy one over its state cap. The NFA of a
// pattern compiled alone for its FAST test can join the multi-pattern NFA
// as it is.
#include "engine/regex/fast_build.h"

#include "engine/base/common.h"

namespace quenvik::regex {

// Compiles patterns to NFAs, tells which automaton kinds can run them, and builds and searches the
// multi-pattern automaton. compile_alone records the outcome of one pattern in an AlonePattern,
// and the fast_test overloads read their verdict from it. The build_fast_automaton overloads each
// end in the one that takes a shared NFA, which sets up one engine: meta, dense, or lazy with a
// pool of caches. search then uses whichever engine is set. Refused patterns come back as error
// strings, but a null NFA throws.
AlonePattern compile_alone(const Hir& pattern) {
  AlonePattern out;
  auto nfa = compile_nfa(std::span<const Hir>(&pattern, 1));
  if (!nfa) {
    out.error = std::move(nfa.error());
    return out;
  }
  out.nfa = std::make_shared<const Nfa>(std::move(*nfa));
  // This DFA is built only to learn whether it can be, and is dropped on return; just its error is
  // kept.
  auto dfa = LazyDfa::build(out.nfa, kDefaultLazyCapacity);
  if (!dfa) out.dfa_error = std::move(dfa.error());
  return out;
}

AlonePattern compile_alone(std::string_view pattern, const SyntaxSettings& settings) {
  auto hir = parse_hir(pattern, settings);
  if (!hir) {
    AlonePattern out;
    // A parse failure takes the same form as a compile failure, a null nfa with the reason in
    // error, so fast_test handles both alike.
    out.error = hir.error().message;
    return out;
  }
  return compile_alone(*hir);
}

std::expected<void, std::string> fast_test(const AlonePattern& pattern, AutomatonKind kind) {
  // The NFA is tested first because without one dfa_error was never filled in, and an empty
  // dfa_error reads as success.
  if (!pattern.nfa) return std::unexpected(pattern.error);
  if (kind != AutomatonKind::Meta && !pattern.dfa_error.empty()) return std::unexpected(pattern.dfa_error);
  return {};
}

std::expected<void, std::string> fast_test(const Hir& pattern, AutomatonKind kind) {
  return fast_test(compile_alone(pattern), kind);
}

std::expected<void, std::string> fast_test(std::string_view pattern, const SyntaxSettings& settings,
                                           AutomatonKind kind) {
  return fast_test(compile_alone(pattern, settings), kind);
}

std::expected<FastAutomaton, std::string> build_fast_automaton(std::shared_ptr<const Nfa> shared, AutomatonKind kind) {
  if (!shared) throw InternalError("internal: automaton built without an NFA");
  FastAutomaton a;
  a.kind_ = kind;
  a.pattern_count_ = shared->pattern_count();
  a.nfa_ = shared;
  if (kind == AutomatonKind::Meta) {
    a.meta_ = MetaRegex::from_nfa(shared);
    return a;
  }
  if (kind == AutomatonKind::Dense) {
    auto dense = DenseDfa::build(*shared, true, kDenseStateCap);
    if (dense) {
      a.dense_ = std::move(*dense);
      return a;
    }
    // The lazy DFA refuses word boundaries as well, so falling back could not help and the dense
    // error is returned.
    if (shared->has_word_boundary()) return std::unexpected(dense.error());
    a.kind_ = AutomatonKind::Lazy;  // over the state cap
  }
  auto lazy = LazyDfa::build(shared, kMultiLazyCapacity);
  if (!lazy) return std::unexpected(lazy.error());
  a.lazy_ = std::move(*lazy);
  // The pool's factory holds its own shared pointer to the DFA, so it does not depend on the
  // address of a, which may change when a is returned or moved.
  std::shared_ptr<const LazyDfa> dfa = a.lazy_;
  a.lazy_pool_ = std::make_shared<Pool<LazyCache>>([dfa] { return dfa->new_cache(); });
  return a;
}

std::expected<FastAutomaton, std::string> build_fast_automaton(std::span<const Hir> patterns, AutomatonKind kind) {
  auto nfa = compile_nfa(patterns);
  if (!nfa) return std::unexpected(nfa.error());
  return build_fast_automaton(std::make_shared<const Nfa>(std::move(*nfa)), kind);
}

std::expected<FastAutomaton, std::string> build_fast_automaton(std::span<const Nfa* const> alone, AutomatonKind kind) {
  auto nfa = join_nfas(alone);
  if (!nfa) return std::unexpected(nfa.error());
  return build_fast_automaton(std::make_shared<const Nfa>(std::move(*nfa)), kind);
}

std::expected<FastAutomaton, std::string> build_fast_automaton(std::span<const std::string> patterns,
                                                               const SyntaxSettings& settings, AutomatonKind kind) {
  std::vector<Hir> hirs;
  hirs.reserve(patterns.size());
  for (const std::string& p : patterns) {
    auto hir = parse_hir(p, settings);
    // The first text that fails to parse ends the build, so the later ones are not looked at.
    if (!hir) return std::unexpected(hir.error().message);
    hirs.push_back(std::move(*hir));
  }
  return build_fast_automaton(std::span<const Hir>(hirs), kind);
}

bool FastAutomaton::bad_position(std::string_view text, std::size_t pos) {
  if (pos > text.size()) return true;
  // UTF-8 continuation bytes have the form 10xxxxxx. In "éa" (C3 A9 61), position 1 is refused
  // because A9 & C0 is 80, while 0, 2 and the end, 3, are accepted. The size test also keeps
  // text[pos] from being read at the end.
  return pos > 0 && pos < text.size() && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80;
}

std::optional<AutomatonMatch> FastAutomaton::search(std::string_view text, std::size_t pos,
                                                    std::optional<PatternId> pattern) const {
  if (bad_position(text, pos)) return std::nullopt;
  if (dense_) return dense_->search(text, pos, pattern);
  if (lazy_) {
    // The guard must live until the search returns, since it holds the borrowed cache.
    auto guard = lazy_pool_->get();
    return lazy_->search(*guard, text, pos, pattern);
  }
  if (meta_) return meta_->search(text, pos, pattern);
  return std::nullopt;
}

std::optional<AutomatonMatch> FastAutomaton::search(std::string_view text, std::size_t pos,
                                                    std::vector<DfaCacheEntry>& caches, std::uint64_t& last_cache,
                                                    std::optional<PatternId> pattern) const {
  if (!lazy_) return search(text, pos, pattern);
  // Checked before the lookup, so a refused position adds no cache to the list. last_cache is only
  // a hint: a stale index leads to a scan, and a DFA not yet listed gets a new entry.
  if (bad_position(text, pos)) return std::nullopt;
  return lazy_->search(find_lazy_cache(caches, last_cache, *lazy_), text, pos, pattern);
}

}  // namespace quenvik::regex
