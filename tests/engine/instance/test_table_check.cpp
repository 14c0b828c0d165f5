// The load-time check of a parse table's reductions: damage that leaves
// every number in range but breaks a parse (a goto that a reduction needs,
// a reduction longer than the stacks under it, a shift of the end of the
// input, reductions that run on for ever without a shift) or the reading of
// its tree (a rule whose symbols are not those of the states it pops) is a
// load error naming the cell and the rule, where the parse or the tree's
// reader would have failed with a broken-invariant text; damage that the
// table and the rules still vouch for loads and parses to trees that read
// to their leaves; and every table the builder makes for a grammar whose
// parses end passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
#include "tests/engine/support/parse_runs.h"
#include "tests/engine/support/tree_reading.h"

namespace {

using namespace saved_test;
using namespace parse_runs;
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
      {"unit chains", "?start: a\n?a: b\n?b: c | \"[\" start \"]\"\n?c: \"x\" | d\nd: \"y\"\n", {"start", "b"}},
      {"nested empty rules", "start: x0 \"!\" x0\nx0: x1 x1\nx1: x2 x2\nx2: x3 x3 | \"a\"\nx3: | \"b\"\n", {"start"}},
      {"empty rules around recursion",
       "start: l \";\" r\nl: l item |\nitem: opt \"i\"\nopt: | \"o\"\nr: \"r\" r |\n",
       {"start", "l"}},
      // Grammars whose start derives itself, which a parse accepts before
      // the reduction that would loop.
      {"a start rule of itself", "start: start | \"x\"\n", {"start"}},
      {"a start rule of itself and an empty rule", "start: start e | \"x\"\ne:\n", {"start"}},
      // Loops that priorities make where only the accept leaves: no input
      // reaches them.
      {"a loop after the accept", "start: \"x\" | a\na.3: a | start\n", {"start"}},
      {"an empty loop after the accept", "start: start e | \"x\"\ne.2: e |\n", {"start"}},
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

// Statements over sums, with an inlined list of statements, an aliased
// alternative, expand-single-child rules and an optional inlined list.
constexpr const char* kStatements = R"tolm(
start: _stmts
_stmts: stmt*
stmt: NAME "=" expr ";" | "print" expr ";" -> show
?expr: expr "+" term | term
?term: NAME | NUMBER | "(" expr ")" | "[" [_items] "]"
_items: expr ("," expr)*
NAME: /[a-z]+/
NUMBER: /[0-9]+/
%ignore " "
)tolm";
const char* const kStatementTexts[] = {"a = 1;", "print (1 + b);", "x = [1, 2, [3]] + y;", "a = ;", "print [];", ""};

// The saved table of `grammar` (basic lexer), as the writer numbers it.
json saved_table(const std::string& grammar) {
  InstanceOptions options;
  options.lexer = RequestedLexer::Basic;
  auto built = TolmInstance::from_grammar(grammar, std::move(options));
  EXPECT_TRUE(built) << display_build_error(built.error());
  if (!built) return json();
  auto text = built->to_canonical_json();
  EXPECT_TRUE(text) << text.error();
  return text ? json::parse(*text) : json();
}

json statements_document() { return saved_table(kStatements); }

// Loads `doc` with the basic lexer.
std::expected<TolmInstance, BuildError> load_basic(const json& doc) {
  InstanceOptions options;
  options.lexer = RequestedLexer::Basic;
  return TolmInstance::from_json(doc.dump(), std::move(options));
}

// `doc` is refused at load with `message`.
void expect_load_error(const json& doc, const std::string& name, const std::string& message) {
  auto loaded = load_basic(doc);
  ASSERT_FALSE(loaded) << name;
  EXPECT_EQ(loaded.error().kind, BuildError::Kind::Load) << name;
  EXPECT_EQ(display_build_error(loaded.error()), message) << name;
}

// The memo record of the `alternative`-th rule of `origin`, in rule order.
json& rule_of(json& doc, const std::string& origin, int alternative) {
  for (const json& ref : doc["data"]["parser"]["parser_conf"]["rules"]) {
    json& rule = doc["memo"][std::to_string(ref["@"].get<int>())];
    if (rule["origin"]["name"] == origin && alternative-- == 0) return rule;
  }
  ADD_FAILURE() << "no rule " << origin;
  static json none;
  return none;
}
json& symbol_of(json& doc, const std::string& origin, int alternative, int place) {
  return rule_of(doc, origin, alternative)["expansion"][static_cast<std::size_t>(place)];
}

// A rule name changed in origins and expansions, and unless told otherwise
// in the state keys.
void rename_rule(json& doc, const std::string& from, const std::string& to, bool in_states = true) {
  for (auto& [id, entry] : doc["memo"].items()) {
    if (entry["__type__"] != "Rule") continue;
    if (entry["origin"]["name"] == from) entry["origin"]["name"] = to;
    for (json& s : entry["expansion"])
      if (s["__type__"] == "NonTerminal" && s["name"] == from) s["name"] = to;
  }
  if (!in_states) return;
  for (auto& [id, state] : doc["data"]["parser"]["parser"]["states"].items())
    if (state.contains(from)) {
      state[to] = state[from];
      state.erase(from);
    }
}

// Every text parses to a tree that reads to its leaves or fails with an
// ordinary parse error.
void expect_sound_parses(const TolmInstance& instance, const std::string& what) {
  int trees = 0;
  for (const char* text : kStatementTexts) {
    auto parsed = instance.parse(text, std::nullopt, nullptr);
    if (parsed) {
      ++trees;
      const auto unreadable = test_support::unreadable_in_tree(*parsed->result, *parsed->tables);
      EXPECT_FALSE(unreadable) << what << ", " << text << ": " << *unreadable;
    } else {
      const auto message = parse_error_message(parsed.error());
      EXPECT_FALSE(message && message->starts_with("internal")) << what << ", " << text << ": " << *message;
    }
  }
  EXPECT_GE(trees, 3) << what;
}

// In the statements grammar's saved table (as the writer numbers it)
// rules[9] is term: "(" expr ")" and rules[10] term: "[" _items "]", and
// state 23, entered on ")", reduces rules[9].
TEST(TableCheck, RulesThatDoNotSpellTheirStatesAreLoadErrors) {
  struct Row {
    const char* name;
    std::function<void(json&)> damage;
    const char* load_message;
  };
  const Row rows[] = {
      {"two symbols of a rule swapped",
       [](json& d) { std::swap(symbol_of(d, "stmt", 0, 0), symbol_of(d, "stmt", 0, 1)); },
       "state 22, key \"NAME\": reduce by rules[3] (`stmt`) pops state 7 for expansion[1] (`NAME`), but state 7 is "
       "entered by a shift of `EQUAL`"},
      {"a terminal and a non-terminal of a rule swapped",
       [](json& d) { std::swap(symbol_of(d, "stmt", 0, 2), symbol_of(d, "stmt", 0, 3)); },
       "state 22, key \"NAME\": reduce by rules[3] (`stmt`) pops state 22 for expansion[3] (`expr`), but state 22 is "
       "entered by a shift of `SEMICOLON`"},
      {"the names of an inlined rule and a plain one swapped",
       [](json& d) { std::swap(symbol_of(d, "start", 0, 0)["name"], symbol_of(d, "stmt", 0, 2)["name"]); },
       "state 4, key \"$END\": reduce by rules[0] (`start`) pops state 4 for expansion[0] (`expr`), but state 4 is "
       "entered by a goto on `_stmts`"},
      {"the names of two terminals swapped",
       [](json& d) { std::swap(symbol_of(d, "term", 1, 0)["name"], symbol_of(d, "stmt", 0, 1)["name"]); },
       "state 11, key \"SEMICOLON\": reduce by rules[8] (`term`) pops state 11 for expansion[0] (`EQUAL`), but state "
       "11 "
       "is entered by a shift of `NUMBER`"},
      {"the origins of two rules swapped",
       [](json& d) { std::swap(rule_of(d, "stmt", 1)["origin"], rule_of(d, "_items", 0)["origin"]); },
       "state 21, key \"NAME\": reduce by rules[4] (`_items`) can uncover state 0, which has no goto for `_items`"},
      {"two rules of one origin and length swapped in the rule list",
       [](json& d) {
         json& rules = d["data"]["parser"]["parser_conf"]["rules"];
         std::swap(rules[9], rules[10]);
       },
       "state 23, key \"SEMICOLON\": reduce by rules[9] (`term`) pops state 23 for expansion[2] (`RSQB`), but state 23 "
       "is entered by a shift of `RPAR`"},
      {"the inlining of a rule changed in the rules only",
       [](json& d) { rename_rule(d, "_items", "items", /*in_states=*/false); },
       "state 9, key \"_items\": names neither a known terminal (nor `$END`) nor a rule origin"},
      {"a reduce cell by another rule of the same origin and length",
       [](json& d) { d["data"]["parser"]["parser"]["states"]["23"]["RPAR"] = {"reduce", 10}; },
       "state 23, key \"RPAR\": reduce by rules[10] (`term`) pops state 23 for expansion[2] (`RSQB`), but state 23 is "
       "entered by a shift of `RPAR`"},
  };
  const json base = statements_document();
  for (const Row& row : rows) {
    json doc = base;
    row.damage(doc);
    expect_load_error(doc, row.name, row.load_message);
  }
}

TEST(TableCheck, DamageThatTheRulesStillVouchForLoads) {
  struct Row {
    const char* name;
    std::function<void(json&)> damage;
  };
  const Row rows[] = {
      {"expand-single-child flags swapped",
       [](json& d) {
         std::swap(rule_of(d, "stmt", 0)["options"]["expand1"], rule_of(d, "expr", 0)["options"]["expand1"]);
         std::swap(rule_of(d, "stmt", 1)["options"]["expand1"], rule_of(d, "term", 3)["options"]["expand1"]);
       }},
      {"filter flags swapped",
       [](json& d) {
         std::swap(symbol_of(d, "stmt", 0, 0)["filter_out"], symbol_of(d, "stmt", 0, 1)["filter_out"]);
         std::swap(symbol_of(d, "term", 2, 0)["filter_out"], symbol_of(d, "term", 2, 1)["filter_out"]);
       }},
      {"keep_all_tokens set", [](json& d) { rule_of(d, "term", 3)["options"]["keep_all_tokens"] = true; }},
      {"expand-single-child set on inlined rules",
       [](json& d) {
         rule_of(d, "_items", 1)["options"]["expand1"] = true;
         rule_of(d, "_stmts", 0)["options"]["expand1"] = true;
       }},
      {"the inlining of two rules swapped",
       [](json& d) {
         rename_rule(d, "_items", "items");
         rename_rule(d, "stmt", "_stmt");
       }},
      {"placeholders moved",
       [](json& d) { rule_of(d, "stmt", 1)["options"]["empty_indices"] = {true, false, false, false}; }},
  };
  const json base = statements_document();
  for (const Row& row : rows) {
    json doc = base;
    row.damage(doc);
    auto loaded = load_basic(doc);
    ASSERT_TRUE(loaded) << row.name << ": " << display_build_error(loaded.error());
    expect_sound_parses(*loaded, row.name);
  }
}

}  // namespace

json& states_of(json& doc) { return doc["data"]["parser"]["parser"]["states"]; }
// The state that `from` enters on `symbol`.
std::string target(json& doc, const std::string& from, const std::string& symbol) {
  return std::to_string(states_of(doc)[from][symbol][1].get<int>());
}

constexpr const char* kAssignments = R"tolm(
start: (assign ";")*
assign: NAME "=" expr
?expr: expr "+" term -> add
     | term
?term: NUMBER -> number
     | NAME -> var
     | "(" expr ")"
NAME: /[a-z_]+/
NUMBER: /[0-9]+/
%ignore /\s+/
)tolm";

// What the load refuses is what a parse meets: the first row below, made
// past the loader, loops in the parse until its guard proves the loop and
// names its rule.
TEST(TableCheck, ARunThatTheLoadRefusesLoopsInTheParse) {
  auto sound = load_saved_grammar(saved_table(kAssignments), true);
  ASSERT_TRUE(sound) << sound.error();
  CompiledGrammar damaged = *sound;
  ParseTable& t = damaged.parse_table;
  const auto start = std::find(t.nonterm_names.begin(), t.nonterm_names.end(), "start") - t.nonterm_names.begin();
  t.goto_cells[static_cast<std::size_t>(start)] = 0;
  auto parsed = parse_with(damaged, "start", "a = 1;");
  ASSERT_FALSE(parsed);
  const auto* e = parsed.error().get_if<ParseError::Grammar>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message,
            "Reductions in Terminal('$END') go round for ever without a shift, by the rules: \n\t- <start : >");
  auto checked = check_table_reductions(t);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "state 0, key \"$END\": reduce by rules[1] (`start`) starts a run of reductions that comes back to state 0 "
            "without a shift");
}

// Runs of reductions on one lookahead that never shift: the parse would
// only stop at its guard.
TEST(TableCheck, ReductionsThatNeverShiftAreLoadErrors) {
  struct Row {
    const char* name;
    const char* grammar;
    std::function<void(json&)> damage;
    const char* load_message;
  };
  const Row rows[] = {
      // The start state reduces start: (empty) on $END and goes to on
      // `start`, which now leads back to itself.
      {"the start state's goto on an empty rule pointed back at it", kAssignments,
       [](json& d) { states_of(d)["0"]["start"] = {"shift", 0}; },
       "state 0, key \"$END\": reduce by rules[1] (`start`) starts a run of reductions that comes back to state 0 "
       "without a shift"},
      // State 0 reduces a: (empty) on X, goes to on `a` to a state that
      // reduces b: (empty), whose goto now leads to state 0 again: the
      // stack grows for ever.
      {"empty rules that push a state above a copy of itself", "start: a b \"x\"\na: \"y\" |\nb: \"z\" |\n",
       [](json& d) { states_of(d)[target(d, "0", "a")]["b"] = {"shift", 0}; },
       "state 0, key \"X\": reduce by rules[2] (`a`) starts a run of reductions that comes back to state 0 without "
       "a shift"},
      // A new rule b: a, by which the state entered on `a` now reduces: the
      // run goes to on `b` from the start state, to a state that reduces
      // a: b, and back. Every state it pops was entered on the symbol that
      // the rule has there.
      {"unit rules through gotos", "start: a\na: b | \"x\"\nb: \"y\"\n",
       [](json& d) {
         json rule = rule_of(d, "b", 0);
         rule["expansion"] = json::array({symbol_of(d, "start", 0, 0)});
         rule["order"] = 1;
         d["memo"]["99"] = rule;
         json& rules = d["data"]["parser"]["parser_conf"]["rules"];
         rules.push_back({{"@", 99}});
         states_of(d)[target(d, "0", "a")]["$END"] = {"reduce", rules.size() - 1};
       },
       "state 4, key \"$END\": reduce by rules[1] (`a`) starts a run of reductions that comes back to state 4 without "
       "a shift"},
  };
  for (const Row& row : rows) {
    json doc = saved_table(row.grammar);
    row.damage(doc);
    expect_load_error(doc, row.name, row.load_message);
  }
}

// Small random tables that pass the other checks: the check finds a run
// that never ends exactly when input leads a parse into one, from a stack
// of up to eight states; a run that only other paths of the table would
// reach refuses nothing.
TEST(TableCheck, RunsFoundAreThoseThatInputRunsOn) {
  std::mt19937 rng(20261217);
  int loops = 0, sound = 0, unreached = 0;
  for (int trial = 0; trial < 30000; ++trial) {
    const ParseTable t = random_table(rng);
    const std::uint32_t end = t.end_states.front().second;
    auto checked = check_table_reductions(t);
    if (!checked && checked.error().find("starts a run of reductions") == std::string::npos) continue;
    const bool runs = input_reaches_a_run_on(t, 0, end, 8);
    ASSERT_EQ(runs, !checked) << "trial " << trial << ": " << (checked ? "passes" : checked.error());
    ++(runs ? loops : sound);
    if (!runs && a_path_runs_on(t, end, 6)) ++unreached;
  }
  EXPECT_GT(loops, 1000);
  EXPECT_GT(sound, 1000);
  EXPECT_GT(unreached, 100);
}
