// Whole-text LALR parses over the contextual lexer beside the basic lexer:
// a generated 10 MB JSON document (the driver's JSON benchmark grammar), and
// a 4 MB indented Python-like text through the Indenter, whose keywords are
// literals shadowed by the name pattern. Read bytes per second (MB/s).
// Lexer argument: 0 basic, 1 contextual with cover slots, 2 contextual
// without them (every reached slot builds its own lexer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/contextual.h"
#include "engine/lalr/build.h"
#include "engine/lalr/run.h"
#include "engine/lexer.h"

using namespace quenvik;

namespace {

TerminalDef terminal(const char* name, PatternKind kind, const char* value) {
  TerminalDef t;
  t.name = name;
  t.pattern.kind = kind;
  t.pattern.value = value;
  return t;
}

// Rules written "origin: sym sym ..."; a leading '?' on the origin expands a
// single child. Terminal ids: `terminals` in order, then `declared`, then $END.
struct Language {
  std::shared_ptr<const ParseTable> table;
  std::shared_ptr<const BasicLexer> basic;
  std::shared_ptr<const ContextualLexer> contextual;
  std::shared_ptr<const ContextualLexer> contextual_uncovered;
  std::shared_ptr<const PostLex> postlex;
  std::string start;
  std::string text;
};

Language language(std::vector<TerminalDef> terminals, std::vector<std::string> ignore,
                  std::vector<std::string> declared, const std::vector<std::string>& lines,
                  std::shared_ptr<const PostLex> postlex, std::string text) {
  std::vector<std::string> names;
  for (const auto& t : terminals) names.push_back(t.name);
  names.insert(names.end(), declared.begin(), declared.end());
  names.push_back("$END");
  std::vector<std::string> nonterms;
  std::vector<RuleDef> defs;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string origin;
    in >> origin;
    origin.pop_back();  // the ':'
    RuleDef def;
    def.expand1 = origin[0] == '?';
    if (def.expand1) origin.erase(0, 1);
    def.origin = origin;
    for (std::string sym; in >> sym;) {
      const bool term = std::find(names.begin(), names.end(), sym) != names.end();
      def.expansion.push_back(term ? Symbol::terminal(sym, sym[0] == '_') : Symbol::nonterminal(sym));
    }
    if (std::find(nonterms.begin(), nonterms.end(), origin) == nonterms.end()) nonterms.push_back(origin);
    defs.push_back(std::move(def));
  }
  std::vector<RuleRecord> records;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    defs[i].order = i;
    const auto id = static_cast<std::uint32_t>(std::find(nonterms.begin(), nonterms.end(), defs[i].origin) -
                                               nonterms.begin());
    records.push_back(*build_rule_record(std::move(defs[i]), id, id, false));
  }
  const std::string start = nonterms.front();
  auto table = build_lalr_table(std::move(records), names, nonterms, nonterms, {start});
  if (!table) throw std::runtime_error(table.error());
  Language lang;
  lang.table = std::make_shared<const ParseTable>(std::move(*table));
  LexerConf conf;
  conf.terminals = std::move(terminals);
  conf.ignore = std::move(ignore);
  auto basic = build_basic_lexer(conf, LexerBuildOptions{LexerBuildOptions::Full{false}});
  if (!basic) throw std::runtime_error(basic.error().message());
  lang.basic = *basic;
  std::vector<std::string> always;
  if (postlex) always = postlex->always_accept();
  for (bool cover : {true, false}) {
    auto c = build_contextual_lexer(*lang.table, conf, always, cover);
    if (!c) throw std::runtime_error(c.error().message());
    (cover ? lang.contextual : lang.contextual_uncovered) = *c;
  }
  lang.postlex = std::move(postlex);
  lang.start = start;
  lang.text = std::move(text);
  return lang;
}

std::string json_text(std::size_t size) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 64; ++i) {
    pieces.push_back("{\"id\": " + std::to_string(i * 7919) + ", \"name\": \"item " + std::to_string(i) +
                     "\", \"price\": " + std::to_string(i) + ".25, \"tags\": [\"a\", \"b\\\"c\", \"\\u00e9t\\u00e9\"],\n"
                     "  \"active\": " + (i % 2 ? "true" : "false") + ", \"parent\": null, \"ratio\": -1.5e-3,\n"
                     "  \"dims\": {\"w\": 10, \"h\": 20, \"d\": [1, 2, 3]}, \"note\": \"caf\xc3\xa9 \xe2\x82\xac\"},\n");
  }
  std::string text = "[";
  text.reserve(size + 4096);
  for (std::size_t i = 0; text.size() < size; ++i) text += pieces[i % pieces.size()];
  return text + "{}]";
}

const Language& json_language() {
  static const Language lang = language(
      {terminal("_LBRACE", PatternKind::PatternStr, "{"), terminal("_RBRACE", PatternKind::PatternStr, "}"),
       terminal("_LSQB", PatternKind::PatternStr, "["), terminal("_RSQB", PatternKind::PatternStr, "]"),
       terminal("_COLON", PatternKind::PatternStr, ":"), terminal("_COMMA", PatternKind::PatternStr, ","),
       terminal("TRUE", PatternKind::PatternStr, "true"), terminal("FALSE", PatternKind::PatternStr, "false"),
       terminal("NULL", PatternKind::PatternStr, "null"),
       terminal("STRING", PatternKind::PatternRE, R"("(?:[^"\\]|\\.)*")"),
       terminal("NUMBER", PatternKind::PatternRE, R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)"),
       terminal("WS", PatternKind::PatternRE, R"([ \t\r\n]+)")},
      {"WS"}, {},
      {"?value: dict", "?value: list", "?value: STRING", "?value: NUMBER", "?value: TRUE", "?value: FALSE",
       "?value: NULL", "list: _LSQB _RSQB", "list: _LSQB _items _RSQB", "_items: value",
       "_items: _items _COMMA value", "dict: _LBRACE _RBRACE", "dict: _LBRACE _pairs _RBRACE", "_pairs: pair",
       "_pairs: _pairs _COMMA pair", "pair: STRING _COLON value"},
      nullptr, json_text(10 * 1024 * 1024));
  return lang;
}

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
  text.reserve(size + block.size());
  while (text.size() < size) text += block;
  return text;
}

const Language& python_language() {
  auto indent = std::make_shared<IndentConfig>();
  indent->nl_type = "_NL";
  indent->open_paren_types = {"LPAR"};
  indent->close_paren_types = {"RPAR"};
  indent->indent_type = "_INDENT";
  indent->dedent_type = "_DEDENT";
  indent->tab_len = 8;
  static const Language lang = language(
      {terminal("DEF", PatternKind::PatternStr, "def"), terminal("IF", PatternKind::PatternStr, "if"),
       terminal("WHILE", PatternKind::PatternStr, "while"), terminal("RETURN", PatternKind::PatternStr, "return"),
       terminal("NAME", PatternKind::PatternRE, "[A-Za-z_][A-Za-z0-9_]*"),
       terminal("NUMBER", PatternKind::PatternRE, "[0-9]+"),
       terminal("STRING", PatternKind::PatternRE, R"("[^"\n]*")"),
       terminal("LPAR", PatternKind::PatternStr, "("), terminal("RPAR", PatternKind::PatternStr, ")"),
       terminal("_COLON", PatternKind::PatternStr, ":"), terminal("_COMMA", PatternKind::PatternStr, ","),
       terminal("EQ", PatternKind::PatternStr, "="), terminal("OP", PatternKind::PatternRE, "[-+*/]"),
       terminal("_NL", PatternKind::PatternRE, R"((\r?\n[\t ]*)+)"), terminal("WS", PatternKind::PatternRE, "[\t ]+")},
      {"WS"}, {"_DEDENT", "_INDENT"},
      {"file: stmts", "stmts: stmts stmt", "stmts: stmt", "?stmt: simple _NL", "?stmt: compound",
       "compound: DEF NAME LPAR params RPAR _COLON suite", "compound: IF expr _COLON suite",
       "compound: WHILE expr _COLON suite", "suite: _NL _INDENT stmts _DEDENT", "params: params _COMMA NAME",
       "params: NAME", "simple: NAME EQ expr", "simple: RETURN expr", "?simple: expr", "?expr: expr OP atom",
       "?expr: atom", "?atom: NAME", "?atom: NUMBER", "?atom: STRING", "atom: NAME LPAR args RPAR",
       "args: args _COMMA expr", "args: expr"},
      indent, python_text(4 * 1024 * 1024));
  return lang;
}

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
  for (auto _ : state) {
    auto result = run_lalr_parse(config, nullptr);
    if (!result) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(result->root);
    state.PauseTiming();
    result = std::unexpected(ParseError::callback(""));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lang.text.size()));
}

void BM_JsonParse(benchmark::State& state) { run(state, json_language()); }
void BM_IndentedParse(benchmark::State& state) { run(state, python_language()); }

}  // namespace

BENCHMARK(BM_JsonParse)->Arg(0)->Arg(1)->Arg(2)->ArgName("lexer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndentedParse)->Arg(0)->Arg(1)->Arg(2)->ArgName("lexer")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
