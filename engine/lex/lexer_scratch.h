// The mutable state of one lexer run: the scanner's lazy-DFA search caches,
// the line counter and the terminal of the last match, in one record
// (`LexerScratch`). Records live in a `ScratchPool` owned by a lexer, so a
// lexer that runs again and again on one thread builds its DFA states once;
// a `LexerRun` holds one record exclusively for one pass over one text and
// gives it back when dropped. Only the counter and the run's switches are
// reset between runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/lex/lexed_token.h"
#include "engine/regex/lazy_dfa.h"
#include "engine/regex/pool.h"
#include "engine/threads/run_pause.h"

namespace quenvik {

struct LexerScratch {
  // Search caches by lazy-DFA identity; `last_cache` is the entry used last.
  std::vector<regex::DfaCacheEntry> dfa_caches;
  std::uint64_t last_cache = 0;
  LineCounter counter;
  // Terminal of the most recent match of the basic run, written before
  // %ignore handling and before a callback retypes the token.
  std::uint32_t last_match_terminal = 0;
  // The byte position from which the next token begins with a pause point
  // (run_pause.h).
  std::uint64_t pause_at = 0;
  // A lexer callback that fails puts the counter back at the start of its
  // token, so that the next step lexes the token again and calls the callback
  // again: for an interactive parse, whose caller goes on after the
  // callback's exception. Off, the counter stays past the token: a custom
  // lexer that catches the exception goes on after it (a retry there would
  // call a callback that always raises for ever).
  bool retry_failed_callbacks = false;
  // Set while the pause point runs: left set when a pause ended the step,
  // which it does before the step moved anything. The run's owner clears it.
  bool stopped_at_pause = false;
};

// The pause point of a lexer step that begins at `byte_pos`: out of line, as
// steps reach it once every kPauseBytes bytes.
[[gnu::cold, gnu::noinline]] void lexer_pause_point(LexerScratch& scratch, std::uint64_t byte_pos);

using ScratchPool = regex::Pool<LexerScratch>;

// A record with no caches, the counter at its start values.
std::unique_ptr<LexerScratch> new_lexer_scratch();
std::unique_ptr<ScratchPool> new_scratch_pool();

// One lexing pass over one text: an exclusive hold on a scratch record.
class LexerRun {
 public:
  explicit LexerRun(ScratchPool::Guard guard) : guard_(std::move(guard)) {}
  LexerRun(LexerRun&& other) noexcept : guard_(std::move(other.guard_)), held_(other.held_) { other.held_ = false; }
  LexerRun& operator=(LexerRun&&) = delete;
  LexerRun(const LexerRun&) = delete;
  LexerRun& operator=(const LexerRun&) = delete;

  // A moved-from run holds no record; using it is a broken invariant.
  LexerScratch& scratch() const {
    if (!held_) throw InternalError("lexer run used after it was moved from");
    return *guard_;
  }
  LineCounter& counter() const { return scratch().counter; }

 private:
  ScratchPool::Guard guard_;
  bool held_ = true;
};

// Takes a record from `pool`, resets its counter to the start of `text` and
// records whether the text is pure ASCII. The search caches stay warm.
LexerRun begin_lexer_run(ScratchPool& pool, std::string_view text);

}  // namespace quenvik
