// Building the LALR(1) table of a generated 1,000-rule grammar: statement
// blocks, each with its own keywords, a comma list and nested blocks, over a
// shared expression grammar. Reports the build time and the peak heap bytes
// live during one build (counted by replacing the global allocator).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "engine/lalr/build.h"

namespace {

// Bytes held now and their high-water mark. The mark is reset to the held amount before each
// build, so the difference between the two afterwards is that build's own peak.
std::atomic<std::size_t> g_live{0}, g_peak{0};

// Counts a block by its usable size, the same measure that operator delete subtracts, so the two
// sides balance. fetch_add returns the total before the addition, hence the size is added once
// more to get the new one.
void note_alloc(void* p) {
  if (!p) return;
  std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak with the stored value, so the loop ends as soon as another
  // thread has recorded a higher mark.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, but operator new must not, so an empty request takes one byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  // The size has to be read while the block is still allocated, thus before free.
  if (p) g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace quenvik;

struct Input {
  std::vector<RuleRecord> rules;
  std::vector<std::string> terminals, nonterms;
};

Input generate(int blocks) {
  Input in;
  // Gives the name's index, appending it on first sight. Ids follow the order in which rules first
  // define a name: start 0, stmts 1, expr 2, term 3, atom 4, stmt 5, stmt_0 6.
  auto nt = [&](const std::string& n) {
    for (std::size_t i = 0; i < in.nonterms.size(); ++i)
      if (in.nonterms[i] == n) return static_cast<std::uint32_t>(i);
    in.nonterms.push_back(n);
    return static_cast<std::uint32_t>(in.nonterms.size() - 1);
  };
  auto term = [&](const std::string& n) {
    for (const auto& t : in.terminals)
      if (t == n) return;
    in.terminals.push_back(n);
  };
  // The case of a symbol's first letter decides its kind. Terminals are registered where they are
  // used, but a nonterminal only as the origin of a rule, so each one used in an expansion needs a
  // rule of its own.
  auto rule = [&](const std::string& origin, const std::vector<std::string>& syms) {
    RuleDef d;
    d.origin = origin;
    for (const auto& s : syms) {
      bool is_term = std::isupper(static_cast<unsigned char>(s[0]));
      if (is_term) term(s);
      d.expansion.push_back(is_term ? Symbol::terminal(s) : Symbol::nonterminal(s));
    }
    std::uint32_t id = nt(origin);
    in.rules.push_back(*build_rule_record(std::move(d), id, id, false));
  };
  rule("start", {"stmts"});
  rule("stmts", {"stmts", "stmt"});
  rule("stmts", {"stmt"});
  rule("expr", {"expr", "PLUS", "term"});
  rule("expr", {"term"});
  rule("term", {"term", "STAR", "atom"});
  rule("term", {"atom"});
  rule("atom", {"NAME"});
  rule("atom", {"NUM"});
  rule("atom", {"LP", "expr", "RP"});
  // One block adds six rules, three nonterminals and two keywords; COMMA, LB and RB are shared by
  // the blocks. With 165 blocks that gives 501 nonterminals and 339 terminals before $END.
  for (int i = 0; i < blocks; ++i) {
    std::string k = std::to_string(i);
    rule("stmt", {"stmt_" + k});
    rule("stmt_" + k, {"KW" + k, "list_" + k, "END" + k});
    rule("list_" + k, {"list_" + k, "COMMA", "elem_" + k});
    rule("list_" + k, {"elem_" + k});
    rule("elem_" + k, {"expr"});
    rule("elem_" + k, {"LB", "stmts", "RB"});
  }
  in.terminals.push_back("$END");
  return in;
}

void BM_BuildLalrTable1000Rules(benchmark::State& state) {
  const Input in = generate(165);  // 10 + 165 x 6 = 1,000 rules
  std::size_t peak = 0, states = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The build consumes its arguments, so each iteration needs new copies. They are made with the
    // clock stopped and before base is read, which keeps them out of both the time and the peak.
    auto rules = in.rules;
    auto terminals = in.terminals;
    auto nonterms = in.nonterms;
    auto display = in.nonterms;
    std::size_t base = g_live.load();
    g_peak.store(base);
    state.ResumeTiming();
    auto table =
        build_lalr_table(std::move(rules), std::move(terminals), std::move(nonterms), std::move(display), {"start"});
    if (!table) {
      state.SkipWithError(table.error().c_str());
      return;
    }
    states = table->state_count;
    // g_peak starts at base and only rises during the build, so the subtraction cannot wrap.
    peak = std::max(peak, g_peak.load() - base);
    benchmark::DoNotOptimize(table);
  }
  state.counters["rules"] = static_cast<double>(in.rules.size());
  state.counters["states"] = static_cast<double>(states);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BuildLalrTable1000Rules)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
