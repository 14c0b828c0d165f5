// The byte-level Thompson NFA that every automaton engine runs: the general
// regex simulates it, the lazy and dense DFAs determinize it. One NFA holds
// many patterns; pattern p has its own start state and its own match state,
// and one more start state tries all patterns in list order (an ordered
// alternation, so earlier patterns have priority). Classes are compiled into
// UTF-8 byte automata, so no match splits a code point. Capture groups are
// not kept: the engines report only the pattern id and the match end.
//
// Unbounded loops follow the backtracking engines' rule for an iteration that
// matches nothing: it does not loop again but goes on after the loop. A
// closure that comes back to a loop's union without consuming input
// therefore continues at the loop's exit (`exit_of_loop`), so `(|a)*` at
// "aa" matches the empty text, as an ordered backtracking search does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/regex/hir.h"

namespace quenvik::regex {

// The default NFA size limit: a pattern whose automaton needs more memory is
// refused (and goes to the backtracking engine).
inline constexpr std::size_t kNfaSizeLimit = 10 * 1024 * 1024;
// Deepest syntax tree the compiler walks; the pattern parser's own nesting
// limit is 250, so only hand-built trees can reach this.
inline constexpr std::size_t kNfaDepthLimit = 1000;

using StateId = std::uint32_t;
using PatternId = std::uint32_t;
inline constexpr std::size_t kMaxPatterns = 0x7FFFFFFF;

enum class NfaKind : std::uint8_t {
  Sparse,  // byte transitions: `first`..`first+count` in the transition table
  Union,   // epsilon to alternates `first`..`first+count`, earlier preferred;
           // a loop's union also has `loop` set and its exit in `next`
  Look,    // epsilon to `next` when `look` holds at the position
  Empty,   // epsilon to `next`
  Match,   // pattern `pattern` matches here
  Fail,    // no way out
};

struct NfaTransition {
  std::uint8_t lo;
  std::uint8_t hi;
  StateId next;
};

struct NfaState {
  NfaKind kind = NfaKind::Fail;
  Look look = Look::Start;
  StateId next = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  PatternId pattern = 0;
  bool loop = false;
};

// A bit per Look kind, indexed by the enumerator's value.
using LookSet = std::uint32_t;
inline constexpr LookSet look_bit(Look l) { return LookSet{1} << static_cast<unsigned>(l); }
inline constexpr LookSet kWordLooks = look_bit(Look::WordBoundary) | look_bit(Look::NotWordBoundary);
inline constexpr LookSet kLineLooks = look_bit(Look::StartLine) | look_bit(Look::EndLine);

// Byte equivalence classes: bytes that no transition (and no assertion)
// tells apart share a class. Classes are numbered in ascending byte order, so
// byte 255 has the largest class; the end of input is the class after it.
struct ByteClasses {
  std::array<std::uint8_t, 256> map{};
  std::uint32_t count = 1;  // number of byte classes (1..256)
  std::uint32_t eoi() const { return count; }
  // One byte of each class, for computing that class's transitions.
  std::array<std::uint8_t, 256> representative{};
};

[[noreturn, gnu::cold, gnu::noinline]] void throw_nfa_out_of_range(const char* what);

class Nfa {
 public:
  std::span<const NfaState> states() const { return states_; }
  // Bounds-checked, and inline: determinization reads them for every thread
  // of every state it forms.
  const NfaState& state(StateId id) const {
    if (id >= states_.size()) [[unlikely]]
      throw_nfa_out_of_range("internal: NFA state id out of range");
    return states_[id];
  }
  // A byte state's transitions, sorted by their lowest byte.
  std::span<const NfaTransition> transitions(const NfaState& s) const {
    if (s.kind != NfaKind::Sparse || std::size_t{s.first} + s.count > transitions_.size()) [[unlikely]]
      throw_nfa_out_of_range("internal: NFA transition range out of bounds");
    return {transitions_.data() + s.first, s.count};
  }
  std::span<const StateId> alternates(const NfaState& s) const {
    if (s.kind != NfaKind::Union || std::size_t{s.first} + s.count > alternates_.size()) [[unlikely]]
      throw_nfa_out_of_range("internal: NFA alternate range out of bounds");
    return {alternates_.data() + s.first, s.count};
  }

  std::size_t pattern_count() const { return starts_.size(); }
  StateId start_pattern(PatternId p) const;
  StateId start_all() const { return start_all_; }
  LookSet looks() const { return looks_; }
  bool has_word_boundary() const { return (looks_ & kWordLooks) != 0; }
  const ByteClasses& byte_classes() const { return classes_; }
  std::size_t memory_usage() const;
  // The bytes charged against the size limit when it was compiled.
  std::size_t charged() const { return charged_; }

 private:
  friend class NfaCompiler;
  friend std::expected<Nfa, std::string> join_nfas(std::span<const Nfa* const>, std::size_t);
  std::vector<NfaState> states_;
  std::vector<NfaTransition> transitions_;
  std::vector<StateId> alternates_;
  std::vector<StateId> starts_;
  StateId start_all_ = 0;
  LookSet looks_ = 0;
  ByteClasses classes_;
  std::size_t charged_ = 0;
};

// The state an epsilon closure continues at when it meets `s` again: the
// exit of a loop's union, or nothing (-1) for any other state.
inline std::int64_t exit_of_loop(const NfaState& s) { return s.loop ? std::int64_t{s.next} : -1; }

// Compiles the patterns, in order, into one NFA. Fails (with a message) when
// the automaton would exceed `size_limit` bytes, a tree is nested deeper than
// kNfaDepthLimit, or there are more than kMaxPatterns patterns.
std::expected<Nfa, std::string> compile_nfa(std::span<const Hir> patterns, std::size_t size_limit = kNfaSizeLimit);

// The NFA that compile_nfa gives for several patterns, made from NFAs that
// compile_nfa gave for each of them alone: their states copied one after
// the other, state for state the same automaton, refused over `size_limit`
// with the same message. A pattern compiled once can so join many
// pattern lists (the per-state lexers of one grammar) without compiling
// again. Each part must hold exactly one pattern.
std::expected<Nfa, std::string> join_nfas(std::span<const Nfa* const> parts, std::size_t size_limit = kNfaSizeLimit);

}  // namespace quenvik::regex
