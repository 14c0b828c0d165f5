// NFA simulation. Each step moves every live thread, in priority order, over
// one byte and follows epsilon edges at the new position (assertions are
// evaluated there, against the whole text). Sets are sparse sets sized to the
// NFA, held in the cache, so a search allocates nothing once the cache is
// warm.
#include "engine/regex/pikevm.h"

#include "engine/base/common.h"
#include "engine/regex/unicode.h"
#include "engine/regex/utf8.h"

namespace quenvik::regex {

namespace {

// ASCII is settled here by direct comparison; only code points from 0x80 up need the Unicode
// lookup.
bool word_char(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '_';
  return is_word_char(cp);
}

// The start of the text, and bytes before i that do not decode as UTF-8, count as a non-word side.
bool word_before(const std::uint8_t* text, std::size_t i) {
  char32_t cp;
  return i > 0 && decode_last_utf8(text, i, cp) && word_char(cp);
}

bool word_after(const std::uint8_t* text, std::size_t len, std::size_t i) {
  char32_t cp;
  int n;
  return i < len && decode_utf8(text, len, i, cp, n) && word_char(cp);
}

// Requires 0 <= i <= len. The tests for i == 0 and i == len come first so that text[i - 1] and
// text[i] stay in bounds. In "ab c", a word boundary holds at 0, 2, 3 and 4.
bool look_holds(Look look, const std::uint8_t* text, std::size_t len, std::size_t i) {
  switch (look) {
    case Look::Start:
      return i == 0;
    case Look::End:
      return i == len;
    case Look::StartLine:
      return i == 0 || text[i - 1] == '\n';
    case Look::EndLine:
      return i == len || text[i] == '\n';
    case Look::WordBoundary:
      return word_before(text, i) != word_after(text, len, i);
    case Look::NotWordBoundary:
      return word_before(text, i) == word_after(text, len, i);
  }
  return false;
}

}  // namespace

// A closure inserts each state at most once, so room for n entries means the dense lists never
// grow during a search.
PikeCache::PikeCache(const Nfa& nfa) {
  std::size_t n = nfa.states().size();
  curr_.sparse.assign(n, 0);
  next_.sparse.assign(n, 0);
  curr_.dense.reserve(n);
  next_.dense.reserve(n);
}

PikeVm::PikeVm(std::shared_ptr<const Nfa> nfa) : nfa_(std::move(nfa)) {
  if (!nfa_) throw InternalError("internal: general regex built without an NFA");
}

// Depth-first closure over epsilon edges with an explicit stack. The order of insertion is the
// thread priority, so the first path to reach a state keeps it.
void PikeVm::add(PikeCache::Set& set, std::vector<StateId>& stack, StateId start, std::string_view text,
                 std::size_t at) const {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  stack.clear();
  stack.push_back(start);
  while (!stack.empty()) {
    StateId id = stack.back();
    stack.pop_back();
    if (id >= set.sparse.size()) throw InternalError("internal: NFA state id out of range");
    // For `(|a)*`, the empty alternative returns to the loop's union, whose exit puts Match into
    // the set ahead of the thread for `a`. The search therefore stops at the empty match.
    if (set.contains(id)) {
      // Back at a loop without consuming input: leave the loop.
      std::int64_t exit = exit_of_loop(nfa_->state(id));
      if (exit >= 0) stack.push_back(static_cast<StateId>(exit));
      continue;
    }
    set.insert(id);
    const NfaState& s = nfa_->state(id);
    switch (s.kind) {
      case NfaKind::Sparse:
      case NfaKind::Match:
      case NfaKind::Fail:
        break;
      case NfaKind::Empty:
        stack.push_back(s.next);
        break;
      case NfaKind::Union: {
        auto alts = nfa_->alternates(s);
        // Pushed last to first, so the preferred alternate is popped first and its whole closure
        // enters the set before the next one's.
        for (std::size_t i = alts.size(); i-- > 0;) stack.push_back(alts[i]);
        break;
      }
      case NfaKind::Look:
        if (look_holds(s.look, bytes, text.size(), at)) stack.push_back(s.next);
        break;
    }
  }
}

std::optional<AutomatonMatch> PikeVm::search(PikeCache& cache, std::string_view text, std::size_t pos,
                                             std::optional<PatternId> pattern) const {
  if (pos > text.size()) return std::nullopt;
  if (pattern && *pattern >= nfa_->pattern_count()) return std::nullopt;
  if (cache.curr_.sparse.size() != nfa_->states().size()) throw InternalError("internal: search cache of another NFA");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t len = text.size();
  std::optional<AutomatonMatch> last;
  PikeCache::Set* curr = &cache.curr_;
  PikeCache::Set* next = &cache.next_;
  curr->dense.clear();
  add(*curr, cache.stack_, pattern ? nfa_->start_pattern(*pattern) : nfa_->start_all(), text, pos);
  // The loop also runs at i == len, because a match completed by the last byte is only seen there.
  for (std::size_t i = pos;; ++i) {
    if (curr->dense.empty()) break;
    next->dense.clear();
    for (StateId id : curr->dense) {
      const NfaState& s = nfa_->state(id);
      // Breaking drops the threads of lower priority, while those ahead have already put their
      // successors in `next` and may replace `last` later. On "ab", `a|ab` ends at 1, since Match
      // precedes the thread for `b`; `ab|a` records 1, then 2.
      if (s.kind == NfaKind::Match) {
        last = AutomatonMatch{s.pattern, i};
        break;
      }
      if (s.kind != NfaKind::Sparse || i >= len) continue;
      std::uint8_t b = bytes[i];
      for (const NfaTransition& t : nfa_->transitions(s)) {
        // Transitions are sorted by their lowest byte, so no later one can contain b.
        if (b < t.lo) break;
        if (b <= t.hi) add(*next, cache.stack_, t.next, text, i + 1);
      }
    }
    if (i >= len) break;
    std::swap(curr, next);
  }
  return last;
}

// The factory captures `this`, so the object must stay at its address. It fills only the cache of
// the engine that search() picks by the same test of dfa_.
MetaRegex::MetaRegex(std::shared_ptr<const Nfa> nfa, std::shared_ptr<const LazyDfa> dfa)
    : nfa_(nfa), vm_(nfa), dfa_(std::move(dfa)), pool_([this] {
        auto c = std::make_unique<Cache>();
        if (dfa_) {
          c->lazy = dfa_->new_cache();
        } else {
          c->pike = vm_.new_cache();
        }
        return c;
      }) {}

std::expected<std::shared_ptr<const MetaRegex>, std::string> MetaRegex::build(std::span<const Hir> patterns) {
  auto nfa = compile_nfa(patterns);
  if (!nfa) return std::unexpected(nfa.error());
  return from_nfa(std::make_shared<const Nfa>(std::move(*nfa)));
}

std::shared_ptr<const MetaRegex> MetaRegex::from_nfa(std::shared_ptr<const Nfa> nfa) {
  if (!nfa) throw InternalError("internal: general regex built without an NFA");
  std::shared_ptr<const LazyDfa> dfa;
  if (!nfa->has_word_boundary()) {
    // A failed build is no error: dfa stays null and the NFA simulation serves the searches.
    auto built = LazyDfa::build(nfa, kDefaultLazyCapacity);
    if (built) dfa = std::move(*built);
  }
  return std::make_shared<const MetaRegex>(nfa, std::move(dfa));
}

std::optional<AutomatonMatch> MetaRegex::search(std::string_view text, std::size_t pos,
                                                std::optional<PatternId> pattern) const {
  auto guard = pool_.get();
  if (dfa_) return dfa_->search(*guard->lazy, text, pos, pattern);
  return vm_.search(*guard->pike, text, pos, pattern);
}

}  // namespace quenvik::regex
