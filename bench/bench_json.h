// Shared pieces of the parse and lexer benchmarks: a table built from rules
// written as text lines, the JSON grammar (terminals and rules) and the
// generated JSON document that the benchmarks read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/lalr/build.h"
#include "engine/lex/lexer.h"

namespace qvbench {

inline quenvik::TerminalDef terminal(const char* name, quenvik::PatternKind kind, const char* value) {
  quenvik::TerminalDef t;
  t.name = name;
  t.pattern.kind = kind;
  t.pattern.value = value;
  return t;
}

struct RuleTable {
  quenvik::ParseTable table;
  std::string start;
};

// Rules written "origin: sym sym ..."; a leading '?' on the origin expands a
// single child, a leading '_' on a terminal filters it out of trees.
// Terminal ids: `terminals` in order, then `declared`, then $END.
// Nonterminals are numbered in order of first appearance; the first rule's
// origin is the start.
inline RuleTable rule_table(const std::vector<quenvik::TerminalDef>& terminals,
                            const std::vector<std::string>& declared, const std::vector<std::string>& lines) {
  using namespace quenvik;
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
    const auto id =
        static_cast<std::uint32_t>(std::find(nonterms.begin(), nonterms.end(), defs[i].origin) - nonterms.begin());
    records.push_back(*build_rule_record(std::move(defs[i]), id, id, false));
  }
  const std::string start = nonterms.front();
  auto table = build_lalr_table(std::move(records), names, nonterms, nonterms, {start});
  if (!table) throw std::runtime_error(table.error());
  return RuleTable{std::move(*table), start};
}

// JSON with filtered punctuation; WS is meant to be ignored.
inline std::vector<quenvik::TerminalDef> json_terminals() {
  using quenvik::PatternKind;
  return {terminal("_LBRACE", PatternKind::PatternStr, "{"),
          terminal("_RBRACE", PatternKind::PatternStr, "}"),
          terminal("_LSQB", PatternKind::PatternStr, "["),
          terminal("_RSQB", PatternKind::PatternStr, "]"),
          terminal("_COLON", PatternKind::PatternStr, ":"),
          terminal("_COMMA", PatternKind::PatternStr, ","),
          terminal("TRUE", PatternKind::PatternStr, "true"),
          terminal("FALSE", PatternKind::PatternStr, "false"),
          terminal("NULL", PatternKind::PatternStr, "null"),
          terminal("STRING", PatternKind::PatternRE, R"("(?:[^"\\]|\\.)*")"),
          terminal("NUMBER", PatternKind::PatternRE, R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)"),
          terminal("WS", PatternKind::PatternRE, R"([ \t\r\n]+)")};
}

// JSON values with expand-single-child values and inlined item lists; the
// start is "value".
inline std::vector<std::string> json_rule_lines() {
  return {"?value: dict",
          "?value: list",
          "?value: STRING",
          "?value: NUMBER",
          "?value: TRUE",
          "?value: FALSE",
          "?value: NULL",
          "list: _LSQB _RSQB",
          "list: _LSQB _items _RSQB",
          "_items: value",
          "_items: _items _COMMA value",
          "dict: _LBRACE _RBRACE",
          "dict: _LBRACE _pairs _RBRACE",
          "_pairs: pair",
          "_pairs: _pairs _COMMA pair",
          "pair: STRING _COLON value"};
}

// The same grammar written in the tolm language: the same rules, terminals
// and tree shape, for the road through the grammar compiler.
inline std::string json_grammar_text() {
  return R"tolm(?value: dict
      | list
      | STRING
      | NUMBER
      | TRUE
      | FALSE
      | NULL
list: _LSQB _RSQB
    | _LSQB _items _RSQB
_items: value
      | _items _COMMA value
dict: _LBRACE _RBRACE
    | _LBRACE _pairs _RBRACE
_pairs: pair
      | _pairs _COMMA pair
pair: STRING _COLON value

_LBRACE: "{"
_RBRACE: "}"
_LSQB: "["
_RSQB: "]"
_COLON: ":"
_COMMA: ","
TRUE: "true"
FALSE: "false"
NULL: "null"
STRING: /"(?:[^"\\]|\\.)*"/
NUMBER: /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/
WS: /[ \t\r\n]+/
%ignore WS
)tolm";
}

// The JSON rules' table (start "value") and a basic lexer over the JSON
// terminals that ignores WS.
struct JsonGrammar {
  std::shared_ptr<const quenvik::ParseTable> table;
  std::shared_ptr<const quenvik::BasicLexer> lexer;
};

inline JsonGrammar json_grammar() {
  using namespace quenvik;
  std::vector<TerminalDef> terminals = json_terminals();
  RuleTable rules = rule_table(terminals, {}, json_rule_lines());
  LexerConf conf;
  conf.terminals = std::move(terminals);
  conf.ignore = {"WS"};
  auto lexer = build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Full{false}});
  if (!lexer) throw std::runtime_error(lexer.error().message());
  return {std::make_shared<const ParseTable>(std::move(rules.table)), *lexer};
}

// A JSON list of `size` bytes or a little more: 64 different objects with
// escapes, numbers of each form, nesting and multi-byte UTF-8, repeated.
inline std::string json_text(std::size_t size) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 64; ++i) {
    pieces.push_back(
        "{\"id\": " + std::to_string(i * 7919) + ", \"name\": \"item " + std::to_string(i) +
        "\", \"price\": " + std::to_string(i) +
        ".25, \"tags\": [\"a\", \"b\\\"c\", \"\\u00e9t\\u00e9\"],\n"
        "  \"active\": " +
        (i % 2 ? "true" : "false") +
        ", \"parent\": null, \"ratio\": -1.5e-3,\n"
        "  \"dims\": {\"w\": 10, \"h\": 20, \"d\": [1, 2, 3]}, \"note\": \"caf\xc3\xa9 \xe2\x82\xac\"},\n");
  }
  std::string text = "[";
  text.reserve(size + 4096);
  for (std::size_t i = 0; text.size() < size; ++i) text += pieces[i % pieces.size()];
  return text + "{}]";
}

}  // namespace qvbench
