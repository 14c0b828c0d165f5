// The storage an Earley parser keeps from parse to parse: a parse in kept
// storage gives what a parse in storage of its own gives, whatever ran in it
// before; a repeated parse grows nothing; a much bigger parse's storage is
// given back after the next few parses, and at once past the bound; a parse
// that a pause ends gives its storage back and leaves the next parse right,
// and a parse begun inside another at the same parser works in storage of
// its own.
#include <gtest/gtest.h>

#include "engine/earley/scratch.h"
#include "tests/engine/fixtures/earley_test_grammar.h"
#include "tests/engine/fixtures/terminal_defs.h"
#include "tests/engine/support/pauses.h"

namespace {

using namespace earley_test;
using terminal_test::lit;
using terminal_test::re;

const std::vector<TerminalDef> kTerminals = {lit("PLUS", "+"), re("NUM", "[0-9]+"), re("WS", " +")};

// The ambiguous sum; a priority on one rule makes the parse score its forest.
std::shared_ptr<const ParseTable> sum_table() {
  return shaped_table({"?e: e PLUS e", "?e.1: NUM"}, names_of(kTerminals));
}

std::string sum(int terms) {
  std::string text = "0";
  for (int i = 1; i < terms; ++i) text += "+" + std::to_string(i);
  return text;
}

// A run from `e`, in `pool`'s storage when given.
RunOptions sum_run(EarleyScratchPool* pool) {
  RunOptions run;
  run.ignore = {"WS"};
  run.start = "e";
  run.scratch = pool;
  return run;
}

// What the record that parses on this thread holds between parses.
std::size_t held(EarleyScratchPool& pool) { return pool.get()->held_bytes(); }

TEST(EarleyScratch, ParsesInKeptStorageGiveWhatParsesInTheirOwnGive) {
  const auto table = sum_table();
  // Bigger and smaller texts after each other, errors between them.
  const std::vector<std::string> texts = {sum(8), sum(2), "1+", sum(8), "1 2", "1 +x", sum(5), sum(8)};
  for (Lexing lexing : {Lexing::Basic, Lexing::Dynamic}) {
    for (bool explicit_ambiguity : {false, true}) {
      const auto pool = new_earley_scratch_pool();
      RunOptions own = sum_run(nullptr);
      own.lexing = lexing;
      own.explicit_ambiguity = explicit_ambiguity;
      RunOptions kept = own;
      kept.scratch = pool.get();
      ASSERT_EQ(outcome(parse_text(table, kTerminals, "1+2+3", own), *table),
                explicit_ambiguity ? "_ambig(e(e(1 + 2) + 3) e(1 + e(2 + 3)))" : "e(e(1 + 2) + 3)");
      for (const std::string& text : texts)
        EXPECT_EQ(outcome(parse_text(table, kTerminals, text, kept), *table),
                  outcome(parse_text(table, kTerminals, text, own), *table))
            << text << (lexing == Lexing::Basic ? " basic" : " dynamic") << (explicit_ambiguity ? " explicit" : "");
    }
  }
}

TEST(EarleyScratch, ARepeatedParseGrowsNothingAndABiggerParsesStorageIsGivenBack) {
  const auto table = sum_table();
  const auto pool = new_earley_scratch_pool();
  const RunOptions run = sum_run(pool.get());
  const auto parse = [&](int terms) { ASSERT_TRUE(parse_text(table, kTerminals, sum(terms), run)); };

  // The first repeat settles where the storage's lists go; after it a
  // repeat grows nothing.
  parse(10);
  const std::size_t fresh = held(*pool);
  parse(10);
  const std::size_t small = held(*pool);
  EXPECT_GT(small, 0u);
  parse(10);
  EXPECT_EQ(held(*pool), small);

  parse(120);
  parse(120);
  const std::size_t big = held(*pool);
  EXPECT_GT(big, 20 * small);
  parse(120);
  EXPECT_EQ(held(*pool), big);
  // Kept while the big parse is among the recent ones, given back after.
  for (std::size_t k = 1; k < kScratchRecentRuns; ++k) {
    parse(10);
    EXPECT_EQ(held(*pool), big) << k;
  }
  parse(10);
  EXPECT_EQ(held(*pool), 0u);
  parse(10);
  EXPECT_EQ(held(*pool), fresh);

  // Past the bound, given back at once.
  parse(260);
  EXPECT_EQ(held(*pool), 0u);
}

TEST(EarleyScratch, APauseThatEndsAParseAndAParseInsideAnotherLeaveTheNextRight) {
  const auto table = sum_table();
  const auto pool = new_earley_scratch_pool();
  const RunOptions run = sum_run(pool.get());
  const std::string text = sum(60);
  const std::string want = outcome(parse_text(table, kTerminals, text, run), *table);
  ASSERT_GT(held(*pool), 0u);

  // Ended by a pause at each of its first pause points in turn: the storage,
  // which the run may have left half updated, goes back.
  for (int after = 1; after <= 3; ++after) {
    quenvik::testing::StoppingPause stop(after);
    {
      RunPauseScope scope(&stop);
      EXPECT_THROW((void)parse_text(table, kTerminals, text, run), quenvik::testing::Stop) << after;
    }
    EXPECT_EQ(held(*pool), 0u) << after;
    EXPECT_EQ(outcome(parse_text(table, kTerminals, text, run), *table), want) << after;
  }

  // A parse at the same parser from a pause point of another (a signal
  // handler's): each its own storage, each its own tree.
  struct Nested final : RunPause {
    std::function<void()> body;
    void pause() override {
      if (body) std::exchange(body, nullptr)();
    }
  } nested;
  std::string inner;
  nested.body = [&] { inner = outcome(parse_text(table, kTerminals, sum(40), run), *table); };
  RunPauseScope scope(&nested);
  EXPECT_EQ(outcome(parse_text(table, kTerminals, text, run), *table), want);
  EXPECT_EQ(inner, outcome(parse_text(table, kTerminals, sum(40), run), *table));
  EXPECT_EQ(pool->stacked(), 1u);
}

}  // namespace
