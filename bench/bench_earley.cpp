// Earley recognition: a generated 1 MB JSON document lexed beforehand by the
// basic lexer (the recognizer alone is timed, over the token list), and a
// megabyte of "a" matched dynamically under an ambiguous grammar (start: x*,
// x: "a" | "a" "a") whose trees share a forest of a few nodes per character.
// Read bytes per second (MB/s) and the counter peak_heap_per_byte (the most
// heap memory one recognition held at once, per input byte, from one untimed
// run with the heap counted).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/earley/dynamic_scan.h"
#include "engine/earley/recognizer.h"
#include "engine/lex/lexer.h"

#include "bench_heap.h"
#include "tests/engine/fixtures/json_grammar.h"

using namespace quenvik;
using namespace qvfixture;

namespace {

constexpr std::size_t kTextSize = 1024 * 1024;

struct JsonTokens {
  std::shared_ptr<const ParseTable> table;
  std::vector<LexedToken> tokens;
  std::size_t bytes = 0;
};

const JsonTokens& json_tokens() {
  static const JsonTokens json = [] {
    const JsonGrammar grammar = json_grammar();
    const std::string text = json_text(kTextSize);
    JsonTokens out{grammar.table, {}, text.size()};
    const BasicLexer& lexer = *grammar.lexer;
    LexerRun run = begin_lexer_run(lexer.cache_pool(), text);
    for (;;) {
      LexResult r = next_token(lexer, text, run.scratch());
      if (!r) throw std::runtime_error("JSON text does not lex");
      if (r->is_end_of_input()) break;
      out.tokens.push_back(std::move(*r));
    }
    return out;
  }();
  return json;
}

// Runs `make_input` + recognize once with the heap counted, then timed.
template <typename MakeInput>
void time_recognitions(benchmark::State& state, const EarleyGrammar& grammar, const std::string& start,
                       std::size_t bytes, MakeInput make_input) {
  {
    auto input = make_input();
    heap::start();
    auto r = recognize(grammar, *input, start);
    heap::counting = false;
    if (!r || !r->root) {
      state.SkipWithError("recognition failed");
      return;
    }
    state.counters["peak_heap_per_byte"] = static_cast<double>(heap::peak.load()) / static_cast<double>(bytes);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto input = make_input();
    state.ResumeTiming();
    auto r = recognize(grammar, *input, start);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    r = std::unexpected(ParseError::callback(""));
    input.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EarleyRecognizeJson(benchmark::State& state) {
  const JsonTokens& json = json_tokens();
  const EarleyGrammar grammar = prepare_earley_grammar(json.table);
  time_recognitions(state, grammar, "value", json.bytes, [&] { return std::make_unique<PrelexedTokens>(json.tokens); });
}

void BM_EarleyRecognizeDynamicAmbiguous(benchmark::State& state) {
  std::vector<TerminalDef> terminals = {terminal("A", PatternKind::PatternStr, "a")};
  RuleTable rules = rule_table(terminals, {}, {"start: xs", "start:", "xs: x", "xs: xs x", "x: A", "x: A A"});
  auto table = std::make_shared<const ParseTable>(std::move(rules.table));
  const EarleyGrammar grammar = prepare_earley_grammar(table);
  auto matchers = std::make_shared<DynamicMatchers>();
  matchers->scanners.resize(table->id_to_token.size());
  matchers->priorities.assign(table->id_to_token.size(), 0);
  auto scanner = build_scanner({{"a", 0}}, 0, FastEngine::Lazy);
  if (!scanner) throw std::runtime_error("scanner build failed");
  matchers->scanners[0] = std::make_shared<const Scanner>(std::move(*scanner));
  const std::string text(kTextSize, 'a');
  std::shared_ptr<const DynamicMatchers> shared = matchers;
  time_recognitions(state, grammar, "start", text.size(), [&] {
    return std::make_unique<DynamicScanner>(text, shared, std::vector<std::uint32_t>{}, false);
  });
}

}  // namespace

BENCHMARK(BM_EarleyRecognizeJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EarleyRecognizeDynamicAmbiguous)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
