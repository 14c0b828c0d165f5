// Whole-text LALR parses over the contextual lexer beside the basic lexer:
// a generated 10 MB JSON document (the driver's JSON benchmark grammar), and
// a 4 MB indented Python-like text through the Indenter, whose keywords are
// literals shadowed by the name pattern. Read bytes per second (MB/s).
// Lexer argument: 0 basic, 1 contextual with cover slots, 2 contextual
// without them (every reached slot builds its own lexer).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/lalr/build.h"
#include "engine/lalr/run.h"
#include "engine/lex/contextual.h"
#include "engine/lex/lexer.h"

#include "bench_parse_timing.h"
#include "tests/engine/fixtures/json_grammar.h"

using namespace quenvik;
using namespace qvbench;
using namespace qvfixture;

namespace {

// A grammar from rule lines (see qvfixture::rule_table) with its lexers and
// the text to parse.
struct Language {
  std::shared_ptr<const ParseTable> table;
  std::shared_ptr<const BasicLexer> basic;
  std::shared_ptr<const ContextualLexer> contextual;
  // Built from the same table and terminals as `contextual`, with only the cover flag turned off.
  std::shared_ptr<const ContextualLexer> contextual_uncovered;
  // Null for JSON, which needs no step between lexer and parser.
  std::shared_ptr<const PostLex> postlex;
  std::string start;
  std::string text;
};

Language language(std::vector<TerminalDef> terminals, std::vector<std::string> ignore,
                  std::vector<std::string> declared, const std::vector<std::string>& lines,
                  std::shared_ptr<const PostLex> postlex, std::string text) {
  // Must run before `terminals` is moved into the lexer configuration, because the rule table is
  // built from the same list.
  RuleTable rules = rule_table(terminals, declared, lines);
  Language lang;
  lang.table = std::make_shared<const ParseTable>(std::move(rules.table));
  LexerConf conf;
  conf.terminals = std::move(terminals);
  conf.ignore = std::move(ignore);
  // `conf` is copied or referenced here, not moved, since both contextual builds below read it
  // again.
  auto basic = build_basic_lexer(conf, LexerBuildOptions{LexerBuildOptions::Full{false}});
  if (!basic) throw std::runtime_error(basic.error().message());
  lang.basic = *basic;
  std::vector<std::string> always;
  // Terminals the post-lexer wants matched even in parser states that do not accept them; the list
  // stays empty without a post-lexer. It has to be read before `postlex` is moved away below.
  if (postlex) always = postlex->always_accept();
  // The first pass fills `contextual`, the second `contextual_uncovered`.
  for (bool cover : {true, false}) {
    auto c = build_contextual_lexer(*lang.table, conf, always, cover);
    if (!c) throw std::runtime_error(c.error().message());
    (cover ? lang.contextual : lang.contextual_uncovered) = *c;
  }
  lang.postlex = std::move(postlex);
  lang.start = std::move(rules.start);
  lang.text = std::move(text);
  return lang;
}

// Built on the first call and then shared by the three lexer arguments, so they all parse the same
// text with the same table.
const Language& json_language() {
  static const Language lang =
      language(json_terminals(), {"WS"}, {}, json_rule_lines(), nullptr, json_text(10 * 1024 * 1024));
  return lang;
}

// Each block nests to columns 4, 8 and 12 and returns to column 0 before its last statement, so
// blocks can be joined without leaving a suite open. The call to log breaks its line inside
// parentheses, and the blank line exercises an _NL match that spans two line breaks.
std::string python_text(std::size_t size) {
  const std::string block =
      "def area(width, height):\n"
      "    if width:\n"
      "        total = width * height\n"
      "        while total:\n"
      "            total = total - 1\n"
      "            log(\"step\", total,\n"
      "                width)\n"
      "\n"
      "        return total\n"
      "    return 0\n"
      "\n"
      "result = area(3, 4) + area(5, 6)\n";
  std::string text;
  // The last append starts below `size`, so the text ends up shorter than `size` plus one block
  // and never reallocates.
  text.reserve(size + block.size());
  while (text.size() < size) text += block;
  return text;
}

// The names given to the indenter must agree with the terminals and rules below. _INDENT and
// _DEDENT have no pattern: they are only declared, which gives them a place in the table, and the
// post-lexer has to supply them for the suite rule.
const Language& python_language() {
  auto indent = std::make_shared<IndentConfig>();
  indent->nl_type = "_NL";
  // No rule takes _NL between LPAR and RPAR, so a line break there must be dropped before it
  // reaches the parser. These two lists tell the indenter where parentheses open and close.
  indent->open_paren_types = {"LPAR"};
  indent->close_paren_types = {"RPAR"};
  indent->indent_type = "_INDENT";
  indent->dedent_type = "_DEDENT";
  // Has no effect on the generated text, which indents with spaces only.
  indent->tab_len = 8;
  static const Language lang = language(
      {terminal("DEF", PatternKind::PatternStr, "def"), terminal("IF", PatternKind::PatternStr, "if"),
       terminal("WHILE", PatternKind::PatternStr, "while"), terminal("RETURN", PatternKind::PatternStr, "return"),
       terminal("NAME", PatternKind::PatternRE, "[A-Za-z_][A-Za-z0-9_]*"),
       terminal("NUMBER", PatternKind::PatternRE, "[0-9]+"), terminal("STRING", PatternKind::PatternRE, R"("[^"\n]*")"),
       terminal("LPAR", PatternKind::PatternStr, "("), terminal("RPAR", PatternKind::PatternStr, ")"),
       terminal("_COLON", PatternKind::PatternStr, ":"), terminal("_COMMA", PatternKind::PatternStr, ","),
       terminal("EQ", PatternKind::PatternStr, "="), terminal("OP", PatternKind::PatternRE, "[-+*/]"),
       terminal("_NL", PatternKind::PatternRE, R"((\r?\n[\t ]*)+)"), terminal("WS", PatternKind::PatternRE, "[\t ]+")},
      {"WS"}, {"_DEDENT", "_INDENT"},
      {"file: stmts",
       "stmts: stmts stmt",
       "stmts: stmt",
       "?stmt: simple _NL",
       "?stmt: compound",
       "compound: DEF NAME LPAR params RPAR _COLON suite",
       "compound: IF expr _COLON suite",
       "compound: WHILE expr _COLON suite",
       "suite: _NL _INDENT stmts _DEDENT",
       "params: params _COMMA NAME",
       "params: NAME",
       "simple: NAME EQ expr",
       "simple: RETURN expr",
       "?simple: expr",
       "?expr: expr OP atom",
       "?expr: atom",
       "?atom: NAME",
       "?atom: NUMBER",
       "?atom: STRING",
       "atom: NAME LPAR args RPAR",
       "args: args _COMMA expr",
       "args: expr"},
      indent, python_text(4 * 1024 * 1024));
  return lang;
}

// Only the token source depends on the benchmark argument. Table, text, start and post-lexer are
// the same for all three, so a difference in time comes from the lexer.
void run(benchmark::State& state, const Language& lang) {
  LalrRunConfig config;
  switch (state.range(0)) {
    case 0:
      config.source.value = TokenSource::Basic{lang.basic};
      break;
    case 1:
      config.source.value = TokenSource::Contextual{lang.contextual};
      break;
    default:
      config.source.value = TokenSource::Contextual{lang.contextual_uncovered};
  }
  config.tables = lang.table;
  config.text = lang.text;
  config.start = lang.start;
  config.postlex = lang.postlex;
  time_lalr_parses(state, config);
}

// The language is an argument of run, so its text, table and lexers are complete before any parse
// is timed.
void BM_JsonParse(benchmark::State& state) { run(state, json_language()); }
void BM_IndentedParse(benchmark::State& state) { run(state, python_language()); }

}  // namespace

// The arguments must match the cases in run, where any value other than 0 or 1 selects the
// uncovered lexer.
BENCHMARK(BM_JsonParse)->Arg(0)->Arg(1)->Arg(2)->ArgName("lexer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndentedParse)->Arg(0)->Arg(1)->Arg(2)->ArgName("lexer")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
