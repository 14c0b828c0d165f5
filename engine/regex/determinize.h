// The one subset construction that both DFAs run: the lazy DFA calls it one
// transition at a time while it searches, the dense DFA runs it to completion
// at build time. A DFA state is identified by its key: a flag word, the
// pattern that matched, and the NFA states it holds in priority order
// (leftmost-first: an earlier thread wins, so threads after a match are
// dropped).
//
// Matches are delayed by one transition: the state reached on the byte at i
// says whether a match ended at i, and a final end-of-input transition says
// whether one ends at the end of the text. That one byte of look-ahead is how
// `$` (before "\n" or at the end) and `\z` are decided; `\A` and `^` are
// decided from the start context and the byte just consumed. Unicode word
// boundaries need a whole code point on each side and are not supported
// here: the general regex runs those patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/regex/nfa.h"

namespace quenvik::regex {

// What precedes the search start: it decides `\A` and `^` at the start.
enum class StartContext : std::uint8_t {
  Text = 0,            // position 0
  LineFeed = 1,        // after "\n"
  CarriageReturn = 2,  // after "\r"
  WordByte = 3,        // after an ASCII word byte
  NonWordByte = 4,     // after any other byte
};
inline constexpr std::size_t kStartContexts = 5;

StartContext start_context_at(const std::uint8_t* text, std::size_t pos);

// A state key: word 0 flags, word 1 the matched pattern, then NFA state ids.
// Stored as bytes so that it can be hashed and compared directly.
using StateKey = std::string;

bool key_is_match(const StateKey& key);
PatternId key_pattern(const StateKey& key);
bool key_is_dead(const StateKey& key);

// Scratch space for determinizing one NFA. Not thread-safe: each DFA cache
// (or dense build) has its own.
class Determinizer {
 public:
  // The NFA must outlive the determinizer and must not use word boundaries.
  explicit Determinizer(const Nfa& nfa);

  const Nfa& nfa() const { return *nfa_; }

  // The key of the dead state (no thread, no match).
  static StateKey dead_key();
  // The start state for `ctx`, over all patterns or over pattern `pattern`.
  void start_key(StartContext ctx, std::optional<PatternId> pattern, StateKey& out);
  // The state reached from `from` on byte class `unit`; `unit` equal to the
  // NFA's end-of-input class takes the end-of-input transition.
  void next_key(const StateKey& from, std::uint32_t unit, StateKey& out);
  // Whether the state `from` goes to one and the same state on every byte
  // class and on the end of input, so that nothing after it can change
  // what it has decided. `eoi` receives its end-of-input successor's key;
  // `scratch` is working space.
  bool decided(const StateKey& from, StateKey& eoi, StateKey& scratch);

  // Bytes of scratch memory this determinizer holds.
  std::size_t memory_usage() const;

 private:
  bool closure(StateId start, LookSet have, LookSet known, bool& pending);
  void finish(bool matched, PatternId pattern, LookSet behind, bool pending, StateKey& out);

  const Nfa* nfa_;
  // Sparse set of visited NFA states (dense list plus index).
  std::vector<StateId> dense_;
  std::vector<std::uint32_t> sparse_;
  std::vector<StateId> stack_;
  std::vector<StateId> set_;      // states emitted by closures, in order
  std::vector<StateId> current_;  // the source state after resolving its looks
  bool contains(StateId s) const {
    if (s >= sparse_.size()) [[unlikely]]
      throw_nfa_out_of_range("internal: NFA state id out of range");
    const std::uint32_t i = sparse_[s];
    return i < dense_.size() && dense_[i] == s;
  }
  void insert(StateId s) {
    sparse_[s] = static_cast<std::uint32_t>(dense_.size());
    dense_.push_back(s);
  }
  void clear_seen() { dense_.clear(); }
};

}  // namespace quenvik::regex
