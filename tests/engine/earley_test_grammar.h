// Test helpers for the Earley parser: Earley-form tables (no states) from rule
// lines as the table-builder tests write them ("origin[.prio]: sym ..."; rule
// order = line order), token inputs from terminal names, per-terminal
// scanners for dynamic input, and forest summaries (derivation counts and a
// rendering of the nodes reachable from a node).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/earley/dynamic_scan.h"
#include "engine/earley/recognizer.h"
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

}  // namespace earley_test
