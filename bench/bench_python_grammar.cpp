// The built-in python grammar over this machine's CPython standard library
// (the .py files that compile() accepts, installed packages left out), beside
// Python's own ast.parse over the same texts, in one run.
//
// One iteration parses every file once with the LALR parser, the contextual
// lexer and the native Indenter, tree in the arena, positions on; only the
// parses are timed, not the freeing of their trees. Read MBps (input bytes
// per second, in millions) and the counters: ast_parse_MBps (one ast.parse
// pass, timed by bench/python_stdlib.py in the build's Python or the one the
// PYTHON environment variable names), ratio_to_ast_parse (our throughput over
// that one), arena_per_byte and arena_used_per_byte (the reserved and the
// used bytes of all the finished arenas per input byte; a parse reserves
// ahead by the text's length), and the tree values, stored tokens and node
// positions (metas) per input byte, with the shifted tokens that the arenas
// do not store because the tree leaves them out (filtered_tokens_per_byte).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/instance/tolm.h"
#include "engine/lex/postlex.h"

using namespace quenvik;

namespace {

struct Corpus {
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  double ast_parse_seconds = 0;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string python_executable() {
  if (const char* env = std::getenv("PYTHON")) return env;
  return QV_PYTHON;
}

const Corpus& corpus() {
  static const Corpus c = [] {
    const std::string command = python_executable() + " " + QV_SOURCE_DIR "/bench/python_stdlib.py";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (pclose(pipe) != 0) throw std::runtime_error(command + " failed");
    const nlohmann::json j = nlohmann::json::parse(out);
    Corpus result;
    result.texts = j.at("texts").get<std::vector<std::string>>();
    result.bytes = j.at("bytes").get<std::size_t>();
    result.ast_parse_seconds = j.at("ast_parse_seconds").get<double>();
    return result;
  }();
  return c;
}

const TolmInstance& python_instance() {
  static const TolmInstance instance = [] {
    auto indenter = std::make_shared<IndentConfig>();
    indenter->nl_type = "_NEWLINE";
    indenter->open_paren_types = {"LPAR", "LSQB", "LBRACE"};
    indenter->close_paren_types = {"RPAR", "RSQB", "RBRACE"};
    indenter->indent_type = "_INDENT";
    indenter->dedent_type = "_DEDENT";
    indenter->tab_len = 8;
    InstanceOptions options;
    options.start = {"file_input"};
    options.lexer = RequestedLexer::Contextual;
    options.postlex = std::move(indenter);
    options.propagate_positions = true;
    auto built =
        TolmInstance::from_grammar(read_file(QV_SOURCE_DIR "/engine/grammars/python.tolm"), std::move(options));
    if (!built) throw std::runtime_error("python grammar: " + display_build_error(built.error()));
    return std::move(*built);
  }();
  return instance;
}

// The bytes of an arena's three vectors, by their reserved or their used
// lengths, plus the token texts held outside the tokens.
std::size_t arena_bytes(const TreeArena& a, bool reserved) {
  const auto length = [reserved](const auto& v) { return reserved ? v.capacity() : v.size(); };
  std::size_t n =
      length(a.nodes) * sizeof(TreeValue) + length(a.tokens) * sizeof(LexedToken) + length(a.metas) * sizeof(NodeMeta);
  for (const LexedToken& t : a.tokens)
    if (!t.text.is_inline()) n += t.text.size();
  return n;
}

void BM_PythonGrammarStdlib(benchmark::State& state) {
  const Corpus& c = corpus();
  const TolmInstance& instance = python_instance();
  std::size_t arena = 0, used = 0, nodes = 0, tokens = 0, metas = 0, filtered = 0;
  double seconds = 0;
  bool first = true;
  for (auto _ : state) {
    double iteration = 0;
    for (const std::string& text : c.texts) {
      const auto start = std::chrono::steady_clock::now();
      auto parsed = instance.parse(text, "file_input", nullptr);
      iteration += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!parsed) {
        state.SkipWithError(("parse failed: " + std::string(parse_error_kind_name(parsed.error().kind()))).c_str());
        return;
      }
      if (first) {
        const TreeArena& r = *parsed->result;
        arena += arena_bytes(r, true);
        used += arena_bytes(r, false);
        nodes += r.nodes.size();
        tokens += r.tokens.size();
        metas += r.metas.size();
        filtered += r.filtered_token_count;
      }
    }
    first = false;
    seconds += iteration;
    state.SetIterationTime(iteration);
  }
  const double bytes = static_cast<double>(c.bytes);
  const double ours = bytes * static_cast<double>(state.iterations()) / seconds;
  const double theirs = bytes / c.ast_parse_seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  state.counters["files"] = static_cast<double>(c.texts.size());
  state.counters["MBps"] = ours / 1e6;
  state.counters["ast_parse_MBps"] = theirs / 1e6;
  state.counters["ratio_to_ast_parse"] = ours / theirs;
  state.counters["arena_per_byte"] = static_cast<double>(arena) / bytes;
  state.counters["arena_used_per_byte"] = static_cast<double>(used) / bytes;
  state.counters["values_per_byte"] = static_cast<double>(nodes) / bytes;
  state.counters["tokens_per_byte"] = static_cast<double>(tokens) / bytes;
  state.counters["metas_per_byte"] = static_cast<double>(metas) / bytes;
  state.counters["filtered_tokens_per_byte"] = static_cast<double>(filtered) / bytes;
}

}  // namespace

BENCHMARK(BM_PythonGrammarStdlib)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

BENCHMARK_MAIN();
