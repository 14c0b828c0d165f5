// The timed loop of the whole-text parse benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <expected>

#include "engine/lalr/run.h"

namespace qvbench {

// Times whole-text parses of `config` and counts the text's bytes as
// processed. Freeing a result is the caller's business, not the parse's, so
// it is left out of the timing. False (the benchmark marked failed) when a
// parse fails.
inline bool time_lalr_parses(benchmark::State& state, const quenvik::LalrRunConfig& config) {
  for (auto _ : state) {
    auto result = quenvik::run_lalr_parse(config, nullptr);
    if (!result) {
      state.SkipWithError("parse failed");
      return false;
    }
    benchmark::DoNotOptimize(result->root);
    state.PauseTiming();
    result = std::unexpected(quenvik::ParseError::callback(""));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * config.text.size()));
  return true;
}

}  // namespace qvbench
