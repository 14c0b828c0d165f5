// The basic lexer over two generated 10 MB texts, a JSON document and
// Python-like source, with realistic terminal sets (keywords shadowed by the
// name terminal, punctuation from the first-byte table, %ignore'd
// whitespace and comments), under each automaton engine. Beside it, a lexer
// made of PCRE2-JIT over the same terminals as one ordered, anchored
// alternation of groups: it finds the first group that took part, copies the
// token text and counts lines, as a minimal lexer must. Read bytes per
// second (MB/s) and items (tokens) per second.
#include <benchmark/benchmark.h>

// Must come before the include: it maps the unsuffixed pcre2 names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/lex/lexer.h"
#include "engine/lex/terminal_order.h"
#include "engine/pattern/terminal_regexp.h"

#include "tests/engine/fixtures/json_grammar.h"

using namespace quenvik;
using qvfixture::json_text;

namespace {

constexpr std::size_t kTextSize = 10 * 1024 * 1024;

TerminalDef lit(const char* name, const char* value) {
  TerminalDef t;
  t.name = name;
  t.pattern.kind = PatternKind::PatternStr;
  t.pattern.value = value;
  return t;
}

// Same as a literal terminal except for the kind, which makes the value a regular expression
// instead of text to match as it stands.
TerminalDef re(const char* name, const char* value) {
  TerminalDef t = lit(name, value);
  t.pattern.kind = PatternKind::PatternRE;
  return t;
}

// The ignore list holds terminal names, not indices, and each name has to be spelled as in
// terminals to take effect.
struct Language {
  std::vector<TerminalDef> terminals;
  std::vector<std::string> ignore;
  std::string text;
};

// Appends whole pieces in turn, so no token is cut at the end and the text overshoots the target
// by less than one piece; the extra 4096 bytes leave room for that. The list must hold at least
// one non-empty piece, or the modulo or the loop fails.
std::string repeat_to_size(const std::vector<std::string>& pieces) {
  std::string text;
  text.reserve(kTextSize + 4096);
  std::size_t i = 0;
  while (text.size() < kTextSize) text += pieces[i++ % pieces.size()];
  return text;
}

// Built on the first call and kept, so the engines and PCRE2 read the very same text.
const Language& json_language() {
  static const Language lang = [] {
    Language l;
    // No two of these terminals can start with the same byte, so their order cannot change the
    // tokens.
    l.terminals = {lit("LBRACE", "{"),
                   lit("RBRACE", "}"),
                   lit("LSQB", "["),
                   lit("RSQB", "]"),
                   lit("COLON", ":"),
                   lit("COMMA", ","),
                   lit("TRUE", "true"),
                   lit("FALSE", "false"),
                   lit("NULL", "null"),
                   re("STRING", R"("(?:[^"\\]|\\.)*")"),
                   re("NUMBER", R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)"),
                   re("WS", R"([ \t\r\n]+)")};
    l.ignore = {"WS"};
    l.text = json_text(kTextSize);
    return l;
  }();
  return lang;
}

const Language& python_language() {
  static const Language lang = [] {
    Language l;
    // Order matters here, unlike in the JSON set: NAME also matches every keyword, and "=" is a
    // prefix of "==", so an alternation in this listed order would never reach DEF or EQEQ. Within
    // NUMBER the hex branch comes first, or 0x1F would stop after its 0.
    l.terminals = {re("NAME", "[A-Za-z_][A-Za-z0-9_]*"),
                   lit("DEF", "def"),
                   lit("CLASS", "class"),
                   lit("RETURN", "return"),
                   lit("IF", "if"),
                   lit("ELIF", "elif"),
                   lit("ELSE", "else"),
                   lit("FOR", "for"),
                   lit("IN", "in"),
                   lit("WHILE", "while"),
                   lit("IMPORT", "import"),
                   lit("FROM", "from"),
                   lit("NOT", "not"),
                   lit("AND", "and"),
                   lit("OR", "or"),
                   lit("NONE", "None"),
                   lit("TRUE", "True"),
                   lit("FALSE", "False"),
                   lit("PASS", "pass"),
                   lit("LAMBDA", "lambda"),
                   re("NUMBER", R"(0[xX][0-9a-fA-F]+|[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)"),
                   re("STRING", R"("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')"),
                   re("COMMENT", R"(#[^\n]*)"),
                   re("NL", R"((?:\r?\n[\t ]*)+)"),
                   re("WS", R"([\t \f]+)"),
                   lit("LPAR", "("),
                   lit("RPAR", ")"),
                   lit("LSQB", "["),
                   lit("RSQB", "]"),
                   lit("LBRACE", "{"),
                   lit("RBRACE", "}"),
                   lit("COLON", ":"),
                   lit("COMMA", ","),
                   lit("DOT", "."),
                   lit("SEMI", ";"),
                   lit("AT", "@"),
                   lit("EQUAL", "="),
                   lit("EQEQ", "=="),
                   lit("NE", "!="),
                   lit("LE", "<="),
                   lit("GE", ">="),
                   lit("LT", "<"),
                   lit("GT", ">"),
                   lit("PLUS", "+"),
                   lit("MINUS", "-"),
                   lit("STAR", "*"),
                   lit("POW", "**"),
                   lit("SLASH", "/"),
                   lit("PERCENT", "%"),
                   lit("ARROW", "->"),
                   lit("PLUSEQ", "+="),
                   lit("MINUSEQ", "-=")};
    // NL is left out, so line ends count as tokens, each taking in the indentation that follows
    // it.
    l.ignore = {"WS", "COMMENT"};
    // Each piece ends in a newline, which stops a comment from running into the next piece. NUMBER
    // has no sign, so -3.25e-4 gives MINUS and then 3.25e-4.
    l.text = repeat_to_size({
        "def parse_value(self, token, depth=0) -> Node:\n",
        "    if depth >= self.max_depth: return None  # too deep\n",
        "    for key, value in items.items(): total += value ** 2 - 0x1F\n",
        "    result = {\"name\": \"quenvik\", 'size': 1024, \"ratio\": -3.25e-4, \"ok\": True}\n",
        "    data = [1, 2, 3, 4.5, \"six\", 'seven', False, {\"k\": [None, lambda x: x % 3]}]\n",
        "    while count != limit and not done: count = count + step * 3 / 7\n",
        "class Lexer(object): pass\n",
        "from os import path; x = y @ z <= w or elif_value\n",
    });
    return l;
  }();
  return lang;
}

// The lexer is built once, before the timed loop, so the figures are of lexing alone; only the
// engine differs between the callers.
void lex_native(benchmark::State& state, const Language& lang, FastEngine engine) {
  LexerConf conf;
  conf.terminals = lang.terminals;
  conf.ignore = lang.ignore;
  conf.fast_engine = engine;
  auto lexer = build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Full{false}});
  if (!lexer) {
    state.SkipWithError(lexer.error().message().c_str());
    return;
  }
  const BasicLexer& l = **lexer;
  std::size_t tokens = 0;
  for (auto _ : state) {
    // Each iteration begins a new run over the text. The run's scratch is what carries the
    // progress from one next_token call to the next, so it must stay the same throughout the inner
    // loop.
    LexerRun run = begin_lexer_run(l.cache_pool(), lang.text);
    for (;;) {
      LexResult r = next_token(l, lang.text, run.scratch());
      if (!r) {
        state.SkipWithError("lexing error");
        return;
      }
      // The end of input arrives as a successful result, so it is tested before the count and is
      // not itself a token.
      if (r->is_end_of_input()) break;
      benchmark::DoNotOptimize(r->type_id);
      ++tokens;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lang.text.size()));
  // The count runs on over all iterations, as the library expects a total here, just as for the
  // bytes above.
  state.SetItemsProcessed(static_cast<std::int64_t>(tokens));
}

// The same terminals, in the lexer's priority order, as one alternation.
void lex_pcre2(benchmark::State& state, const Language& lang) {
  // The ids are indices into lang.terminals, in the order in which the alternation must try them.
  std::vector<std::uint32_t> order = terminal_order(lang.terminals, 0);
  std::string alt;
  std::vector<bool> ignored;
  for (std::uint32_t id : order) {
    // The terminal at position i of the order becomes group i + 1, and ignored[i] belongs to it.
    // This holds only while the patterns have no capturing groups of their own, which is why those
    // above use (?:...).
    alt += (alt.empty() ? "(" : "|(") + pattern_to_regexp(lang.terminals[id].pattern) + ")";
    bool ig = false;
    for (const auto& name : lang.ignore) ig = ig || name == lang.terminals[id].name;
    ignored.push_back(ig);
  }
  int err;
  PCRE2_SIZE off;
  // Anchoring makes a match begin exactly at the given offset; without it the search would skip
  // over text that no terminal matches instead of failing.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(alt.data()), alt.size(), PCRE2_UTF | PCRE2_ANCHORED,
                                   &err, &off, nullptr);
  if (!code || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
    state.SkipWithError("PCRE2 JIT unavailable");
    if (code) pcre2_code_free(code);
    return;
  }
  // Sized from the compiled pattern, so there is an offset pair for every group.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  const std::string& t = lang.text;
  std::size_t tokens = 0;
  for (auto _ : state) {
    std::size_t pos = 0;
    std::size_t lines = 1;
    while (pos < t.size()) {
      // The whole text is passed with a moving offset. The loop ends because each terminal matches
      // at least one byte; one that could match nothing would leave pos where it is.
      int rc = pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), pos, PCRE2_NO_UTF_CHECK, md, mc);
      if (rc < 0) {
        state.SkipWithError("PCRE2 lexing error");
        // Leaves only the inner loop, so the frees at the end are still reached.
        break;
      }
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      // Just one alternative takes part, and the groups before it are unset. If the third matched,
      // rc is 4, the starts of groups 1 and 2 are PCRE2_UNSET, and the scan stops at 3, whose flag
      // is ignored[2].
      int group = 1;
      while (group < rc && ov[2 * group] == PCRE2_UNSET) ++group;
      std::string_view matched(t.data() + ov[0], ov[1] - ov[0]);
      // Done before ignored tokens are dropped, since whitespace and comments can be among them
      // and JSON's line breaks are in WS.
      for (char c : matched) lines += c == '\n';
      // Has to move before the continue below, or an ignored token would be matched again forever.
      pos = ov[1];
      if (ignored[group - 1]) continue;
      std::string text(matched);
      benchmark::DoNotOptimize(text);
      ++tokens;
    }
    // Nothing else reads the line count, so this keeps the compiler from dropping the counting.
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(tokens));
  pcre2_match_context_free(mc);
  pcre2_match_data_free(md);
  pcre2_code_free(code);
}

// The language is an argument, so its text is generated before the callee's timed loop starts,
// even on the first call.
void BM_JsonLazy(benchmark::State& s) { lex_native(s, json_language(), FastEngine::Lazy); }
void BM_JsonDense(benchmark::State& s) { lex_native(s, json_language(), FastEngine::Dense); }
void BM_JsonMeta(benchmark::State& s) { lex_native(s, json_language(), FastEngine::Meta); }
void BM_JsonPcre2Jit(benchmark::State& s) { lex_pcre2(s, json_language()); }
void BM_PythonLazy(benchmark::State& s) { lex_native(s, python_language(), FastEngine::Lazy); }
void BM_PythonDense(benchmark::State& s) { lex_native(s, python_language(), FastEngine::Dense); }
void BM_PythonMeta(benchmark::State& s) { lex_native(s, python_language(), FastEngine::Meta); }
void BM_PythonPcre2Jit(benchmark::State& s) { lex_pcre2(s, python_language()); }

}  // namespace

// Registered by language, so the three engines and PCRE2 over one text stand next to each other in
// the report.
BENCHMARK(BM_JsonLazy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonMeta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPcre2Jit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonLazy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonMeta)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonPcre2Jit)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
