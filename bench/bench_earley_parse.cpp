// Whole Earley parses against the LALR parse: the same generated 1 MB JSON
// document and JSON grammar (expand-single-child values, inlined item lists,
// filtered punctuation), parsed to a tree by Earley over the basic lexer's
// tokens, by Earley with dynamic (scannerless) lexing, and by LALR over the
// basic lexer. Read bytes per second (MB/s) and the counter
// peak_heap_per_byte (the most heap memory one parse held at once, per input
// byte, from one untimed parse with the heap counted). Each runs at 256 KiB
// and at 1 MiB: for this unambiguous grammar the bytes per input byte should
// stay the same, memory linear in the input.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/earley/driver.h"
#include "engine/lalr/run.h"

#include "bench_heap.h"
#include "tests/engine/fixtures/json_grammar.h"

using namespace quenvik;
using namespace qvfixture;

namespace {

constexpr std::int64_t kSmallText = 256 * 1024;
constexpr std::int64_t kTextSize = 1024 * 1024;

struct JsonSetup {
  std::shared_ptr<const ParseTable> table;
  std::shared_ptr<const BasicLexer> lexer;
  std::shared_ptr<const DynamicMatchers> matchers;
  std::vector<std::string> ignore = {"WS"};
  std::string text;
};

JsonSetup make_setup(std::size_t text_size) {
  JsonGrammar json = json_grammar();
  LexerConf conf;
  conf.terminals = json_terminals();
  conf.ignore = {"WS"};
  auto matchers = build_dynamic_matchers(conf);
  if (!matchers) throw std::runtime_error(matchers.error());
  return JsonSetup{std::move(json.table),
                   std::move(json.lexer),
                   std::make_shared<const DynamicMatchers>(std::move(*matchers)),
                   {"WS"},
                   json_text(text_size)};
}

// The setup of the benchmark's text size (its argument).
const JsonSetup& json_setup(const benchmark::State& state) {
  static const JsonSetup small = make_setup(kSmallText);
  static const JsonSetup large = make_setup(kTextSize);
  return state.range(0) == kSmallText ? small : large;
}

// One parse with the heap counted, then the timed parses (freeing a result
// is not timed).
void time_parses(benchmark::State& state, const std::function<std::expected<TreeArena, ParseError>()>& parse,
                 std::size_t bytes) {
  {
    heap::start();
    auto result = parse();
    heap::counting = false;
    if (!result) {
      state.SkipWithError("parse failed");
      return;
    }
    state.counters["peak_heap_per_byte"] = static_cast<double>(heap::peak.load()) / static_cast<double>(bytes);
  }
  for (auto _ : state) {
    auto result = parse();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    result = std::unexpected(ParseError::callback(""));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

EarleyRunConfig earley_config(const JsonSetup& s) {
  EarleyRunConfig config;
  config.tables = s.table;
  config.text = s.text;
  config.start = "value";
  return config;
}

void BM_EarleyParseJsonBasicLexer(benchmark::State& state) {
  const JsonSetup& s = json_setup(state);
  EarleyRunConfig config = earley_config(s);
  config.source.value = EarleyScanSource::Basic{s.lexer};
  time_parses(state, [&] { return parse_earley(config, nullptr); }, s.text.size());
}

void BM_EarleyParseJsonDynamic(benchmark::State& state) {
  const JsonSetup& s = json_setup(state);
  EarleyRunConfig config = earley_config(s);
  config.source.value = EarleyScanSource::Dynamic{s.matchers, s.ignore, false};
  time_parses(state, [&] { return parse_earley(config, nullptr); }, s.text.size());
}

void BM_LalrParseJsonSameText(benchmark::State& state) {
  const JsonSetup& s = json_setup(state);
  LalrRunConfig config;
  config.source.value = TokenSource::Basic{s.lexer};
  config.tables = s.table;
  config.text = s.text;
  config.start = "value";
  time_parses(state, [&] { return run_lalr_parse(config, nullptr); }, s.text.size());
}

}  // namespace

BENCHMARK(BM_EarleyParseJsonBasicLexer)->Arg(kSmallText)->Arg(kTextSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EarleyParseJsonDynamic)->Arg(kSmallText)->Arg(kTextSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LalrParseJsonSameText)->Arg(kSmallText)->Arg(kTextSize)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
