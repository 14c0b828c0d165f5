// The saved-grammar writer: the exact text of a small grammar, and the
// places where the format decides something (memo order, declared terminals,
// pattern records, template sources, table cells, refusals) on a richer one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/engine/fixtures/saved_grammar_fixture.h"
#include "tests/engine/support/failing_allocator.h"

namespace {

using namespace saved_test;
using json = nlohmann::json;

SavedGrammar one_rule_grammar() {
  auto x = terminal_test::re("X", "x+");
  x.pattern.width = std::pair<std::uint64_t, std::uint64_t>{1, ~std::uint64_t{0}};
  return build({x}, {"X"}, {rule("start", {T("X")})}, {"start"}, false);
}

TEST(SavedGrammarWriter, OneRuleGrammarIsWrittenByteForByte) {
  std::ifstream in("tests/engine/fixtures/saved_one_rule_grammar.json", std::ios::binary);
  ASSERT_TRUE(in) << "run from the source directory";
  std::stringstream golden;
  golden << in.rdbuf();
  const std::string text = one_rule_grammar().save();
  EXPECT_EQ(text, golden.str());
  // Every terminal has a definition: no declared-terminal list at all.
  EXPECT_EQ(text.find("quenvik_declared_terminals"), std::string::npos);
  EXPECT_EQ(one_rule_grammar().save(), text) << "a second save is identical";
}

TEST(SavedGrammarWriter, MeasuredWidthIgnoresTheGlobalFlags) {
  // The global flags are saved beside the pattern, in the lexer
  // configuration; the pattern's width is its own (re.X would make "a b"
  // match two characters).
  SavedGrammar g = build({terminal_test::re("X", "a b")}, {"X"}, {rule("start", {T("X")})}, {"start"}, false);
  g.options.g_regex_flags = 64;
  const json doc = json::parse(g.save());
  EXPECT_EQ(doc["memo"]["0"]["pattern"]["_width"], json({3, 3}));
  EXPECT_EQ(doc["data"]["parser"]["lexer_conf"]["g_regex_flags"], 64);
}

TEST(SavedGrammarWriter, RichGrammarRecords) {
  const SavedGrammar g = rich_grammar();
  const std::string text = g.save();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  EXPECT_EQ(g.save(), text);
  const json doc = json::parse(text);

  // The memo is an object: "10" and "11" come right after "1", before "2".
  const auto at = [&](const char* key) { return text.find(std::string("\n    \"") + key + "\": {"); };
  EXPECT_LT(at("0"), at("1"));
  EXPECT_LT(at("1"), at("10"));
  EXPECT_LT(at("10"), at("11"));
  EXPECT_LT(at("11"), at("2"));
  ASSERT_EQ(doc["memo"].size(), 12u);

  // Declared terminals in id order; "$END" never.
  EXPECT_EQ(doc["quenvik_declared_terminals"], json({"DECL", "ZZZ"}));

  // Pattern records: a literal has no _width; a regexp without a cached
  // width is measured now; flags print sorted; an unbounded maximum prints
  // as 2^64 - 1; negative priorities keep their sign.
  EXPECT_EQ(doc["memo"]["0"], json::parse(R"({"__type__": "TerminalDef", "name": "A", "priority": 0,
      "pattern": {"__type__": "PatternStr", "flags": [], "raw": "\"a\"", "value": "a"}})"));
  EXPECT_EQ(doc["memo"]["1"], json::parse(R"({"__type__": "TerminalDef", "name": "NAME", "priority": -2,
      "pattern": {"__type__": "PatternRE", "_width": [1, 18446744073709551615], "flags": ["i", "s"],
                  "raw": null, "value": "[a-z]+"}})"));
  EXPECT_NE(text.find("\"priority\": -2"), std::string::npos);
  EXPECT_NE(text.find("18446744073709551615"), std::string::npos);

  // Rule records, memo "3" + j for rule j.
  EXPECT_EQ(doc["memo"]["5"], json::parse(R"({"__type__": "Rule", "alias": "pair", "order": 0,
      "origin": {"__type__": "NonTerminal", "name": "item"},
      "expansion": [{"__type__": "Terminal", "filter_out": false, "name": "A"},
                    {"__type__": "Terminal", "filter_out": false, "name": "NAME"}],
      "options": {"__type__": "RuleOptions", "empty_indices": [], "expand1": false, "keep_all_tokens": true,
                  "priority": -3, "template_source": null}})"));
  EXPECT_EQ(doc["memo"]["7"]["expansion"][1],
            json::parse(R"({"__type__": "Terminal", "filter_out": true, "name": "A"})"));
  EXPECT_EQ(doc["memo"]["9"]["options"]["template_source"], "wrapped");
  EXPECT_EQ(doc["memo"]["9"]["options"]["expand1"], true);
  EXPECT_EQ(doc["memo"]["3"]["options"]["template_source"], nullptr) << "display name equals the origin";
  EXPECT_EQ(doc["memo"]["10"]["options"]["priority"], 5);
  EXPECT_EQ(doc["memo"]["10"]["order"], 3);
  EXPECT_EQ(doc["memo"]["11"]["options"]["empty_indices"], json({false, true}));

  // References and configuration objects.
  const json refs = json::parse(R"([{"@": 3}, {"@": 4}, {"@": 5}, {"@": 6}, {"@": 7}, {"@": 8}, {"@": 9},
                                    {"@": 10}, {"@": 11}])");
  EXPECT_EQ(doc["data"]["rules"], refs);
  EXPECT_EQ(doc["data"]["parser"]["parser_conf"],
            (json{{"__type__", "ParserConf"}, {"parser_type", "lalr"}, {"rules", refs}, {"start", {"start", "item"}}}));
  EXPECT_EQ(doc["data"]["parser"]["lexer_conf"]["terminals"], json::parse(R"([{"@": 0}, {"@": 1}, {"@": 2}])"));
  EXPECT_EQ(doc["data"]["parser"]["lexer_conf"]["ignore"], json({"WS"}));
  EXPECT_EQ(doc["data"]["parser"]["lexer_conf"]["g_regex_flags"], 8);
  EXPECT_EQ(doc["data"]["options"]["priority"], nullptr) << "priorities off";
  EXPECT_EQ(doc["data"]["options"]["keep_all_tokens"], true);
  EXPECT_EQ(doc["data"]["options"]["start"], json({"start", "item"}));

  // The table: every cell, a terminal's from its action (reduce r prints
  // ["reduce", r]) and a non-terminal's goto as a shift; nothing else.
  const ParseTable& t = g.table;
  const json& states = doc["data"]["parser"]["parser"]["states"];
  ASSERT_EQ(states.size(), t.state_count);
  bool saw_reduce = false, saw_goto = false;
  for (std::uint32_t s = 0; s < t.state_count; ++s) {
    const json& st = states.at(std::to_string(s));
    std::size_t entries = 0;
    for (std::uint32_t k = 0; k < t.terminal_count(); ++k) {
      const std::int32_t c = t.action(s, k);
      if (c == kNoAction) continue;
      ++entries;
      saw_reduce |= is_reduce_cell(c);
      EXPECT_EQ(st.at(t.id_to_token[k]), is_reduce_cell(c) ? json({"reduce", reduced_rule(c)}) : json({"shift", c}));
    }
    for (std::uint32_t n = 0; n < t.nonterminal_count(); ++n) {
      const std::int32_t c = t.goto_state(s, n);
      if (c == kNoAction) continue;
      ++entries;
      saw_goto = true;
      EXPECT_EQ(st.at(t.nonterm_names[n]), json({"shift", c}));
    }
    EXPECT_EQ(st.size(), entries) << "state " << s;
  }
  EXPECT_TRUE(saw_reduce && saw_goto);
  EXPECT_EQ(doc["data"]["parser"]["parser"]["start_states"], json::parse(R"({"item": 0, "start": 1})"));
  json end_states = json::object();
  for (const auto& [name, s] : t.end_states) end_states[name] = s;
  EXPECT_EQ(doc["data"]["parser"]["parser"]["end_states"], end_states);
}

TEST(SavedGrammarWriter, StringsEscapeOnlyQuotesBackslashesAndControls) {
  SavedGrammar g = one_rule_grammar();
  g.terminals[0].pattern.value = "a\"\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9";
  const std::string text = g.save();
  EXPECT_NE(text.find(R"("value": "a\"\\\b\f\n\r\t\u0001\u001f)"
                      "\x7f/\xc3\xa9\""),
            std::string::npos)
      << text;
}

TEST(SavedGrammarWriter, ConstantOptionsWhateverTheInstanceHolds) {
  SavedGrammar g = one_rule_grammar();
  g.options.lexer = "basic";
  g.options.ambiguity = "explicit";
  g.options.priority = "invert";
  g.options.maybe_placeholders = false;
  g.options.ordered_sets = false;
  g.options.propagate_positions = true;
  g.options.translate_python_regex = true;
  const json doc = json::parse(g.save());
  const json& o = doc["data"]["options"];
  EXPECT_EQ(o.size(), 24u);
  for (const char* key : {"_plugins", "lexer_callbacks"}) EXPECT_EQ(o[key], json::object()) << key;
  for (const char* key : {"edit_terminals", "postlex", "source_path", "transformer", "tree_class"})
    EXPECT_EQ(o[key], nullptr) << key;
  for (const char* key : {"cache", "cache_grammar", "debug", "regex", "strict"}) EXPECT_EQ(o[key], false) << key;
  EXPECT_EQ(o["import_paths"], json::array());
  EXPECT_EQ(o["lexer"], "basic");
  EXPECT_EQ(o["ambiguity"], "explicit");
  EXPECT_EQ(o["priority"], "invert");
  EXPECT_EQ(o["maybe_placeholders"], false);
  EXPECT_EQ(o["ordered_sets"], false);
  EXPECT_EQ(o["propagate_positions"], true);
  EXPECT_EQ(doc["data"]["parser"]["lexer_conf"]["lexer_type"], "basic");
  EXPECT_EQ(doc["data"]["parser"]["lexer_conf"]["translate_python_regex"], true);
}

TEST(SavedGrammarWriter, Refusals) {
  // Not LALR: refused before anything else, even a terminal whose width
  // cannot be measured.
  SavedGrammar g = one_rule_grammar();
  g.terminals[0].pattern.width.reset();
  g.terminals[0].pattern.value = "(";
  g.options.parser = "earley";
  auto earley = to_canonical_json(g.table, g.terminals, g.ignore, g.start, g.options);
  ASSERT_FALSE(earley);
  EXPECT_EQ(earley.error(), "save is only implemented for the LALR(1) parser.");

  g.options.parser = "lalr";
  auto width = to_canonical_json(g.table, g.terminals, g.ignore, g.start, g.options);
  ASSERT_FALSE(width);
  EXPECT_EQ(width.error().rfind("terminal X: width: uncompilable regex `(`: ", 0), 0u) << width.error();

  // A name that is not UTF-8 cannot be written as JSON.
  g = one_rule_grammar();
  g.ignore = {"\xff"};
  auto bad = to_canonical_json(g.table, g.terminals, g.ignore, g.start, g.options);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("serialize envelope: ", 0), 0u) << bad.error();
}

// Running out of memory while the document is built or written ends in
// std::bad_alloc at every allocation, never in the end of the process (the
// document's values die without allocating), and the next save is whole.
TEST(SavedGrammarWriter, ASaveThatRunsOutOfMemoryEndsInBadAllocAtEveryAllocation) {
  const SavedGrammar g = rich_grammar();
  const std::string expected = g.save();
  int failures = 0;
  for (long n = 0;; ++n) {
    failing_allocator::fail_after(n);
    try {
      auto text = to_canonical_json(g.table, g.terminals, g.ignore, g.start, g.options);
      failing_allocator::stop_failing();
      ASSERT_TRUE(text) << text.error();
      break;
    } catch (const std::bad_alloc&) {
      failing_allocator::stop_failing();
      ++failures;
    }
  }
  EXPECT_GT(failures, 100);
  EXPECT_EQ(g.save(), expected);
}

}  // namespace
