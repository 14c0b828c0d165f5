// The shift/reduce engine. A ParserState is one LALR(1) parse in progress over
// a shared ParseTable: the state stack, the value stack and the three arenas
// of the result. lalr_feed_token feeds one token: it applies every reduction
// the table demands for it (building values through reduce.h), then shifts it,
// reports an unexpected token, or, for the end-of-input token, hands back the
// root. finish_parse moves the arenas into a TreeArena.
//
// Consecutive reductions without a shift must end: a table whose unit rules
// form a cycle would loop for ever, appending a node per turn. The builder
// and the loader refuse a table where input reaches such a run
// (reduction_loops.h) as far as their search's bound goes, so only a table
// too large to search whole, or made past them, meets this guard. A plain
// count bound cannot tell such a loop from a long legitimate chain (a
// grammar of nested empty rules like x0: x1 x1, x1: x2 x2, ... reduces 2^n
// times on one token with O(n) states), so ReductionCycleGuard detects the loop
// exactly: the step is deterministic for a fixed token, so the run repeats for
// ever exactly when a state comes back on top (a) at the same stack height with
// nothing below touched in between, or (b) higher up, above an unchanged copy
// of itself that was on top earlier in the same run. Either is the grammar's
// fault, and the parse fails with the build's text for it (a grammar error
// naming the rules of one round of the loop and their priorities:
// reduction_loop_text), which error recovery does not see; simulations
// answer false.

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/lalr/parse_table.h"
#include "engine/lalr/reduce.h"
#include "engine/lex/lexed_token.h"
#include "engine/lex/parse_error.h"
#include "engine/tree/model.h"

namespace quenvik {

inline constexpr std::string_view kEmptyStateStack = "state stack is non-empty by construction";

// Watches one run of reductions on one token (see above). Its memory is kept
// between tokens, so the step does not allocate once it has warmed up.
// `Stack` is the parser's state stack or a simulation's view of one
// (state.cpp, where both are used).
class ReductionCycleGuard {
 public:
  // Starts a run on `stack` (its top counts as seen at its height).
  template <class Stack>
  void begin(const Stack& stack);
  // Call after each goto push; true when the run is proven to loop. A run
  // this long goes on for as long as the stack is deep (the items of a
  // right-recursive list, after its last token, where the lexer pauses no
  // more: 3 million of them took 0.2 s): a pause point every 4,096 calls.
  template <class Stack>
  bool landed(const Stack& stack);

 private:
  std::uint32_t landings_ = 0;  // since the run began
  // (height, top state) of every landing since the last landing below that
  // height; heights are non-decreasing along the vector.
  std::vector<std::pair<std::size_t, std::uint32_t>> trail_;
  // Lowest height written during the run (or the starting height).
  std::size_t low_ = 0;
};

// What the state keeps of a shifted token that it does not store (see
// ParserState) while the token's value sits at `slot` of the value stack: its
// positions (for the span of the reduction that pops it) and whether it has
// text (the end token takes the positions of the last shifted token that has).
struct HeldToken {
  Positions positions;
  std::uint32_t slot = 0;
  bool has_text = false;
};

// The token arena holds every shifted token, in order, unless the state was
// told to leave filtered tokens unstored (leave_filtered_tokens_unstored; the
// whole-text run does it for the parses whose result is only read through its
// tree). A token of a terminal that every rule leaves out of the tree
// (ParseTable::filtered_terminals) is then held, bottom first, until the
// reduction that pops it, which still reads its positions; afterwards nothing
// can reach it. Its value on the value stack is Token(kHeldTokenBit | its
// index among the held tokens), and the stored tokens' indexes stay below
// that bit. In a JSON text most tokens are punctuation, and each stored one
// costs a 56-byte record.
inline constexpr TokenArenaIdx kHeldTokenBit = 0x80000000u;

struct ParserState {
  std::vector<std::uint32_t> state_stack;  // never empty while in use
  std::vector<TreeValue> value_stack;      // one value per symbol, bottom first
  std::vector<TreeValue> nodes;
  std::vector<LexedToken> tokens;  // every stored token, in shift order
  std::vector<NodeMeta> metas;
  std::shared_ptr<const ParseTable> table;
  std::uint32_t accepting_state = 0;
  std::uint32_t end_terminal = 0;
  DisplayId start_display_id = 0;
  bool propagate_positions = false;
  ReductionCycleGuard cycle_guard;       // scratch of lalr_feed_token
  std::optional<PendingSpan> span_slot;  // scratch of lalr_feed_token
  // The terminals whose tokens are held instead of stored; null: every token
  // is stored.
  std::shared_ptr<const FilteredTerminals> unstored_terminals;
  std::vector<HeldToken> held_tokens;
  std::uint64_t filtered_token_count = 0;  // tokens held instead of stored
  bool last_shift_held = false;

  // A parse of `start` over `table`; arenas are sized from the text length.
  static std::expected<ParserState, ParseError> open(std::shared_ptr<const ParseTable> table, std::string_view start,
                                                     std::uint64_t text_length, bool propagate_positions);

  // From now on, tokens of filtered terminals are held, not stored (see
  // above). Only for a state fed natively: a transformer may take any token.
  void leave_filtered_tokens_unstored() { unstored_terminals = table->filtered_terminals(); }

  // The positions of the last shifted token when it has text; none before the
  // first shift or when its text is empty. Valid between two feeds (a held
  // token is released by the first reduction that pops it).
  std::optional<TokenPositions> last_shifted_positions() const {
    if (last_shift_held) {
      if (held_tokens.empty() || !held_tokens.back().has_text) return std::nullopt;
      const Positions& p = held_tokens.back().positions;
      return TokenPositions{p.start_pos, p.end_pos, p.line, p.end_line, p.column, p.end_column};
    }
    if (tokens.empty() || tokens.back().text.empty()) return std::nullopt;
    return tokens.back().positions();
  }

  // The top of the state stack (a broken invariant when it is empty).
  std::uint32_t top() const {
    if (state_stack.empty()) throw InternalError(std::string(kEmptyStateStack));
    return state_stack.back();
  }
};

// The accept. `$END` is accepted when the stack holds just the accepted
// start: the accepting state right above the start state (the only place it
// can be, since only a start state has a goto into it). The reductions that
// `$END` itself demands end there, and so does a token that followed a
// complete text, was refused after reducing down to the start, and was then
// skipped by error recovery: the `$END` after it must not find "no action",
// as the accepting state has none of its own.
template <class Stack>
inline bool holds_just_the_start(const Stack& stack, std::uint32_t accepting_state) {
  return stack.size() == 2 && stack.back() == accepting_state;
}
// The same for a live parse, whose start value must still be there (an
// accepted parse gave it away as its root).
inline bool accepts_end_here(const ParserState& state) {
  return holds_just_the_start(state.state_stack, state.accepting_state) && state.value_stack.size() == 1;
}

// An independent copy for a fork of an interactive parse: the stacks and
// arenas copied value by value, the table shared, the step's scratch fresh.
ParserState clone_parser_state(const ParserState& state);

// None: the token was shifted; a value: the end token was accepted and this
// is the root.
using FeedResult = std::expected<std::optional<TreeValue>, ParseError>;

// `is_end` is true exactly when the token's terminal is `end_terminal`.
FeedResult lalr_feed_token(ParserState& state, LexedToken&& token, bool is_end, const ReduceHooks& hooks);

// The unexpected-token error for `token` in state `top`, listing the terminals
// that state accepts.
ParseError unexpected_token_error(const ParserState& state, LexedToken token, std::uint32_t top);

// A state stack as a simulation sees it: a stack read in place, under the
// states the simulation pushed. A reduction that pops below the pushed states
// only lowers the part read in place, so asking which terminals a state
// accepts costs what the simulated reductions touch, not a copy of the whole
// stack per terminal (with the stack of a text nested 100,000 deep, that
// copying cost each refused token some 70 us). The stack read in place must
// outlive the view and not change under it.
class SimulatedStack {
 public:
  explicit SimulatedStack(const std::vector<std::uint32_t>& below) : below_(below), kept_(below.size()) {}

  std::size_t size() const { return kept_ + pushed_.size(); }
  bool empty() const { return size() == 0; }
  std::uint32_t operator[](std::size_t i) const { return i < kept_ ? below_[i] : pushed_[i - kept_]; }
  std::uint32_t back() const { return pushed_.empty() ? below_[kept_ - 1] : pushed_.back(); }
  void push_back(std::uint32_t s) { pushed_.push_back(s); }
  // Shrinks to the first `n` states (the simulation never grows it this way).
  void resize(std::size_t n) {
    if (n >= kept_) {
      pushed_.resize(n - kept_);
    } else {
      pushed_.clear();
      kept_ = n;
    }
  }
  // Back to the stack read in place as it is.
  void restart() {
    pushed_.clear();
    kept_ = below_.size();
  }
  // The stack is the first `kept()` states read in place, then `pushed()`.
  std::size_t kept() const { return kept_; }
  const std::vector<std::uint32_t>& pushed() const { return pushed_; }

 private:
  const std::vector<std::uint32_t>& below_;
  std::size_t kept_;  // the states read in place still on the stack
  std::vector<std::uint32_t> pushed_;
};

// Whether `terminal` would eventually be shifted (or, for the end token,
// accepted) from the states in `stack`, which the simulation consumes.
bool simulate_accepts(const ParseTable& table, std::uint32_t accepting_state, std::vector<std::uint32_t>& stack,
                      std::uint32_t terminal, bool is_end);
bool simulate_accepts(const ParseTable& table, std::uint32_t accepting_state, SimulatedStack& stack,
                      std::uint32_t terminal, bool is_end);

// Names of the terminals with an action in `row` that the current stack really
// accepts, sorted bytewise. Callers pass the top state as `row`.
std::vector<std::string> accepting_terminals(const ParserState& state, std::uint32_t row);

// Moves the arenas and the root into the result; a Splice root (an inlined
// start rule) becomes a Tree named by `start_display_id`.
TreeArena finish_parse(ParserState& state, TreeValue root, bool no_transformer);

}  // namespace quenvik
