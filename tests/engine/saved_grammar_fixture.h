// Test helpers for the saved-grammar writer and loader: grammars built by
// hand (rule definitions numbered as the loader numbers them: origins and
// display names in order of first use), their LALR tables, and the saved
// text of each.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/instance/json_saver.h"
#include "engine/lalr/build.h"
#include "terminal_defs.h"

namespace saved_test {

using namespace quenvik;

struct SavedGrammar {
  ParseTable table;
  std::vector<TerminalDef> terminals;
  std::vector<std::string> ignore;
  std::vector<std::string> start;
  SaveOptions options;

  std::string save() const {
    auto text = to_canonical_json(table, terminals, ignore, start, options);
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
  }
};

inline std::uint32_t intern(std::vector<std::string>& names, const std::string& name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<std::uint32_t>(i);
  names.push_back(name);
  return static_cast<std::uint32_t>(names.size() - 1);
}

// `id_to_token` without "$END", which is appended.
inline SavedGrammar build(std::vector<TerminalDef> terminals, std::vector<std::string> id_to_token,
                          std::vector<RuleDef> defs, std::vector<std::string> start, bool maybe_placeholders) {
  SavedGrammar g;
  g.terminals = std::move(terminals);
  g.start = start;
  id_to_token.push_back("$END");
  std::vector<std::string> origins, displays;
  std::vector<RuleRecord> records;
  for (RuleDef& d : defs) {
    const std::uint32_t origin = intern(origins, d.origin);
    const std::string display = d.alias ? *d.alias : d.template_source ? *d.template_source : d.origin;
    const std::uint32_t display_id = intern(displays, display);
    auto rec = build_rule_record(std::move(d), origin, display_id, maybe_placeholders);
    EXPECT_TRUE(rec) << rec.error().message;
    records.push_back(std::move(*rec));
  }
  auto table = build_lalr_table(std::move(records), std::move(id_to_token), origins, displays, start);
  EXPECT_TRUE(table) << table.error();
  if (table) g.table = std::move(*table);
  g.options.lexer = "contextual";
  g.options.start = std::move(start);
  g.options.parser = "lalr";
  g.options.ambiguity = "auto";
  g.options.priority = "auto";
  return g;
}

inline RuleDef rule(std::string origin, std::vector<Symbol> expansion) {
  RuleDef d;
  d.origin = std::move(origin);
  d.expansion = std::move(expansion);
  return d;
}
inline Symbol T(std::string name, bool filter = false) { return Symbol::terminal(std::move(name), filter); }
inline Symbol N(std::string name) { return Symbol::nonterminal(std::move(name)); }

// Three definitions (a literal, a regexp whose width is measured at save
// time with flags given out of order, a regexp with its width cached), a
// declared terminal that a rule uses and one that none does; nine rules with
// an alias, a template instance, negative and positive priorities, a filtered
// terminal, keep_all_tokens, expand1 and placeholders; two start symbols. Its
// memo has 12 entries: terminals "0".."2", rules "3".."11".
inline SavedGrammar rich_grammar() {
  using terminal_test::lit;
  using terminal_test::re;
  std::vector<TerminalDef> terminals{lit("A", "a"), re("NAME", "[a-z]+", "si", -2), re("WS", " +")};
  terminals[0].pattern.raw = "\"a\"";
  terminals[2].pattern.width = std::pair<std::uint64_t, std::uint64_t>{1, ~std::uint64_t{0}};
  std::vector<RuleDef> defs;
  defs.push_back(rule("start", {N("item")}));
  defs.push_back(rule("start", {N("start"), N("item")}));
  defs.back().order = 1;
  defs.push_back(rule("item", {T("A"), T("NAME")}));
  defs.back().alias = "pair";
  defs.back().priority = -3;
  defs.back().keep_all_tokens = true;
  defs.push_back(rule("item", {N("_group")}));
  defs.back().order = 1;
  defs.push_back(rule("_group", {T("DECL"), T("A", true)}));
  defs.push_back(rule("item", {N("wrapped{NAME}")}));
  defs.back().order = 2;
  defs.push_back(rule("wrapped{NAME}", {T("NAME"), T("NAME")}));
  defs.back().template_source = "wrapped";
  defs.back().expand1 = true;
  defs.push_back(rule("item", {T("NAME")}));
  defs.back().order = 3;
  defs.back().priority = 5;
  defs.push_back(rule("item", {T("A")}));
  defs.back().order = 4;
  defs.back().empty_indices = {false, true};
  SavedGrammar g =
      build(std::move(terminals), {"A", "NAME", "WS", "DECL", "ZZZ"}, std::move(defs), {"start", "item"}, true);
  g.ignore = {"WS"};
  g.options.g_regex_flags = 8;
  g.options.priority.reset();
  g.options.keep_all_tokens = true;
  g.options.maybe_placeholders = true;
  return g;
}

}  // namespace saved_test
