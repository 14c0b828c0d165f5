// FAST test and multi-pattern build. Every kind compiles one NFA with the
// default size limit; the DFA kinds then need a lazy DFA (whose build fails
// on word boundaries and on a capacity below the NFA's minimum), or a dense
// DFA, which falls back to the lazy one over its state cap.
#include "engine/regex/fast_build.h"

#include "engine/common.h"

namespace quenvik::regex {

std::expected<void, std::string> fast_test(const Hir& pattern, AutomatonKind kind) {
  auto nfa = compile_nfa(std::span<const Hir>(&pattern, 1));
  if (!nfa) return std::unexpected(nfa.error());
  if (kind == AutomatonKind::Meta) return {};
  auto shared = std::make_shared<const Nfa>(std::move(*nfa));
  auto dfa = LazyDfa::build(shared, kDefaultLazyCapacity);
  if (!dfa) return std::unexpected(dfa.error());
  return {};
}

std::expected<void, std::string> fast_test(std::string_view pattern, const SyntaxSettings& settings,
                                           AutomatonKind kind) {
  auto hir = parse_hir(pattern, settings);
  if (!hir) return std::unexpected(hir.error().message);
  return fast_test(*hir, kind);
}

std::expected<FastAutomaton, std::string> build_fast_automaton(std::span<const Hir> patterns, AutomatonKind kind) {
  FastAutomaton a;
  a.kind_ = kind;
  a.pattern_count_ = patterns.size();
  auto nfa = compile_nfa(patterns);
  if (!nfa) return std::unexpected(nfa.error());
  auto shared = std::make_shared<const Nfa>(std::move(*nfa));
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
    if (shared->has_word_boundary()) return std::unexpected(dense.error());
    a.kind_ = AutomatonKind::Lazy;  // over the state cap
  }
  auto lazy = LazyDfa::build(shared, kMultiLazyCapacity);
  if (!lazy) return std::unexpected(lazy.error());
  a.lazy_ = std::move(*lazy);
  std::shared_ptr<const LazyDfa> dfa = a.lazy_;
  a.lazy_pool_ = std::make_shared<Pool<LazyCache>>([dfa] { return dfa->new_cache(); });
  return a;
}

std::expected<FastAutomaton, std::string> build_fast_automaton(std::span<const std::string> patterns,
                                                               const SyntaxSettings& settings, AutomatonKind kind) {
  std::vector<Hir> hirs;
  hirs.reserve(patterns.size());
  for (const std::string& p : patterns) {
    auto hir = parse_hir(p, settings);
    if (!hir) return std::unexpected(hir.error().message);
    hirs.push_back(std::move(*hir));
  }
  return build_fast_automaton(std::span<const Hir>(hirs), kind);
}

bool FastAutomaton::bad_position(std::string_view text, std::size_t pos) {
  if (pos > text.size()) return true;
  return pos > 0 && pos < text.size() && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80;
}

std::optional<AutomatonMatch> FastAutomaton::search(std::string_view text, std::size_t pos,
                                                    std::optional<PatternId> pattern) const {
  if (bad_position(text, pos)) return std::nullopt;
  if (dense_) return dense_->search(text, pos, pattern);
  if (lazy_) {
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
  if (bad_position(text, pos)) return std::nullopt;
  return lazy_->search(find_lazy_cache(caches, last_cache, *lazy_), text, pos, pattern);
}

}  // namespace quenvik::regex
