// Lexer runs over a scratch pool: a record is reset per run but keeps its
// search caches, goes back to the pool when the run ends, and a second
// concurrent run gets a record of its own.
#include <gtest/gtest.h>

#include <thread>

#include "engine/lex/lexer_scratch.h"

namespace quenvik {
namespace {

TEST(LexerRun, RecordIsResetPerRunButKeepsItsCaches) {
  auto pool = new_scratch_pool();
  LexerScratch* first = nullptr;
  {
    LexerRun run = begin_lexer_run(*pool, "ab\ncd");
    EXPECT_TRUE(run.counter().ascii_only);
    advance_line_counter(run.counter(), "ab\nc", true);
    run.scratch().last_match_terminal = 5;
    run.scratch().dfa_caches.push_back(regex::DfaCacheEntry{42, nullptr});
    first = &run.scratch();
    LexerRun moved = std::move(run);
    EXPECT_EQ(moved.counter().line, 2u);
    EXPECT_THROW(run.scratch(), InternalError);
  }
  // The same thread gets the same record back: the counter starts again at
  // line 1, column 1, the caches are still there.
  LexerRun again = begin_lexer_run(*pool, "\xC3\xA9");
  EXPECT_EQ(&again.scratch(), first);
  EXPECT_EQ(again.counter(), LineCounter{});  // not ASCII: all start values
  ASSERT_EQ(again.scratch().dfa_caches.size(), 1u);
  EXPECT_EQ(again.scratch().dfa_caches[0].dfa_id, 42u);

  // While this run holds the record, another run gets a fresh one.
  LexerScratch* other = nullptr;
  std::thread([&] {
    LexerRun concurrent = begin_lexer_run(*pool, "");
    EXPECT_TRUE(concurrent.counter().ascii_only);
    EXPECT_TRUE(concurrent.scratch().dfa_caches.empty());
    other = &concurrent.scratch();
  }).join();
  EXPECT_NE(other, first);
  EXPECT_EQ(pool->stacked(), 1u);  // the other thread's record went onto a stack
}

TEST(LexerRun, NewRecordStartValues) {
  auto scratch = new_lexer_scratch();
  EXPECT_TRUE(scratch->dfa_caches.empty());
  EXPECT_EQ(scratch->last_cache, 0u);
  EXPECT_EQ(scratch->last_match_terminal, 0u);
  const LineCounter& c = scratch->counter;
  EXPECT_EQ(c.byte_pos, 0u);
  EXPECT_EQ(c.char_pos, 0u);
  EXPECT_EQ(c.line, 1u);
  EXPECT_EQ(c.column, 1u);
  EXPECT_EQ(c.line_start_pos, 0u);
  EXPECT_EQ(c.newline_char, static_cast<std::uint32_t>('\n'));
  EXPECT_FALSE(c.ascii_only);
}

}  // namespace
}  // namespace quenvik
