// Subset construction over the NFA, one transition at a time. See the header
// for the state model. Look-ahead assertions (`$`, `\z`) stay in a state as
// pending Look states and are resolved when the next byte (or the end of the
// input) is known; look-behind assertions (`\A`, `^`) are resolved as soon as
// a state is formed, from the byte just consumed or the start context. The
// look-behind facts are stored in a key only when it holds pending looks that
// may need them, so states of patterns without assertions stay the same in
// every context (which the first-byte table relies on).
#include "engine/regex/determinize.h"

#include <array>
#include <cstring>

#include "engine/base/common.h"

namespace quenvik::regex {

namespace {

constexpr std::uint32_t kFlagMatch = 1;
constexpr unsigned kBehindShift = 8;
constexpr LookSet kBehindLooks = look_bit(Look::Start) | look_bit(Look::StartLine);
constexpr LookSet kAheadLooks = look_bit(Look::End) | look_bit(Look::EndLine);
constexpr LookSet kAllLineLooks = kBehindLooks | kAheadLooks;
constexpr std::size_t kHeaderWords = 2;

std::uint32_t word_at(const StateKey& key, std::size_t i) {
  if ((i + 1) * 4 > key.size()) throw InternalError("internal: DFA state key too short");
  std::uint32_t w;
  std::memcpy(&w, key.data() + i * 4, 4);
  return w;
}

void push_word(StateKey& key, std::uint32_t w) {
  char b[4];
  std::memcpy(b, &w, 4);
  key.append(b, 4);
}

}  // namespace

namespace {

// The start context by the byte before the start: one table read per search.
constexpr std::array<StartContext, 256> make_context_table() {
  std::array<StartContext, 256> t{};
  for (int b = 0; b < 256; ++b) {
    bool word = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
    t[b] = word ? StartContext::WordByte : StartContext::NonWordByte;
  }
  t['\n'] = StartContext::LineFeed;
  t['\r'] = StartContext::CarriageReturn;
  return t;
}
constexpr std::array<StartContext, 256> kContextByByte = make_context_table();

}  // namespace

StartContext start_context_at(const std::uint8_t* text, std::size_t pos) {
  return pos == 0 ? StartContext::Text : kContextByByte[text[pos - 1]];
}

bool key_is_match(const StateKey& key) { return (word_at(key, 0) & kFlagMatch) != 0; }
PatternId key_pattern(const StateKey& key) { return word_at(key, 1); }
bool key_is_dead(const StateKey& key) { return key.size() == kHeaderWords * 4 && !key_is_match(key); }

Determinizer::Determinizer(const Nfa& nfa) : nfa_(&nfa), sparse_(nfa.states().size(), 0) {
  if (nfa.has_word_boundary()) throw InternalError("internal: DFA asked to handle a Unicode word boundary");
  dense_.reserve(nfa.states().size());
}

std::size_t Determinizer::memory_usage() const {
  return (sparse_.size() + dense_.capacity() + stack_.capacity() + set_.capacity() + current_.capacity()) * 4;
}

StateKey Determinizer::dead_key() {
  StateKey k;
  push_word(k, 0);
  push_word(k, 0);
  return k;
}

// Depth-first, earlier alternates first, appending to set_ the states a
// thread can rest in: byte transitions, matches and looks not yet decidable.
// Returns true when it reached a match; everything after it has lower
// priority and is left out.
bool Determinizer::closure(StateId start, LookSet have, LookSet known, bool& pending) {
  stack_.clear();
  stack_.push_back(start);
  while (!stack_.empty()) {
    StateId id = stack_.back();
    stack_.pop_back();
    if (contains(id)) {
      // Back at a loop without consuming input: leave the loop.
      std::int64_t exit = exit_of_loop(nfa_->state(id));
      if (exit >= 0) stack_.push_back(static_cast<StateId>(exit));
      continue;
    }
    insert(id);
    const NfaState& s = nfa_->state(id);
    switch (s.kind) {
      case NfaKind::Sparse:
        set_.push_back(id);
        break;
      case NfaKind::Match:
        set_.push_back(id);
        stack_.clear();
        return true;
      case NfaKind::Fail:
        break;
      case NfaKind::Empty:
        stack_.push_back(s.next);
        break;
      case NfaKind::Union: {
        auto alts = nfa_->alternates(s);
        for (std::size_t i = alts.size(); i-- > 0;) stack_.push_back(alts[i]);
        break;
      }
      case NfaKind::Look: {
        LookSet bit = look_bit(s.look);
        if ((bit & kAllLineLooks) == 0) throw InternalError("internal: DFA met an unsupported assertion");
        if (known & bit) {
          if (have & bit) stack_.push_back(s.next);
        } else {
          set_.push_back(id);
          pending = true;
        }
        break;
      }
    }
  }
  return false;
}

void Determinizer::finish(bool matched, PatternId pattern, LookSet behind, bool pending, StateKey& out) {
  out.clear();
  std::uint32_t flags = matched ? kFlagMatch : 0;
  if (pending) flags |= (behind & kBehindLooks) << kBehindShift;
  push_word(out, flags);
  push_word(out, matched ? pattern : 0);
  for (StateId s : set_) push_word(out, s);
}

void Determinizer::start_key(StartContext ctx, std::optional<PatternId> pattern, StateKey& out) {
  LookSet have = 0;
  if (ctx == StartContext::Text) have = look_bit(Look::Start) | look_bit(Look::StartLine);
  if (ctx == StartContext::LineFeed) have = look_bit(Look::StartLine);
  StateId start = pattern ? nfa_->start_pattern(*pattern) : nfa_->start_all();
  clear_seen();
  set_.clear();
  bool pending = false;
  closure(start, have, kBehindLooks, pending);
  finish(false, 0, have, pending, out);
}

void Determinizer::next_key(const StateKey& from, std::uint32_t unit, StateKey& out) {
  const ByteClasses& classes = nfa_->byte_classes();
  if (unit > classes.eoi()) throw InternalError("internal: byte class out of range");
  bool eoi = unit == classes.eoi();
  std::uint8_t byte = eoi ? 0 : classes.representative[unit];
  std::uint32_t flags = word_at(from, 0);
  std::size_t words = from.size() / 4;

  // Resolve the pending looks at the current position, now that the next
  // byte (or the end) is known.
  LookSet have = (flags >> kBehindShift) & kBehindLooks;
  if (eoi) have |= look_bit(Look::End) | look_bit(Look::EndLine);
  if (!eoi && byte == '\n') have |= look_bit(Look::EndLine);
  clear_seen();
  set_.clear();
  bool unused = false;
  for (std::size_t i = kHeaderWords; i < words; ++i) {
    StateId id = word_at(from, i);
    const NfaState& s = nfa_->state(id);
    if (s.kind == NfaKind::Look) {
      if ((have & look_bit(s.look)) && closure(s.next, have, kAllLineLooks, unused)) break;
      continue;
    }
    if (contains(id)) continue;
    insert(id);
    set_.push_back(id);
    if (s.kind == NfaKind::Match) break;
  }
  current_.swap(set_);

  // Step every thread (in priority order) over the byte; a match among them
  // makes the next state a match state and ends the lower-priority threads.
  bool matched = false;
  PatternId pattern = 0;
  LookSet behind = (!eoi && byte == '\n') ? look_bit(Look::StartLine) : 0;
  clear_seen();
  set_.clear();
  bool pending = false;
  for (StateId id : current_) {
    const NfaState& s = nfa_->state(id);
    if (s.kind == NfaKind::Match) {
      matched = true;
      pattern = s.pattern;
      break;
    }
    if (eoi || s.kind != NfaKind::Sparse) continue;
    bool reached_match = false;
    for (const NfaTransition& t : nfa_->transitions(s)) {
      if (byte < t.lo) break;  // sorted by their lowest byte
      if (byte > t.hi) continue;
      if (closure(t.next, behind, kBehindLooks, pending)) {
        reached_match = true;
        break;
      }
    }
    if (reached_match) break;
  }
  finish(matched, pattern, behind, pending, out);
}

// The successor on every class is compared with the end-of-input one, but
// two common cases are settled first. Without a pending look, no byte
// changes how the threads resolve: a state whose first thread is a match
// (or that has no thread) goes to the same state on every unit, and a state
// with a byte thread before its first match is undecided as soon as one
// byte that the thread takes leads elsewhere (almost always the first one
// tried). Only what these leave open walks every class.
bool Determinizer::decided(const StateKey& from, StateKey& eoi, StateKey& scratch) {
  const ByteClasses& classes = nfa_->byte_classes();
  next_key(from, classes.eoi(), eoi);
  const std::size_t words = from.size() / 4;
  bool pending = false;
  for (std::size_t i = kHeaderWords; i < words && !pending; ++i)
    pending = nfa_->state(word_at(from, i)).kind == NfaKind::Look;
  if (!pending) {
    if (words == kHeaderWords) return true;
    if (nfa_->state(word_at(from, kHeaderWords)).kind == NfaKind::Match) return true;
    for (std::size_t i = kHeaderWords; i < words; ++i) {
      const NfaState& s = nfa_->state(word_at(from, i));
      if (s.kind == NfaKind::Match) break;
      if (s.kind != NfaKind::Sparse) continue;
      auto ts = nfa_->transitions(s);
      if (ts.empty()) continue;
      next_key(from, classes.map[ts.front().lo], scratch);
      if (scratch != eoi) return false;
      break;
    }
  }
  for (std::uint32_t unit = 0; unit < classes.count; ++unit) {
    next_key(from, unit, scratch);
    if (scratch != eoi) return false;
  }
  return true;
}

}  // namespace quenvik::regex
