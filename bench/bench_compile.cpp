// Compiling grammar text: a generated grammar of a few hundred statement
// kinds (keywords, optional groups, repetitions, a template, composed
// terminals), with and without its LALR(1) table, and the built-in Python
// grammar with its table when its text is in the tree.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/compiler/compiled_grammar.h"

namespace {

using namespace quenvik;

std::string generated_grammar(int kinds) {
  std::string g = "start: item*\n?item:";
  for (int i = 0; i < kinds; ++i) g += (i ? " | stmt_" : " stmt_") + std::to_string(i);
  g += "\n";
  for (int i = 0; i < kinds; ++i) {
    const std::string n = std::to_string(i);
    const std::string next = std::to_string((i + 1) % kinds);
    g += "stmt_" + n + ": \"kw_" + n + "\" NAME [\"(\" args \")\"] \"{\" body_" + n + "* \"}\"\n";
    g += "body_" + n + ": NAME \"=\" expr \";\" -> assign_" + n + "\n";
    g += "       | \"ret_" + n + "\" expr? \";\"\n";
    g += "       | stmt_" + next + "\n";
  }
  g +=
      "args: sep{expr, \",\"}\n"
      "sep{x, d}: x (d x)*\n"
      "?expr: expr \"+\" term | expr \"-\" term | term\n"
      "?term: NAME | NUMBER | STRING | \"(\" expr \")\" | NAME \"[\" expr~1..3 \"]\"\n"
      "NAME: /[a-z_][a-z0-9_]*/\n"
      "NUMBER: DIGIT+ (\".\" DIGIT+)? | \"0x\" HEX+\n"
      "DIGIT: \"0\"..\"9\"\n"
      "HEX: DIGIT | \"a\"..\"f\" | \"A\"..\"F\"\n"
      "STRING: \"\\\"\" /[^\"]*/ \"\\\"\"\n"
      "%ignore /[ \\t\\n]+/\n";
  return g;
}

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
  compile_once(state, generated_grammar(static_cast<int>(state.range(0))), false);
}
BENCHMARK(BM_CompileGenerated)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_CompileGeneratedWithTable(benchmark::State& state) {
  compile_once(state, generated_grammar(static_cast<int>(state.range(0))), true);
}
BENCHMARK(BM_CompileGeneratedWithTable)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_CompilePythonWithTable(benchmark::State& state) {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "engine/grammars/python.tolm";
  std::ifstream in(path);
  if (!in) {
    state.SkipWithError("engine/grammars/python.tolm does not exist yet");
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  for (auto _ : state) {
    CompileOptions options;
    options.start = {"file_input"};
    auto compiled = compile_grammar(text.str(), std::move(options));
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
