// The whole-text LALR parse of a generated 10 MB JSON document with a JSON
// grammar written as rules (expand-single-child values, inlined item lists,
// filtered punctuation), tokens from the basic lexer, the tree built in the
// arena; with and without positions. Beside it, the whole road: the same
// grammar as tolm text, compiled and parsed through a grammar instance, whose
// result keeps only the tokens its tree holds. Read bytes per second (MB/s) and the
// counters: peak_heap_per_byte (the most heap memory the parse held at once,
// per input byte, counted by replacing operator new and delete) and
// arena_per_byte (the finished arena's reserved bytes per input byte); for the
// road both are of the parse alone, not of the grammar's compilation.
//
// The heap counters come from one untimed parse before the timed ones: the
// counting costs atomic updates on every allocation, which is not part of a
// parse, so the timed parses run with it switched off. Each timed parse starts
// from nothing, as a single real parse does; freeing its tree is not timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/instance/tolm.h"
#include "engine/lalr/build.h"
#include "engine/lalr/run.h"
#include "engine/lex/lexer.h"

#include "bench_heap.h"
#include "bench_parse_timing.h"
#include "tests/engine/fixtures/json_grammar.h"

using namespace quenvik;
using namespace qvbench;
using namespace qvfixture;

namespace {

constexpr std::size_t kTextSize = 10 * 1024 * 1024;

struct JsonParser {
  std::shared_ptr<const ParseTable> table;
  std::shared_ptr<const BasicLexer> lexer;
  std::string text;
};

const JsonParser& json_parser() {
  static const JsonParser parser = [] {
    JsonGrammar json = json_grammar();
    return JsonParser{std::move(json.table), std::move(json.lexer), json_text(kTextSize)};
  }();
  return parser;
}

std::size_t arena_bytes(const TreeArena& a) {
  std::size_t n = a.nodes.capacity() * sizeof(TreeValue) + a.tokens.capacity() * sizeof(LexedToken) +
                  a.metas.capacity() * sizeof(NodeMeta);
  for (const LexedToken& t : a.tokens)
    if (!t.text.is_inline()) n += t.text.size();
  return n;
}

void BM_LalrParseJson(benchmark::State& state) {
  const JsonParser& p = json_parser();
  LalrRunConfig config;
  config.source.value = TokenSource::Basic{p.lexer};
  config.tables = p.table;
  config.text = p.text;
  config.start = "value";
  config.propagate_positions = state.range(0) != 0;
  std::size_t growth = 0;
  std::size_t arena = 0;
  {
    heap::start();
    auto result = run_lalr_parse(config, nullptr);
    growth = static_cast<std::size_t>(heap::peak.load());
    heap::counting = false;
    if (!result) {
      state.SkipWithError("parse failed");
      return;
    }
    arena = arena_bytes(*result);
  }
  if (!time_lalr_parses(state, config)) return;
  state.counters["peak_heap_per_byte"] = static_cast<double>(growth) / static_cast<double>(p.text.size());
  state.counters["arena_per_byte"] = static_cast<double>(arena) / static_cast<double>(p.text.size());
}

// The whole road: the same JSON grammar as tolm text, compiled into an
// instance (with the basic lexer, as above, or the default contextual one)
// and the text parsed through the instance's dispatch, both timed on every
// iteration. The first road's tree is checked against the rule-built parse
// (same node count, same number of shifted tokens), so that both time the
// same work.
void BM_GrammarRoadJson(benchmark::State& state) {
  const JsonParser& p = json_parser();
  const RequestedLexer lexer = state.range(0) == 0 ? RequestedLexer::Basic : RequestedLexer::Contextual;
  auto road = [&]() -> std::expected<InstanceParse, std::string> {
    InstanceOptions options;
    options.start = {"value"};
    options.lexer = lexer;
    auto instance = TolmInstance::from_grammar(json_grammar_text(), std::move(options));
    if (!instance) return std::unexpected(display_build_error(instance.error()));
    auto parsed = instance->parse(p.text, std::nullopt, nullptr);
    if (!parsed) return std::unexpected(std::string("parse failed"));
    return std::move(*parsed);
  };
  std::size_t growth = 0;
  std::size_t arena = 0;
  {
    InstanceOptions options;
    options.start = {"value"};
    options.lexer = lexer;
    auto instance = TolmInstance::from_grammar(json_grammar_text(), std::move(options));
    if (!instance) {
      state.SkipWithError(display_build_error(instance.error()).c_str());
      return;
    }
    heap::start();
    auto first = instance->parse(p.text, std::nullopt, nullptr);
    growth = static_cast<std::size_t>(heap::peak.load());
    heap::counting = false;
    if (!first) {
      state.SkipWithError("parse failed");
      return;
    }
    arena = arena_bytes(*first->result);
    LalrRunConfig config;
    config.source.value = TokenSource::Basic{p.lexer};
    config.tables = p.table;
    config.text = p.text;
    config.start = "value";
    auto rules = run_lalr_parse(config, nullptr);
    if (!rules || rules->nodes.size() != first->result->nodes.size() ||
        rules->tokens.size() != first->result->tokens.size() + first->result->filtered_token_count) {
      state.SkipWithError("the road's tree differs from the rule-built one");
      return;
    }
  }
  for (auto _ : state) {
    auto parsed = road();
    if (!parsed) {
      state.SkipWithError(parsed.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(parsed->result->root);
    state.PauseTiming();
    parsed = std::unexpected(std::string());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.text.size()));
  state.counters["peak_heap_per_byte"] = static_cast<double>(growth) / static_cast<double>(p.text.size());
  state.counters["arena_per_byte"] = static_cast<double>(arena) / static_cast<double>(p.text.size());
}

}  // namespace

BENCHMARK(BM_LalrParseJson)->Arg(0)->Arg(1)->ArgName("positions")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrammarRoadJson)->Arg(0)->Arg(1)->ArgName("contextual")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
