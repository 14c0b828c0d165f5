// The whole-text LALR parse of a generated 10 MB JSON document with a JSON
// grammar written as rules (expand-single-child values, inlined item lists,
// filtered punctuation), tokens from the basic lexer, the tree built in the
// arena; with and without positions. Read bytes per second (MB/s) and the
// counters: peak_heap_per_byte (the most heap memory the parse held at once,
// per input byte, counted by replacing operator new and delete) and
// arena_per_byte (the finished arena's reserved bytes per input byte).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/lalr/build.h"
#include "engine/lalr/run.h"
#include "engine/lexer.h"

#include "bench_json.h"

using namespace quenvik;
using namespace qvbench;

// Heap accounting: bytes live now and the most seen since the last reset.
namespace heap {
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
void note_alloc(void* p) {
  const std::size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
}  // namespace heap

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  heap::note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  heap::live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr std::size_t kTextSize = 10 * 1024 * 1024;

struct JsonParser {
  std::shared_ptr<const ParseTable> table;
  std::shared_ptr<const BasicLexer> lexer;
  std::string text;
};

const JsonParser& json_parser() {
  static const JsonParser parser = [] {
    std::vector<TerminalDef> terminals = json_terminals();
    RuleTable rules = rule_table(terminals, {}, json_rule_lines());

    LexerConf conf;
    conf.terminals = std::move(terminals);
    conf.ignore = {"WS"};
    auto lexer = build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Full{false}});
    if (!lexer) throw std::runtime_error(lexer.error().message());
    return JsonParser{std::make_shared<const ParseTable>(std::move(rules.table)), *lexer, json_text(kTextSize)};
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
  json_parser();
  heap::peak = heap::live.load();
  const std::size_t before = heap::live.load();
  std::size_t arena = 0;
  bool first = true;
  std::size_t growth = 0;
  for (auto _ : state) {
    auto result = run_lalr_parse(config, nullptr);
    if (!result) {
      state.SkipWithError("parse failed");
      return;
    }
    if (first) {
      growth = heap::peak.load() - before;
      arena = arena_bytes(*result);
      first = false;
    }
    benchmark::DoNotOptimize(result->root);
    // Freeing the tree is the caller's business, not the parse's.
    state.PauseTiming();
    result = std::unexpected(ParseError::callback(""));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.text.size()));
  state.counters["peak_heap_per_byte"] = static_cast<double>(growth) / static_cast<double>(p.text.size());
  state.counters["arena_per_byte"] = static_cast<double>(arena) / static_cast<double>(p.text.size());
}

}  // namespace

BENCHMARK(BM_LalrParseJson)->Arg(0)->Arg(1)->ArgName("positions")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
