// The whole-text LALR parse of a generated 10 MB JSON document with a JSON
// grammar written as rules (expand-single-child values, inlined item lists,
// filtered punctuation), tokens from the basic lexer, the tree built in the
// arena; with and without positions. Read bytes per second (MB/s) and the
// counters: peak_heap_per_byte (the most heap memory the parse held at once,
// per input byte, counted by replacing operator new and delete) and
// arena_per_byte (the finished arena's reserved bytes per input byte).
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

#include "engine/lalr/build.h"
#include "engine/lalr/run.h"
#include "engine/lex/lexer.h"

#include "bench_heap.h"
#include "bench_json.h"
#include "bench_parse_timing.h"

using namespace quenvik;
using namespace qvbench;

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

}  // namespace

BENCHMARK(BM_LalrParseJson)->Arg(0)->Arg(1)->ArgName("positions")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
