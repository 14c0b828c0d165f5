// Peak heap of the regex front end per byte of pattern, for a literal
// pattern, a class-heavy one (bracket classes, shorthands and repetitions) and
// a case-insensitive literal, at 1 MiB (within the syntax tree budget) and
// 10 MiB (past it), through each stage a pattern meets: the Python pattern
// translation, the dialect parser, the lowering to the plain tree, and the
// automaton build that refuses the pattern as too large. The figure to read is
// the counter "peak_bytes_per_pattern_byte"; the label says how the stage
// ended. Time is beside the point.
//
// Every allocation of this process goes through the counting operator new
// below, which measures blocks by their usable size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/pattern/py_regex.h"
#include "engine/regex/fast_build.h"
#include "engine/regex/syntax.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace quenvik;

constexpr std::size_t kMiB = 1024 * 1024;

std::string repeat_to_size(std::string_view unit, std::size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

enum class Shape { Literal, Classes, CaseInsensitive };

std::string pattern(Shape shape, std::size_t size) {
  switch (shape) {
    case Shape::Literal:
      return repeat_to_size("the quick brown fox jumps over the lazy dog; ", size);
    case Shape::Classes:
      return repeat_to_size(R"([A-Za-z_][A-Za-z0-9_]*\d+[^"\n]\w?[.,;:]\s*)", size);
    case Shape::CaseInsensitive:
      return "(?i)" + repeat_to_size("the quick brown fox jumps over the lazy dog; ", size);
  }
  return "";
}

// Each stage gives how it ended: "ok" or its error's text.
std::string translate(const std::string& p) {
  benchmark::DoNotOptimize(translate_py_regex(p, PyRegexFlags{}));
  return "ok";
}

std::string parse(const std::string& p) {
  auto r = regex::parse_pattern(p, regex::SyntaxSettings{});
  return r ? "ok" : r.error().message;
}

std::string lower(const std::string& p) {
  auto r = regex::parse_hir(p, regex::SyntaxSettings{});
  return r ? "ok" : r.error().message;
}

std::string automaton(const std::string& p) {
  std::vector<std::string> one{p};
  auto r = regex::build_fast_automaton(one, regex::SyntaxSettings{}, regex::AutomatonKind::Lazy);
  return r ? "ok" : r.error();
}

template <typename Stage>
void measure(benchmark::State& state, Shape shape, Stage stage) {
  const std::string p = pattern(shape, static_cast<std::size_t>(state.range(0)) * kMiB);
  for (auto _ : state) {
    std::size_t base = g_live.load();
    g_peak.store(base);
    std::string outcome = stage(p);
    state.counters["peak_bytes_per_pattern_byte"] =
        static_cast<double>(g_peak.load() - base) / static_cast<double>(p.size());
    state.SetLabel(outcome.substr(0, 48));
  }
}

void BM_Literal_Translate(benchmark::State& s) { measure(s, Shape::Literal, translate); }
void BM_Literal_Parse(benchmark::State& s) { measure(s, Shape::Literal, parse); }
void BM_Literal_Hir(benchmark::State& s) { measure(s, Shape::Literal, lower); }
void BM_Literal_Automaton(benchmark::State& s) { measure(s, Shape::Literal, automaton); }
void BM_Classes_Translate(benchmark::State& s) { measure(s, Shape::Classes, translate); }
void BM_Classes_Parse(benchmark::State& s) { measure(s, Shape::Classes, parse); }
void BM_Classes_Hir(benchmark::State& s) { measure(s, Shape::Classes, lower); }
void BM_Classes_Automaton(benchmark::State& s) { measure(s, Shape::Classes, automaton); }
void BM_CaseInsensitive_Parse(benchmark::State& s) { measure(s, Shape::CaseInsensitive, parse); }
void BM_CaseInsensitive_Hir(benchmark::State& s) { measure(s, Shape::CaseInsensitive, lower); }
void BM_CaseInsensitive_Automaton(benchmark::State& s) { measure(s, Shape::CaseInsensitive, automaton); }

#define QV_MEMORY_BENCHMARK(fn) BENCHMARK(fn)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)
QV_MEMORY_BENCHMARK(BM_Literal_Translate);
QV_MEMORY_BENCHMARK(BM_Literal_Parse);
QV_MEMORY_BENCHMARK(BM_Literal_Hir);
QV_MEMORY_BENCHMARK(BM_Literal_Automaton);
QV_MEMORY_BENCHMARK(BM_Classes_Translate);
QV_MEMORY_BENCHMARK(BM_Classes_Parse);
QV_MEMORY_BENCHMARK(BM_Classes_Hir);
QV_MEMORY_BENCHMARK(BM_Classes_Automaton);
QV_MEMORY_BENCHMARK(BM_CaseInsensitive_Parse);
QV_MEMORY_BENCHMARK(BM_CaseInsensitive_Hir);
QV_MEMORY_BENCHMARK(BM_CaseInsensitive_Automaton);

}  // namespace

BENCHMARK_MAIN();
