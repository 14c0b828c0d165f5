// Grammar loading: the meta-grammar's one-time build (table and lexer from the
// static tables), and loading generated grammars of 1,000, 10,000 and 100,000
// rules into a GrammarBuilder (meta parse, walk, definitions, terminal
// inlining). Loading should be linear in the text: compare the time per byte
// across the sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/compiler/grammar_builder.h"
#include "engine/compiler/meta_grammar.h"

namespace {

using namespace quenvik;

// Rules of a few shapes (alternatives, groups, optionals, repeats, aliases,
// priorities, template uses), one terminal per ten rules, some chained to
// the previous terminal so that inlining has work.
std::string generate(int rules) {
  std::string g = "start: r0\npair{a, b}: a \",\" b\n%ignore WS\nWS: /[ \\t\\n]+/\n";
  for (int i = 0; i < rules; ++i) {
    const std::string n = std::to_string(i);
    const std::string next = "r" + std::to_string(i + 1 < rules ? i + 1 : 0);
    switch (i % 4) {
      case 0:
        g += "r" + n + ": " + next + " \"kw" + n + "\" T" + std::to_string(i / 10) + "? | (x | y)* -> alias" + n + "\n";
        break;
      case 1:
        g += "?r" + n + ".2: [" + next + " \",\"] NAME+ | pair{" + next + ", NAME}\n";
        break;
      case 2:
        g += "!r" + n + ": " + next + " ~ 2..3 | /[a-z]+/i " + next + "\n    | \"(\" " + next + " \")\"\n";
        break;
      default:
        g += "r" + n + ": " + next + " // a comment\n";
        break;
    }
    if (i % 10 == 0) {
      const std::string t = std::to_string(i / 10);
      if (i % 20 == 0 || i == 0) {
        g += "T" + t + ": \"t" + t + "\" | /[0-9]+/\n";
      } else {
        g += "T" + t + ".1: T" + std::to_string(i / 10 - 1) + " \"." + t + "\"\n";
      }
    }
  }
  g += "x: \"x\"\ny: \"y\"\nNAME: /[a-z_]+/\n";
  return g;
}

void BM_MetaGrammarBuild(benchmark::State& state) {
  for (auto _ : state) {
    MetaParser meta = bootstrap_meta_grammar();
    benchmark::DoNotOptimize(meta.table.get());
  }
}
BENCHMARK(BM_MetaGrammarBuild)->Unit(benchmark::kMillisecond);

void BM_LoadGrammar(benchmark::State& state) {
  const std::string text = generate(static_cast<int>(state.range(0)));
  ensure_meta_parser();
  for (auto _ : state) {
    GrammarBuilder builder;
    auto loaded = builder.load_grammar(text, "<string>", nullptr);
    if (!loaded) {
      state.SkipWithError(loaded.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(builder.table.order.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadGrammar)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
