// Saved grammars against compiling: a grammar instance built from its saved
// JSON (the text read and checked, the tables rebuilt, the lexers built)
// and from its grammar text (compiled, lexers built), for the generated
// grammar and the built-in Python grammar; the steps of a load on their own
// (reading the JSON, rebuilding the compiled grammar, the check of the
// rebuilt table, which the rebuild includes); the search of the runs of
// reductions that input reaches, alone, which only a table whose grammar
// derives a rule from itself needs (the check's quick test spares the
// others); and the save. Goal:
// the Python grammar's instance from saved JSON in under 10 ms.
//
// The same grammars beside a second start whose rules derive each other,
// where a priority settles their collision (a loop that no input reaches),
// and an expression grammar of 300 precedence levels with and without it:
// goal, a build and a load with such a rule within twice their time
// without it.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_grammars.h"
#include "engine/instance/json_loader.h"
#include "engine/instance/table_check.h"
#include "engine/instance/tolm.h"
#include "engine/lalr/reduction_loops.h"

namespace {

using namespace quenvik;

struct Subject {
  std::string grammar;
  std::vector<std::string> start;
};

// A second start whose rules derive each other; its accept comes before
// the loop could run.
constexpr std::string_view kUnreachedLoop = "\nqq_start: \"qqqq\" | qq_a\nqq_a.3: qq_a | qq_start\n";

Subject beside_a_loop(Subject s) {
  s.grammar += kUnreachedLoop;
  s.start.push_back("qq_start");
  return s;
}

std::optional<Subject> generated() { return Subject{qvbench::generated_grammar(300), {"start"}}; }

std::optional<Subject> python() {
  auto text = qvbench::python_grammar_text();
  if (!text) return std::nullopt;
  return Subject{std::move(*text), {qvbench::kPythonStart}};
}

// e0 over e1 over ... over e299: a rule per level of precedence.
std::optional<Subject> levels() {
  std::string grammar = "start: e0\n";
  constexpr int kLevels = 300;
  for (int i = 0; i < kLevels; ++i)
    grammar += "e" + std::to_string(i) + ": e" + std::to_string(i) + " \"o" + std::to_string(i) + "\" e" +
               std::to_string(i + 1) + " | e" + std::to_string(i + 1) + "\n";
  grammar += "e" + std::to_string(kLevels) + ": \"a\"\n";
  return Subject{std::move(grammar), {"start"}};
}

std::optional<Subject> looping(std::optional<Subject> s) {
  if (!s) return std::nullopt;
  return beside_a_loop(std::move(*s));
}

InstanceOptions options_for(const Subject& s) {
  InstanceOptions o;
  o.start = s.start;
  return o;
}

// The instance of the subject's grammar text, or a skip.
std::optional<TolmInstance> compiled(benchmark::State& state, const std::optional<Subject>& s) {
  if (!s) {
    state.SkipWithError("the built-in grammars hold no python grammar yet");
    return std::nullopt;
  }
  auto instance = TolmInstance::from_grammar(s->grammar, options_for(*s));
  if (!instance) {
    state.SkipWithError(display_build_error(instance.error()).c_str());
    return std::nullopt;
  }
  return std::move(*instance);
}

std::optional<std::string> saved(benchmark::State& state, const std::optional<Subject>& s) {
  auto instance = compiled(state, s);
  if (!instance) return std::nullopt;
  auto text = instance->to_canonical_json();
  if (!text) {
    state.SkipWithError(text.error().c_str());
    return std::nullopt;
  }
  state.counters["json_bytes"] = static_cast<double>(text->size());
  state.counters["states"] = static_cast<double>(instance->tables->state_count);
  return std::move(*text);
}

void from_grammar(benchmark::State& state, const std::optional<Subject>& s) {
  if (!compiled(state, s)) return;
  for (auto _ : state) benchmark::DoNotOptimize(TolmInstance::from_grammar(s->grammar, options_for(*s)));
}

void from_json(benchmark::State& state, const std::optional<Subject>& s) {
  auto text = saved(state, s);
  if (!text) return;
  for (auto _ : state) {
    auto instance = TolmInstance::from_json(*text, options_for(*s));
    if (!instance) {
      state.SkipWithError(display_build_error(instance.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(instance);
  }
}

void read_json(benchmark::State& state, const std::optional<Subject>& s) {
  auto text = saved(state, s);
  if (!text) return;
  for (auto _ : state) benchmark::DoNotOptimize(parse_saved_document(*text));
}

void load_tables(benchmark::State& state, const std::optional<Subject>& s) {
  auto text = saved(state, s);
  if (!text) return;
  const auto document = parse_saved_document(*text);
  for (auto _ : state) benchmark::DoNotOptimize(load_saved_grammar(*document, true));
}

void check_table(benchmark::State& state, const std::optional<Subject>& s) {
  auto text = saved(state, s);
  if (!text) return;
  const auto grammar = load_saved_grammar(*parse_saved_document(*text), true);
  for (auto _ : state) benchmark::DoNotOptimize(check_table_reductions(grammar->parse_table));
}

void search_runs(benchmark::State& state, const std::optional<Subject>& s) {
  auto instance = compiled(state, s);
  if (!instance) return;
  for (auto _ : state) benchmark::DoNotOptimize(search_reduction_loops(*instance->tables));
}

void save(benchmark::State& state, const std::optional<Subject>& s) {
  auto instance = compiled(state, s);
  if (!instance) return;
  for (auto _ : state) benchmark::DoNotOptimize(instance->to_canonical_json());
}

void BM_GeneratedFromGrammar(benchmark::State& state) { from_grammar(state, generated()); }
void BM_GeneratedFromJson(benchmark::State& state) { from_json(state, generated()); }
void BM_GeneratedReadJson(benchmark::State& state) { read_json(state, generated()); }
void BM_GeneratedLoadTables(benchmark::State& state) { load_tables(state, generated()); }
void BM_GeneratedCheckTable(benchmark::State& state) { check_table(state, generated()); }
void BM_GeneratedSearchRuns(benchmark::State& state) { search_runs(state, generated()); }
void BM_GeneratedSave(benchmark::State& state) { save(state, generated()); }
void BM_PythonFromGrammar(benchmark::State& state) { from_grammar(state, python()); }
void BM_PythonFromJson(benchmark::State& state) { from_json(state, python()); }
void BM_PythonReadJson(benchmark::State& state) { read_json(state, python()); }
void BM_PythonLoadTables(benchmark::State& state) { load_tables(state, python()); }
void BM_PythonCheckTable(benchmark::State& state) { check_table(state, python()); }
void BM_PythonSearchRuns(benchmark::State& state) { search_runs(state, python()); }
void BM_PythonSave(benchmark::State& state) { save(state, python()); }
void BM_PythonLoopingFromGrammar(benchmark::State& state) { from_grammar(state, looping(python())); }
void BM_PythonLoopingFromJson(benchmark::State& state) { from_json(state, looping(python())); }
void BM_LevelsFromGrammar(benchmark::State& state) { from_grammar(state, levels()); }
void BM_LevelsFromJson(benchmark::State& state) { from_json(state, levels()); }
void BM_LevelsLoopingFromGrammar(benchmark::State& state) { from_grammar(state, looping(levels())); }
void BM_LevelsLoopingFromJson(benchmark::State& state) { from_json(state, looping(levels())); }

BENCHMARK(BM_GeneratedFromGrammar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedFromJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedReadJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedLoadTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedCheckTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedSearchRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonFromGrammar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonFromJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonReadJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonLoadTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonCheckTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonSearchRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonLoopingFromGrammar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonLoopingFromJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LevelsFromGrammar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LevelsFromJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LevelsLoopingFromGrammar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LevelsLoopingFromJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
