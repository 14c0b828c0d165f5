// The prefix DFA (see prefix_dfa.h): states interned by key as they are
// reached, each with a row of successors filled one unit at a time.
#include "engine/regex/prefix_dfa.h"

#include <algorithm>

#include "engine/base/common.h"

namespace quenvik::regex {

PrefixDfa::PrefixDfa(const Nfa& nfa, std::size_t state_cap)
    : nfa_(&nfa),
      cap_(std::max<std::size_t>(state_cap, 1)),
      units_(nfa.byte_classes().eoi() + 1),
      classes_(nfa.byte_classes().map),
      det_(nfa) {
  std::fill(std::begin(starts_), std::end(starts_), kUnknown);
  // Interned first so that the dead key takes id 0, the value dead_state() returns; the cap of at
  // least 1 leaves room for it.
  intern(Determinizer::dead_key());
}

std::uint8_t PrefixDfa::flags(std::uint32_t state) const {
  if (state >= flags_.size()) throw InternalError("internal: prefix DFA state out of range");
  return flags_[state];
}

PatternId PrefixDfa::match_pattern(std::uint32_t state) const {
  if (!is_match(state)) throw InternalError("internal: not a prefix DFA match state");
  return patterns_[state];
}

std::uint32_t PrefixDfa::intern(const StateKey& k) {
  auto it = ids_.find(k);
  if (it != ids_.end()) return it->second;
  // At the cap a key seen before still gets its id; only a new one sets gave_up_, which nothing
  // here resets, and becomes the dead state.
  if (keys_.size() >= cap_) {
    gave_up_ = true;
    return dead_state();
  }
  auto [pos, added] = ids_.emplace(k, static_cast<std::uint32_t>(keys_.size()));
  // Map nodes stay put when the table rehashes, so the pointer to the stored key remains valid as
  // ids_ grows.
  keys_.push_back(&pos->first);
  trans_.resize(trans_.size() + units_, kUnknown);
  flags_.push_back(static_cast<std::uint8_t>((key_is_dead(k) ? kDead : 0) | (key_is_match(k) ? kMatch : 0)));
  patterns_.push_back(key_is_match(k) ? key_pattern(k) : 0);
  decided_.push_back(kNotTested);
  return pos->second;
}

std::uint32_t PrefixDfa::start_state(StartContext ctx) {
  std::uint32_t& s = starts_[static_cast<std::size_t>(ctx)];
  if (s == kUnknown) {
    det_.start_key(ctx, std::nullopt, buf_);
    s = intern(buf_);
  }
  return s;
}

std::uint32_t PrefixDfa::compute_next(std::uint32_t state, std::uint32_t unit) {
  if (state >= keys_.size() || unit >= units_) throw InternalError("internal: prefix DFA transition out of range");
  det_.next_key(*keys_[state], unit, buf_);
  const std::uint32_t to = intern(buf_);
  // Written after intern, which may have grown trans_. With 5 units, state 2 on unit 3 fills slot
  // 13.
  trans_[std::size_t{state} * units_ + unit] = to;
  return to;
}

bool PrefixDfa::decided(std::uint32_t state) {
  // Called for its range check alone; decided_ and keys_ are indexed unchecked below.
  flags(state);
  // Works from the state's key, so the test interns no successors and uses up none of the cap.
  if (decided_[state] == kNotTested)
    decided_[state] = det_.decided(*keys_[state], eoi_buf_, buf_) ? kDecided : kUndecided;
  return decided_[state] == kDecided;
}

std::optional<AutomatonMatch> PrefixDfa::search(std::string_view text, std::size_t pos) {
  if (pos > text.size()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::optional<AutomatonMatch> last;
  std::uint32_t s = start_state(start_context_at(bytes, pos));
  if (is_dead(s)) return last;
  for (std::size_t i = pos; i < text.size(); ++i) {
    s = next_byte(s, bytes[i]);
    if (is_dead(s)) return last;
    // A match shows one unit late: the state after bytes[i] reports a match that ended before that
    // byte. For the pattern a on "ab", the state after b records end 1. A match reaching the end
    // of the text therefore needs the end-of-input step below.
    if (is_match(s)) last = AutomatonMatch{patterns_[s], i};
  }
  s = next_eoi(s);
  if (is_match(s)) last = AutomatonMatch{patterns_[s], text.size()};
  return last;
}

}  // namespace quenvik::regex
