// Compiling grammar text: a generated grammar of a few hundred statement
// kinds (keywords, optional groups, repetitions, a template, composed
// terminals), with and without its LALR(1) table, and the built-in Python
// grammar with its table when its text is in the tree.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_grammars.h"
#include "engine/compiler/compiled_grammar.h"

namespace {

using namespace quenvik;

void compile_once(benchmark::State& state, const std::string& text, bool lalr) {
  for (auto _ : state) {
    CompileOptions options;
    options.start = {"start"};
    options.lalr = lalr;
    auto compiled = compile_grammar(text, std::move(options));
    if (!compiled) {
      state.SkipWithError(compiled.error().c_str());
      return;
    }
    state.counters["rules"] = static_cast<double>(compiled->parse_table.rules.size());
    state.counters["terminals"] = static_cast<double>(compiled->lexer_conf.terminals.size());
    state.counters["states"] = static_cast<double>(compiled->parse_table.state_count);
    benchmark::DoNotOptimize(compiled);
  }
}

void BM_CompileGenerated(benchmark::State& state) {
  compile_once(state, qvbench::generated_grammar(static_cast<int>(state.range(0))), false);
}
BENCHMARK(BM_CompileGenerated)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_CompileGeneratedWithTable(benchmark::State& state) {
  compile_once(state, qvbench::generated_grammar(static_cast<int>(state.range(0))), true);
}
BENCHMARK(BM_CompileGeneratedWithTable)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_CompilePythonWithTable(benchmark::State& state) {
  const auto text = qvbench::python_grammar_text();
  if (!text) {
    state.SkipWithError("the built-in grammars hold no python grammar yet");
    return;
  }
  for (auto _ : state) {
    CompileOptions options;
    options.start = {qvbench::kPythonStart};
    auto compiled = compile_grammar(*text, std::move(options));
    if (!compiled) {
      state.SkipWithError(compiled.error().c_str());
      return;
    }
    state.counters["states"] = static_cast<double>(compiled->parse_table.state_count);
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_CompilePythonWithTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
