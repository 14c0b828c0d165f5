// The load-time check of a parse table's reductions: damage that leaves
// every number in range but breaks a parse (a goto that a reduction needs,
// a reduction longer than the stacks under it, a shift of the end of the
// input) is a load error naming the cell, where the parse would have failed
// with a broken-invariant text; and every table the builder makes passes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/grammars/builtin_grammars.h"
#include "engine/instance/json_loader.h"
#include "engine/instance/table_check.h"
#include "engine/instance/tolm.h"
#include "engine/lalr/run.h"
#include "engine/lex/lexer.h"
#include "tests/engine/fixtures/generated_grammar.h"
#include "tests/engine/fixtures/json_grammar.h"
#include "tests/engine/fixtures/saved_grammar_fixture.h"

namespace {

using namespace saved_test;
using qvfixture::json_grammar_text;
using json = nlohmann::json;

std::expected<TreeArena, ParseError> parse_with(const CompiledGrammar& g, const std::string& start,
                                                const std::string& text) {
  auto lexer = build_basic_lexer(g.lexer_conf, LexerBuildOptions{LexerBuildOptions::Full{false}});
  EXPECT_TRUE(lexer) << lexer.error().message();
  LalrRunConfig config;
  config.source.value = TokenSource::Basic{*lexer};
  config.tables = std::make_shared<const ParseTable>(g.parse_table);
  config.text = text;
  config.start = start;
  return run_lalr_parse(config, nullptr);
}

// The rich grammar's table (terminals A NAME WS DECL ZZZ $END; non-terminals
// start item _group wrapped{NAME}; start states item 0 and start 1): state 2
// is entered on A from states 0, 1 and 9 and reduces item: A; state 8 is
// entered on item from state 1 and reduces start: item; state 9 is the end
// state of start.
TEST(TableCheck, DamageThatBreaksAParseIsALoadError) {
  struct Row {
    const char* name;
    const char* patch;
    std::function<void(ParseTable&)> damage;  // the same damage, past the loader
    const char* start;
    const char* text;
    const char* parse_message;  // what the parse said of the damaged table
    const char* load_message;
  };
  const Row rows[] = {
      {"missing goto", R"([{"op": "remove", "path": "/data/parser/parser/states/9/item"}])",
       [](ParseTable& t) { t.goto_cells[9 * 4 + 1] = -1; }, "start", "a a", "internal: no goto for non-terminal id 1",
       "state 2, key \"A\": reduce by rules[8] (`item`) can uncover state 9, which has no goto for `item`"},
      {"reduction longer than the stack",
       R"([{"op": "replace", "path": "/data/parser/parser/states/8/A", "value": ["reduce", 1]}])",
       [](ParseTable& t) { t.action_cells[8 * 6 + 0] = reduce_cell(1); }, "start", "a a",
       "internal: reduce underflows the value stack (inconsistent table)",
       "state 8, key \"A\": reduce by rules[1] (`start`) pops 2 states, but a stack from start state 1 can reach this "
       "state with 1 above it"},
      {"shift of the end", R"([{"op": "replace", "path": "/data/parser/parser/states/2/$END", "value": ["shift", 2]}])",
       [](ParseTable& t) { t.action_cells[2 * 6 + 5] = 2; }, "item", "a", "internal: shift action under `$END`",
       "state 2, key \"$END\": shift to state 2 at the end of the input"},
  };
  const json base = json::parse(rich_grammar().save());
  auto sound = load_saved_grammar(base, true);
  ASSERT_TRUE(sound) << sound.error();
  for (const Row& row : rows) {
    CompiledGrammar damaged = *sound;
    row.damage(damaged.parse_table);
    auto parsed = parse_with(damaged, row.start, row.text);
    ASSERT_FALSE(parsed) << row.name;
    const auto* e = parsed.error().get_if<ParseError::Callback>();
    ASSERT_NE(e, nullptr) << row.name;
    EXPECT_EQ(e->message, row.parse_message) << row.name;

    auto loaded = load_saved_grammar(base.patch(json::parse(row.patch)), true);
    ASSERT_FALSE(loaded) << row.name;
    EXPECT_EQ(loaded.error(), row.load_message) << row.name;
    auto checked = check_table_reductions(damaged.parse_table);
    ASSERT_FALSE(checked) << row.name;
    EXPECT_EQ(checked.error(), row.load_message) << row.name;
  }
}

// What no parse can reach is not held against the table: a state that no
// start state leads to, and the paths that only such a state opens.
TEST(TableCheck, UnreachableStatesAreNotChecked) {
  const json base = json::parse(rich_grammar().save());
  const char* patches[] = {
      // State 14 reduces start: start item with nothing under it.
      R"([{"op": "add", "path": "/data/parser/parser/states/14", "value": {"A": ["reduce", 1]}}])",
      // ... and shifts into state 8, whose reduction would then uncover it.
      R"([{"op": "add", "path": "/data/parser/parser/states/14", "value": {"NAME": ["shift", 8]}}])",
  };
  for (const char* patch : patches) {
    auto loaded = load_saved_grammar(base.patch(json::parse(patch)), true);
    EXPECT_TRUE(loaded) << patch << ": " << loaded.error();
  }
  // Once a start state leads there, the same cells are refused.
  auto reached = load_saved_grammar(
      base.patch(
          json::parse(R"([{"op": "add", "path": "/data/parser/parser/states/14", "value": {"NAME": ["shift", 8]}},
                                 {"op": "add", "path": "/data/parser/parser/states/0/ZZZ", "value": ["shift", 14]}])")),
      true);
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error(),
            "state 8, key \"A\": reduce by rules[0] (`start`) can uncover state 14, which has no goto for `start`");
}

// Every table the builder makes passes, with several starts, empty rules,
// templates, EBNF and the built-in grammars; and through a save and a load.
TEST(TableCheck, BuiltTablesPass) {
  struct Row {
    std::string name;
    std::string grammar;
    std::vector<std::string> start;
  };
  auto python = load_builtin_grammar(std::nullopt, "python.tolm");
  ASSERT_TRUE(python);
  auto tolm = load_builtin_grammar(std::nullopt, "tolm.tolm");
  ASSERT_TRUE(tolm);
  const Row rows[] = {
      {"python", python->second, {"file_input", "single_input", "eval_input"}},
      {"tolm", tolm->second, {"start"}},
      {"json", json_grammar_text(), {"value"}},
      {"generated", qvfixture::generated_grammar(40), {"start"}},
      {"empty rules and nesting",
       "start: a b? c* \";\" | \"x\" start \"y\"\na: | \"a\" a\nb: \"b\" [c] \"!\"\nc: (\"c\" | \"e\" a \"d\")+\n",
       {"start", "a", "c"}},
      {"left and right recursion",
       "start: start \"+\" t | t\nt: f \"*\" t | f\nf: \"n\" | \"(\" start \")\"\n",
       {"start", "t"}},
  };
  for (const Row& row : rows) {
    InstanceOptions options;
    options.start = row.start;
    options.lexer = RequestedLexer::Basic;
    auto built = TolmInstance::from_grammar(row.grammar, std::move(options));
    ASSERT_TRUE(built) << row.name << ": " << display_build_error(built.error());
    auto checked = check_table_reductions(*built->tables);
    EXPECT_TRUE(checked) << row.name << ": " << checked.error();
    auto text = built->to_canonical_json();
    ASSERT_TRUE(text) << row.name;
    auto loaded = TolmInstance::from_json(*text, InstanceOptions{});
    EXPECT_TRUE(loaded) << row.name << ": " << display_build_error(loaded.error());
  }
  auto rich = load_saved_grammar(json::parse(rich_grammar().save()), true);
  ASSERT_TRUE(rich) << rich.error();
  EXPECT_TRUE(check_table_reductions(rich->parse_table));
}

}  // namespace
