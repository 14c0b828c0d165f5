// Test helpers for the Earley parser: Earley-form tables (no states) from rule
// lines as the table-builder tests write them ("origin[.prio]: sym ..."; rule
// order = line order) or with tree shapes (shaped_table), token inputs from
// terminal names, per-terminal scanners for dynamic input, and forest
// summaries (derivation counts and a rendering of the nodes reachable from a
// node).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/earley/driver.h"
#include "engine/earley/dynamic_scan.h"
#include "engine/earley/recognizer.h"
#include "lalr_driver_fakes.h"
#include "lalr_test_grammar.h"

namespace earley_test {

using namespace quenvik;

inline std::shared_ptr<const ParseTable> table(const std::vector<std::string>& lines,
                                               std::vector<std::string> terminals = {}) {
  lalr_test::Grammar g = lalr_test::grammar(lines, std::move(terminals));
  auto t = std::make_shared<ParseTable>();
  for (std::size_t i = 0; i < g.rules.size(); ++i) g.rules[i].order = i;
  t->rules = std::move(g.rules);
  t->id_to_token = std::move(g.terminals);
  t->nonterm_names = g.nonterms;
  t->display_names = std::move(g.nonterms);
  return t;
}

// Rules with tree shapes: "[?|!]origin[.prio][>alias]: sym ...", where '?'
// expands a single child, '!' keeps all tokens, a symbol listed in
// `terminals` is a terminal (filtered out of trees when it begins with '_')
// and '~' marks a placeholder slot (maybe_placeholders on). Rule order = line
// order; display names are the non-terminals, then the aliases; "$END" is
// appended to the terminals.
inline std::shared_ptr<const ParseTable> shaped_table(const std::vector<std::string>& lines,
                                                      std::vector<std::string> terminals) {
  auto t = std::make_shared<ParseTable>();
  terminals.push_back("$END");
  std::vector<RuleDef> defs;
  std::vector<std::string> aliases;
  for (const std::string& line : lines) {
    const auto colon = line.find(':');
    std::string head = line.substr(0, colon);
    RuleDef d;
    if (head[0] == '?' || head[0] == '!') {
      (head[0] == '?' ? d.expand1 : d.keep_all_tokens) = true;
      head.erase(0, 1);
    }
    if (const auto gt = head.find('>'); gt != std::string::npos) {
      d.alias = head.substr(gt + 1);
      head.resize(gt);
    }
    if (const auto dot = head.find('.'); dot != std::string::npos) {
      d.priority = std::stoi(head.substr(dot + 1));
      head.resize(dot);
    }
    d.origin = head;
    std::istringstream in(line.substr(colon + 1));
    bool placeholders = false;
    for (std::string sym; in >> sym;) {
      if (sym == "~") {
        d.empty_indices.push_back(true);
        placeholders = true;
        continue;
      }
      d.empty_indices.push_back(false);
      const bool term = std::find(terminals.begin(), terminals.end(), sym) != terminals.end();
      d.expansion.push_back(term ? Symbol::terminal(sym, sym[0] == '_') : Symbol::nonterminal(sym));
    }
    if (!placeholders) d.empty_indices.clear();
    if (std::find(t->nonterm_names.begin(), t->nonterm_names.end(), head) == t->nonterm_names.end())
      t->nonterm_names.push_back(head);
    if (d.alias && std::find(aliases.begin(), aliases.end(), *d.alias) == aliases.end()) aliases.push_back(*d.alias);
    defs.push_back(std::move(d));
  }
  t->display_names = t->nonterm_names;
  t->display_names.insert(t->display_names.end(), aliases.begin(), aliases.end());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    defs[i].order = i;
    const auto index = [](const std::vector<std::string>& v, const std::string& s) {
      return static_cast<std::uint32_t>(std::find(v.begin(), v.end(), s) - v.begin());
    };
    const std::uint32_t origin = index(t->nonterm_names, defs[i].origin);
    const std::uint32_t display = defs[i].alias ? index(t->display_names, *defs[i].alias) : origin;
    auto record = build_rule_record(std::move(defs[i]), origin, display, true);
    EXPECT_TRUE(record) << lines[i];
    if (record) t->rules.push_back(std::move(*record));
  }
  t->id_to_token = std::move(terminals);
  return t;
}

inline std::uint32_t terminal_id(const ParseTable& t, const std::string& name) {
  for (std::size_t i = 0; i < t.id_to_token.size(); ++i)
    if (t.id_to_token[i] == name) return static_cast<std::uint32_t>(i);
  ADD_FAILURE() << "no terminal " << name;
  return 0;
}

// One token per name, its text the lower-cased name, positions by index.
inline std::vector<LexedToken> tokens(const ParseTable& t, const std::vector<std::string>& names) {
  std::vector<LexedToken> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string text = names[i];
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto p = static_cast<Pos>(i);
    out.emplace_back(std::string_view(text), terminal_id(t, names[i]), TokenPositions{p, p + 1, 1, 1, p + 1, p + 2});
  }
  return out;
}

// Scanners by terminal name (patterns in the engine's dialect); terminals
// without a pattern get none.
inline std::shared_ptr<const DynamicMatchers> matchers(const ParseTable& t,
                                                       const std::map<std::string, std::string>& patterns,
                                                       const std::map<std::string, std::int32_t>& priorities = {}) {
  auto m = std::make_shared<DynamicMatchers>();
  m->scanners.resize(t.id_to_token.size());
  m->priorities.assign(t.id_to_token.size(), 0);
  for (const auto& [name, pattern] : patterns) {
    const std::uint32_t id = terminal_id(t, name);
    auto s = build_scanner({{pattern, id}}, 0, FastEngine::Lazy);
    EXPECT_TRUE(s) << pattern;
    if (s) m->scanners[id] = std::make_shared<const Scanner>(std::move(*s));
  }
  for (const auto& [name, p] : priorities) m->priorities[terminal_id(t, name)] = p;
  return m;
}

// The number of derivations below `node` (trees, for a symbol node); a node
// met again on its own path (a cycle) counts 0 there.
inline std::uint64_t count_derivations(const Forest& f, std::uint32_t node) {
  std::map<std::uint32_t, std::uint64_t> memo;
  std::vector<bool> on_path(f.size(), false);
  std::function<std::uint64_t(std::uint32_t)> count = [&](std::uint32_t n) -> std::uint64_t {
    if (f.node(n).key.is_token()) return 1;
    if (auto it = memo.find(n); it != memo.end()) return it->second;
    if (on_path[n]) return 0;
    on_path[n] = true;
    std::uint64_t total = 0;
    for (const PackedChild& c : f.children(n))
      total += (c.left == kNoNode ? 1 : count(c.left)) * (c.right == kNoNode ? 1 : count(c.right));
    on_path[n] = false;
    memo[n] = total;
    return total;
  };
  return count(node);
}

// A node's key: "start:0-2" (symbol), "r3.1:0-1" (rule 3, dot 1), "'text'" (token).
inline std::string node_name(const Forest& f, const ParseTable& t, const std::vector<LexedToken>& toks,
                             std::uint32_t id) {
  if (id == kNoNode) return "-";
  const ForestNodeKey& k = f.node(id).key;
  const std::string span = std::to_string(k.start()) + "-" + std::to_string(k.end());
  switch (k.kind()) {
    case ForestNodeKind::Symbol:
      return t.nonterm_names.at(k.first()) + ":" + span;
    case ForestNodeKind::Intermediate:
      return "r" + std::to_string(k.first()) + "." + std::to_string(k.dot()) + ":" + span;
    case ForestNodeKind::Token:
      return "'" + toks.at(k.first()).text.str() + "'";
  }
  return "?";
}

// Every non-token node reachable from `root`, in discovery order, one line
// each: "name = [left right] [left right]".
inline std::vector<std::string> render(const Recognition& r, const ParseTable& t, std::uint32_t root) {
  std::vector<std::string> lines;
  std::vector<std::uint32_t> todo{root};
  std::vector<bool> seen(r.forest.size(), false);
  for (std::size_t k = 0; k < todo.size(); ++k) {
    const std::uint32_t n = todo[k];
    if (seen[n] || r.forest.node(n).key.is_token()) continue;
    seen[n] = true;
    std::string line = node_name(r.forest, t, r.tokens, n) + " =";
    for (const PackedChild& c : r.forest.children(n)) {
      line += " [" + node_name(r.forest, t, r.tokens, c.left) + " " + node_name(r.forest, t, r.tokens, c.right) + "]";
      for (std::uint32_t s : {c.left, c.right})
        if (s != kNoNode) todo.push_back(s);
    }
    lines.push_back(line);
  }
  return lines;
}

// Recognizes terminal names with a pre-lexed input.
inline Recognition recognize_names(const std::shared_ptr<const ParseTable>& t, const std::vector<std::string>& names,
                                   const std::string& start = "start") {
  EarleyGrammar g = prepare_earley_grammar(t);
  PrelexedTokens input(tokens(*t, names));
  auto r = recognize(g, input, start);
  EXPECT_TRUE(r);
  return r ? std::move(*r) : Recognition{};
}

inline std::vector<std::string> names_of(const ParseTable& t, const std::vector<std::uint32_t>& ids) {
  std::vector<std::string> out;
  for (std::uint32_t id : ids) out.push_back(id < t.id_to_token.size() ? t.id_to_token[id] : "?" + std::to_string(id));
  return out;
}

// How parse_text runs a parse.
enum class Lexing { Basic, Dynamic, DynamicComplete };
struct RunOptions {
  Lexing lexing = Lexing::Basic;
  bool explicit_ambiguity = false;
  bool positions = false;
  std::vector<std::string> ignore;
  std::string start = "start";
  EmbeddedTransformer* transformer = nullptr;
  std::shared_ptr<const PostLex> postlex;
};

// The terminals' names in order (the terminal list of shaped_table).
inline std::vector<std::string> names_of(const std::vector<TerminalDef>& terminals) {
  std::vector<std::string> out;
  for (const TerminalDef& t : terminals) out.push_back(t.name);
  return out;
}

// A whole Earley parse of `text` over `table`, whose terminals are
// `terminals` (in id order, then $END), lexed as `run` says.
inline std::expected<TreeArena, ParseError> parse_text(const std::shared_ptr<const ParseTable>& table,
                                                       const std::vector<TerminalDef>& terminals, std::string_view text,
                                                       const RunOptions& run = {}) {
  LexerConf conf;
  conf.terminals = terminals;
  conf.ignore = run.ignore;
  EarleyRunConfig config;
  if (run.lexing == Lexing::Basic) {
    auto lexer = build_basic_lexer(conf, LexerBuildOptions{LexerBuildOptions::Full{false}});
    if (!lexer) throw std::runtime_error(lexer.error().message());
    config.source.value = EarleyScanSource::Basic{*lexer};
  } else {
    auto matchers = build_dynamic_matchers(conf);
    if (!matchers) throw std::runtime_error(matchers.error());
    config.source.value = EarleyScanSource::Dynamic{std::make_shared<const DynamicMatchers>(std::move(*matchers)),
                                                    run.ignore, run.lexing == Lexing::DynamicComplete};
  }
  config.tables = table;
  config.text = text;
  config.start = run.start;
  config.postlex = run.postlex;
  config.propagate_positions = run.positions;
  config.explicit_ambiguity = run.explicit_ambiguity;
  return parse_earley(config, run.transformer);
}

// The tree ("name(child ...)", tokens by text, "_" for a placeholder), or
// "kind: message" for an error.
inline std::string outcome(const std::expected<TreeArena, ParseError>& r, const ParseTable& table) {
  if (r) return driver_test::show(*r, table.display_names);
  const ParseError& e = r.error();
  std::string out(parse_error_kind_name(e.kind()));
  std::visit(
      [&](const auto& v) {
        if constexpr (requires { v.message; }) out += ": " + v.message;
      },
      e.value);
  return out;
}

}  // namespace earley_test
