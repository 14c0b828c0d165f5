// Creating scratch records and pools, and opening a lexer run.
#include "engine/lex/lexer_scratch.h"

namespace quenvik {

std::unique_ptr<LexerScratch> new_lexer_scratch() { return std::make_unique<LexerScratch>(); }

std::unique_ptr<ScratchPool> new_scratch_pool() { return std::make_unique<ScratchPool>(&new_lexer_scratch); }

LexerRun begin_lexer_run(ScratchPool& pool, std::string_view text) {
  LexerRun run(pool.get());
  LineCounter& counter = run.counter();
  counter = LineCounter{};
  counter.ascii_only = text_is_ascii(text);
  LexerScratch& scratch = run.scratch();
  scratch.pause_at = kPauseBytes;
  scratch.retry_failed_callbacks = false;
  scratch.stopped_at_pause = false;
  return run;
}

void lexer_pause_point(LexerScratch& scratch, std::uint64_t byte_pos) {
  // Moved on first: a pause that throws leaves a run that pauses again a
  // whole step later, not at once.
  scratch.pause_at = byte_pos + kPauseBytes;
  scratch.stopped_at_pause = true;
  run_pause_point();
  scratch.stopped_at_pause = false;
}

}  // namespace quenvik
