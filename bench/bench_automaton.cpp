// Anchored multi-pattern search over a realistic token set (JSON-like and
// Python-like terminals, 30 patterns in lexer priority order), lexing a
// ~100 KB text token by token under each automaton engine, beside PCRE2-JIT
// matching the same patterns as one ordered, anchored alternation. The
// figure to read is the time per token (items per second).
#include <benchmark/benchmark.h>

// Has to precede the pcre2.h include: the width makes the generic names such as pcre2_compile
// stand for the 8-bit functions, and PCRE2_SPTR for a pointer to bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/regex/dense_dfa.h"
#include "engine/regex/fast_build.h"
#include "engine/regex/lazy_dfa.h"
#include "engine/regex/pikevm.h"
#include "engine/regex/syntax.h"

using namespace quenvik::regex;

namespace {

// Written so that the same text means the same thing to both engines.
const std::vector<std::string> kTerminals = {
    R"("(?:[^"\\\n]|\\.)*")",
    R"('(?:[^'\\\n]|\\.)*')",
    R"(0[xX][0-9a-fA-F]+)",
    R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)",
    "true",
    "false",
    "null",
    "def",
    "class",
    "return",
    "if",
    "else",
    "for",
    "in",
    "while",
    "import",
    R"([A-Za-z_][A-Za-z0-9_]*)",
    R"(#[^\n]*)",
    R"(\n[ \t]*)",
    R"([ \t]+)",
    "==",
    "!=",
    "<=",
    ">=",
    R"(\*\*)",
    "->",
    R"(\+=|-=|\*=)",
    R"([-+*/%<>=])",
    R"([()\[\]{}])",
    R"([,:;.@])",
};

std::string make_text() {
  const char* lines[] = {
      "def parse_value(self, token, depth=0):\n",
      "    if depth >= self.max_depth: return None  # too deep\n",
      "    for key, value in items.items(): total += value ** 2 - 0x1F\n",
      "    result = {\"name\": \"quenvik\", \"size\": 1024, \"ratio\": -3.25e-4, \"ok\": true, \"tag\": null}\n",
      "    data = [1, 2, 3, 4.5, \"six\", 'seven', false, {\"k\": [true, null]}]\n",
      "    while count != limit and not done: count = count + step * 3 / 7 % 2\n",
      "class Lexer(object): pass\n",
      "import os.path; x -> y @ z <= w\n",
  };
  std::string text;
  // The size is checked only between rounds of all eight lines, so the text ends on a full line
  // and overshoots by less than one round.
  while (text.size() < 100000)
    for (const char* l : lines) text += l;
  return text;
}

const std::string& text() {
  static const std::string t = make_text();
  return t;
}

// Keeps the order of kTerminals, since a pattern's position is its priority. A pattern that fails
// to parse throws with its own text in the message.
std::vector<Hir> hirs() {
  std::vector<Hir> out;
  for (const auto& p : kTerminals) {
    auto h = parse_hir(p, {});
    if (!h) throw std::runtime_error(p + ": " + h.error().message);
    out.push_back(std::move(*h));
  }
  return out;
}

// `search` takes an offset and returns the end of the token that starts there, as an absolute
// offset in text(). Returning 0 means no match.
template <typename Search>
void lex_all(benchmark::State& state, Search&& search) {
  const std::string& t = text();
  // Counts over all iterations, so the totals below need no multiplication by the iteration count.
  std::size_t tokens = 0;
  for (auto _ : state) {
    std::size_t pos = 0;
    while (pos < t.size()) {
      std::size_t end = search(pos);
      // Catches an empty match as well as a failure; without progress the inner loop would never
      // end.
      if (end <= pos) {
        state.SkipWithError("no token");
        return;
      }
      pos = end;
      ++tokens;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(tokens));
  // Rate plus invert gives seconds per token: 1,000,000 tokens in 0.02 s yield 2e-8, which is 20
  // ns.
  state.counters["ns_per_token"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Lazy(benchmark::State& state) {
  auto a = build_fast_automaton(hirs(), AutomatonKind::Lazy);
  // `caches` and `last` live outside the lambda so that what one search leaves in them reaches the
  // next, across tokens and iterations.
  std::vector<DfaCacheEntry> caches;
  std::uint64_t last = 0;
  lex_all(state, [&](std::size_t pos) {
    auto m = a->search(text(), pos, caches, last);
    return m ? m->end : 0;
  });
}

void BM_Dense(benchmark::State& state) {
  auto a = build_fast_automaton(hirs(), AutomatonKind::Dense);
  // The builder can return another kind than the one asked for, and its time must not be reported
  // as the dense figure. No return is needed: after an error set here, the timed loop runs no
  // iteration.
  if (a->kind() != AutomatonKind::Dense) state.SkipWithError("dense DFA over its cap");
  lex_all(state, [&](std::size_t pos) {
    auto m = a->search(text(), pos);
    return m ? m->end : 0;
  });
}

void BM_Meta(benchmark::State& state) {
  auto a = build_fast_automaton(hirs(), AutomatonKind::Meta);
  lex_all(state, [&](std::size_t pos) {
    auto m = a->search(text(), pos);
    return m ? m->end : 0;
  });
}

void BM_NfaSimulation(benchmark::State& state) {
  auto h = hirs();
  auto nfa = std::make_shared<const Nfa>(*compile_nfa(h));
  PikeVm vm(nfa);
  // Made once, so the timed searches reuse one cache instead of creating one per token.
  auto cache = vm.new_cache();
  lex_all(state, [&](std::size_t pos) {
    auto m = vm.search(*cache, text(), pos);
    return m ? m->end : 0;
  });
}

void BM_Pcre2Jit(benchmark::State& state) {
  std::string alt;
  // Terminal i becomes capture group i + 1, so "true" at index 4 is group 5. This holds only while
  // the patterns use no capturing groups of their own, hence their (?:...). Alternatives are tried
  // in order: the hex pattern precedes the number pattern, which would stop after the 0 of 0x1F.
  for (std::size_t i = 0; i < kTerminals.size(); ++i) alt += (i ? "|(" : "(") + kTerminals[i] + ")";
  int err;
  PCRE2_SIZE off;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(alt.data()), alt.size(), PCRE2_UTF | PCRE2_ANCHORED,
                                   &err, &off, nullptr);
  if (!code || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
    state.SkipWithError("PCRE2 JIT unavailable");
    return;
  }
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  const std::string& t = text();
  lex_all(state, [&](std::size_t pos) -> std::size_t {
    // Passes the whole text with a start offset, not a substring, so the resulting offsets are
    // absolute as lex_all expects.
    int rc = pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), pos, PCRE2_NO_UTF_CHECK, md, mc);
    if (rc < 0) return 0;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // Which terminal: the first group that took part (what a lexer needs).
    for (int g = 1; g < rc; ++g)
      if (ov[2 * g] != PCRE2_UNSET) {
        // Keeps the compiler from removing the group search, whose result is otherwise unused.
        benchmark::DoNotOptimize(g);
        break;
      }
    return ov[1];
  });
  pcre2_match_context_free(mc);
  pcre2_match_data_free(md);
  pcre2_code_free(code);
}

}  // namespace

BENCHMARK(BM_Lazy);
BENCHMARK(BM_Dense);
BENCHMARK(BM_Meta);
BENCHMARK(BM_NfaSimulation);
BENCHMARK(BM_Pcre2Jit);
BENCHMARK_MAIN();
