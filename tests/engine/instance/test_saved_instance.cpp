// Instances and saved JSON: the merge of saved and caller options, building
// an instance from a saved document (checks in order, kinds of the errors),
// and saving an instance.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "engine/instance/json_loader.h"
#include "engine/instance/saved_options.h"
#include "engine/instance/tolm.h"
#include "tests/engine/fixtures/instance_fixtures.h"
#include "tests/engine/fixtures/saved_grammar_fixture.h"

namespace {

using namespace quenvik;
using json = nlohmann::json;

TEST(MergeSavedOptions, Table) {
  struct Row {
    const char* saved;                             // data.options
    std::function<void(InstanceOptions&)> caller;  // the caller's settings
    std::function<void(const InstanceOptions&)> check;
    const char* message = nullptr;  // a refusal instead
    BuildError::Kind kind = BuildError::Kind::Load;
  };
  const auto none = [](InstanceOptions&) {};
  const auto lexer_is = [](RequestedLexer l) { return [l](const InstanceOptions& o) { EXPECT_EQ(o.lexer, l); }; };
  const Row rows[] = {
      // The lexer is adopted when the caller leaves it and the parser is the same.
      {R"({"parser": "lalr", "lexer": "contextual"})", none, lexer_is(RequestedLexer::Contextual)},
      {R"({"parser": "lalr", "lexer": "standard"})", none, lexer_is(RequestedLexer::Basic)},
      {R"({"parser": "lalr", "lexer": "basic"})", none, lexer_is(RequestedLexer::Basic)},
      {R"({"parser": "earley", "lexer": "dynamic_complete"})",
       [](InstanceOptions& o) { o.parser = ParserKind::Earley; }, lexer_is(RequestedLexer::DynamicComplete)},
      {R"({"parser": "lalr", "lexer": "contextual"})", [](InstanceOptions& o) { o.lexer = RequestedLexer::Basic; },
       lexer_is(RequestedLexer::Basic)},
      // No saved parser, or another one: not adopted, and not even read.
      {R"({"lexer": "basic"})", none, lexer_is(RequestedLexer::Auto)},
      {R"({"parser": "lalr", "lexer": "bogus"})", [](InstanceOptions& o) { o.parser = ParserKind::Earley; },
       lexer_is(RequestedLexer::Auto)},
      {R"({"parser": "lalr", "lexer": "bogus"})", [](InstanceOptions& o) { o.lexer = RequestedLexer::Basic; },
       lexer_is(RequestedLexer::Basic)},
      {R"({"parser": "lalr", "lexer": "bogus"})", none, nullptr,
       R"(unrecognized `data.options.lexer` in the saved grammar: "bogus")"},
      {R"({"parser": "LALR"})", none, nullptr, R"(unrecognized `data.options.parser` in the saved grammar: "LALR")"},
      // "auto" is something a caller asks for, never what a grammar saved.
      {R"({"parser": "lalr", "lexer": "auto"})", none, nullptr,
       R"(unrecognized `data.options.lexer` in the saved grammar: "auto")"},
      // A custom lexer must be supplied again.
      {R"({"parser": "earley", "lexer": "custom"})", none, nullptr,
       "this grammar was saved with a custom lexer, whose class the serialized form cannot carry; re-supply it at "
       "load time with lexer=custom",
       BuildError::Kind::Configuration},
      {R"({"parser": "lalr", "lexer": "custom"})", [](InstanceOptions& o) { o.lexer = RequestedLexer::Custom; },
       lexer_is(RequestedLexer::Custom)},
      // The ambiguity is checked only.
      {R"({"ambiguity": "explicit"})", none,
       [](const InstanceOptions& o) { EXPECT_EQ(o.ambiguity, Ambiguity::Resolve); }},
      {R"({"ambiguity": "resolve"})", none, nullptr},
      {R"({"ambiguity": "Auto\n"})", none, nullptr,
       R"(unrecognized `data.options.ambiguity` in the saved grammar: "Auto\n")"},
      // A saved priority replaces the caller's; absent keeps it.
      {R"({"priority": null})", none, [](const InstanceOptions& o) { EXPECT_EQ(o.priority, PriorityMode::None); }},
      {R"({"priority": "invert"})", [](InstanceOptions& o) { o.priority = PriorityMode::Normal; },
       [](const InstanceOptions& o) { EXPECT_EQ(o.priority, PriorityMode::Invert); }},
      {R"({"priority": "auto"})", [](InstanceOptions& o) { o.priority = PriorityMode::None; },
       [](const InstanceOptions& o) { EXPECT_EQ(o.priority, PriorityMode::Auto); }},
      {R"({})", [](InstanceOptions& o) { o.priority = PriorityMode::Normal; },
       [](const InstanceOptions& o) { EXPECT_EQ(o.priority, PriorityMode::Normal); }},
      {R"({"priority": "high"})", none, nullptr,
       R"(unrecognized `data.options.priority` in the saved grammar: "high")"},
      // keep_all_tokens and ordered_sets: the saved value wins.
      {R"({"keep_all_tokens": true, "ordered_sets": false})", none,
       [](const InstanceOptions& o) {
         EXPECT_TRUE(o.keep_all_tokens);
         EXPECT_FALSE(o.ordered_sets);
       }},
      {R"({"keep_all_tokens": false})", [](InstanceOptions& o) { o.keep_all_tokens = true; },
       [](const InstanceOptions& o) { EXPECT_FALSE(o.keep_all_tokens); }},
      // maybe_placeholders: only when the caller gave none.
      {R"({"maybe_placeholders": false})", none,
       [](const InstanceOptions& o) { EXPECT_EQ(o.maybe_placeholders, false); }},
      {R"({"maybe_placeholders": false})", [](InstanceOptions& o) { o.maybe_placeholders = true; },
       [](const InstanceOptions& o) { EXPECT_EQ(o.maybe_placeholders, true); }},
      // In order: the parser before the custom refusal before the lexer.
      {R"({"parser": "x", "lexer": "custom"})", none, nullptr,
       R"(unrecognized `data.options.parser` in the saved grammar: "x")"},
      {R"({"parser": "lalr", "lexer": "bogus", "priority": "bogus"})", none, nullptr,
       R"(unrecognized `data.options.lexer` in the saved grammar: "bogus")"},
  };
  for (const Row& row : rows) {
    auto saved = read_saved_options(json{{"data", {{"options", json::parse(row.saved)}}}});
    ASSERT_TRUE(saved) << row.saved;
    InstanceOptions options;
    row.caller(options);
    auto merged = merge_saved_options(*saved, options);
    if (row.message) {
      ASSERT_FALSE(merged) << row.saved;
      EXPECT_EQ(display_build_error(merged.error()), row.message);
      EXPECT_EQ(merged.error().kind, row.kind) << row.saved;
    } else {
      ASSERT_TRUE(merged) << row.saved << ": " << display_build_error(merged.error());
      if (row.check) row.check(options);
    }
  }
}

std::string rich_text() { return saved_test::rich_grammar().save(); }

std::string patched(const char* patch) { return json::parse(rich_text()).patch(json::parse(patch)).dump(); }

TEST(InstanceFromJson, SavedInstanceSavesTheSameTextAndParses) {
  const std::string text = rich_text();
  auto instance = TolmInstance::from_json(text, InstanceOptions{});
  ASSERT_TRUE(instance) << display_build_error(instance.error());
  // The saved options were merged: the contextual lexer, keep_all_tokens,
  // priorities off.
  EXPECT_EQ(instance->lexer, ResolvedLexer::Contextual);
  EXPECT_TRUE(instance->keep_all_tokens);
  EXPECT_EQ(instance->priority, PriorityMode::None);
  EXPECT_FALSE(instance->used_files);
  auto again = instance->to_canonical_json();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, text);

  auto tree = instance->parse("a  b", "start", nullptr);
  ASSERT_TRUE(tree) << instance_test::describe(tree.error());
  // The same parse over the grammar's own table.
  const saved_test::SavedGrammar g = saved_test::rich_grammar();
  LexerConf conf;
  conf.terminals = g.terminals;
  conf.ignore = g.ignore;
  auto original = TolmInstance::assemble_lexers(std::make_shared<const ParseTable>(g.table), std::move(conf), g.start,
                                                ResolvedLexer::Contextual, {}, InstanceOptions{});
  ASSERT_TRUE(original);
  EXPECT_EQ(instance_test::describe(tree), instance_test::describe(original->parse("a  b", "start", nullptr)));
}

// A grammar the caller loaded from the document is taken as it is when it
// was loaded with the maybe_placeholders the merged options give, and loaded
// again when not (its rule shapes would be another grammar's).
TEST(InstanceFromJson, GrammarTheCallerLoadedIsTakenOnlyForTheSamePlaceholders) {
  auto document = open_saved_document(rich_text());
  ASSERT_TRUE(document) << document.error();
  for (bool caller_placeholders : {true, false}) {
    for (bool loaded_with : {true, false}) {
      auto loaded = load_saved_grammar(*document, loaded_with);
      ASSERT_TRUE(loaded) << loaded.error();
      auto given = std::make_shared<const ParseTable>(std::move(loaded->parse_table));
      InstanceOptions options;
      options.maybe_placeholders = caller_placeholders;
      auto instance = TolmInstance::from_json(*document, std::move(options),
                                              TolmInstance::LoadedSavedGrammar{given, std::move(loaded->lexer_conf),
                                                                               std::move(loaded->start), loaded_with});
      ASSERT_TRUE(instance) << display_build_error(instance.error());
      EXPECT_EQ(instance->tables == given, caller_placeholders == loaded_with);
      InstanceOptions again;
      again.maybe_placeholders = caller_placeholders;
      auto fresh = TolmInstance::from_json(rich_text(), std::move(again));
      ASSERT_TRUE(fresh);
      EXPECT_EQ(instance->to_canonical_json(), fresh->to_canonical_json());
      EXPECT_EQ(instance_test::describe(instance->parse("a  b", "start", nullptr)),
                instance_test::describe(fresh->parse("a  b", "start", nullptr)));
    }
  }
}

TEST(InstanceFromJson, CallerOptionsAndSavedOnes) {
  // Without data.options, the caller's options stand.
  auto bare = TolmInstance::from_json(patched(R"([{"op": "remove", "path": "/data/options"}])"), InstanceOptions{});
  ASSERT_TRUE(bare) << display_build_error(bare.error());
  EXPECT_FALSE(bare->keep_all_tokens);
  EXPECT_EQ(bare->priority, PriorityMode::Auto);

  // A basic lexer asked for wins over the saved contextual one.
  InstanceOptions basic;
  basic.lexer = RequestedLexer::Basic;
  auto with_basic = TolmInstance::from_json(rich_text(), std::move(basic));
  ASSERT_TRUE(with_basic);
  EXPECT_EQ(with_basic->lexer, ResolvedLexer::Basic);
  EXPECT_EQ(json::parse(*with_basic->to_canonical_json())["data"]["options"]["lexer"], "basic");

  // A saved custom lexer, supplied again.
  InstanceOptions custom;
  custom.lexer = RequestedLexer::Custom;
  auto with_custom = TolmInstance::from_json(
      patched(R"([{"op": "replace", "path": "/data/options/lexer", "value": "custom"}])"), std::move(custom));
  ASSERT_TRUE(with_custom) << display_build_error(with_custom.error());
  EXPECT_EQ(with_custom->lexer, ResolvedLexer::Custom);
  EXPECT_TRUE(with_custom->custom_lexer_conf);

  // An Earley instance from a saved LALR grammar: the saved lexer is not
  // adopted, and the instance cannot be saved.
  InstanceOptions earley;
  earley.parser = ParserKind::Earley;
  auto with_earley = TolmInstance::from_json(rich_text(), std::move(earley));
  ASSERT_TRUE(with_earley) << display_build_error(with_earley.error());
  EXPECT_EQ(with_earley->lexer, ResolvedLexer::Dynamic);
  auto refused = with_earley->to_canonical_json();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "save is only implemented for the LALR(1) parser.");
}

TEST(InstanceFromJson, ErrorsInOrderWithTheirKinds) {
  struct Row {
    std::string text;
    std::function<void(InstanceOptions&)> caller;
    std::string message;
    BuildError::Kind kind;
  };
  const auto none = [](InstanceOptions&) {};
  const Row rows[] = {
      {"{\"memo\": ", none,
       "parse grammar JSON: invalid JSON at line 1, column 10: expected a value, found the end of the document",
       BuildError::Kind::Load},
      // A number past the range of a double is the reader's refusal too.
      {"{\"memo\": 1e400}", none, "parse grammar JSON: invalid JSON at line 1, column 10: number out of range",
       BuildError::Kind::Load},
      {std::string(200, '[') + std::string(200, ']'), none, "parse grammar JSON: nesting deeper than 128 levels",
       BuildError::Kind::Load},
      // The version before the saved options, the options before the loader.
      {patched(R"([{"op": "replace", "path": "/quenvik_format_version", "value": 2},
                   {"op": "replace", "path": "/data/options", "value": 5}])"),
       none,
       "grammar was saved with quenvik_format_version 2, newer than this build supports (1); re-derive it from the "
       ".tolm source",
       BuildError::Kind::Load},
      {patched(R"([{"op": "replace", "path": "/data/options/lexer", "value": 5},
                   {"op": "remove", "path": "/memo"}])"),
       none, "`data.options.lexer` is not a string: 5", BuildError::Kind::Load},
      {patched(R"([{"op": "replace", "path": "/data/options/priority", "value": "x"}])"), none,
       R"(unrecognized `data.options.priority` in the saved grammar: "x")", BuildError::Kind::Load},
      {patched(R"([{"op": "replace", "path": "/data/options/lexer", "value": "custom"}])"), none,
       std::string(kSavedCustomLexerMessage), BuildError::Kind::Configuration},
      // The lexer check before the loader.
      {patched(R"([{"op": "remove", "path": "/memo"}])"), [](InstanceOptions& o) { o.ambiguity = Ambiguity::Explicit; },
       "'lalr' doesn't support disambiguation. Use one of these parsers instead: ('earley',)",
       BuildError::Kind::Configuration},
      {patched(R"([{"op": "remove", "path": "/memo"}])"), none, "lexer_conf: missing top-level `memo` object",
       BuildError::Kind::Load},
      // Lexer build errors keep their kind.
      {patched(R"([{"op": "replace", "path": "/memo/1/pattern/value", "value": "("}])"), none, "",
       BuildError::Kind::Lexer},
  };
  for (const Row& row : rows) {
    InstanceOptions options;
    row.caller(options);
    auto built = TolmInstance::from_json(row.text, std::move(options));
    ASSERT_FALSE(built) << row.message;
    EXPECT_EQ(built.error().kind, row.kind) << row.message;
    const std::string shown = display_build_error(built.error());
    if (!row.message.empty()) {
      EXPECT_EQ(shown, row.message);
    }
  }
}

// Grammars compiled from text, saved, loaded and saved again: the texts
// agree, and both instances parse alike.
TEST(InstanceFromJson, CompiledGrammarsRoundTrip) {
  // Regexp terminals with flags, literals, a declared terminal that a rule
  // uses and one that none does, aliases, a template instance, negative
  // priorities, a placeholder, an escaped-string terminal that the lexer
  // rewrites; more than twenty memo entries.
  const std::string statements = R"(
start: stmt+
stmt: NAME "=" expr ";"          -> assign
    | "print"i expr ";"          -> print_stmt
    | "let" NAME ["=" expr] ";"  -> let
    | pair{NAME, NUMBER} ";"
    | INDENT
pair{a, b}: a ":" b
?expr: expr "+" term | term
term.-2: NAME | NUMBER | STRING
NAME: /[a-z_]\w*/i
NUMBER.-1: /\d+/
STRING: /".*?(?<!\\)(\\\\)*?"/
%declare INDENT DEDENT
%ignore /\s+/
)";
  struct Row {
    const char* name;
    std::function<void(InstanceOptions&)> options;
    const char* text;
  };
  const Row rows[] = {
      {"defaults", [](InstanceOptions&) {}, R"(x = 1 + y; PRINT "a\"b"; let z; let w = 2; a : 7 ;)"},
      {"basic lexer and other settings",
       [](InstanceOptions& o) {
         o.lexer = RequestedLexer::Basic;
         o.maybe_placeholders = false;
         o.keep_all_tokens = true;
         o.priority = PriorityMode::Invert;
         o.g_regex_flags = 2;
       },
       "X = 1; let y;"},
      {"two starts and no priorities",
       [](InstanceOptions& o) {
         o.start = {"start", "expr"};
         o.priority = PriorityMode::None;
       },
       "let q = a + 2;"},
  };
  for (const Row& row : rows) {
    InstanceOptions options;
    row.options(options);
    auto compiled = TolmInstance::from_grammar(statements, std::move(options));
    ASSERT_TRUE(compiled) << row.name << ": " << display_build_error(compiled.error());
    auto text = compiled->to_canonical_json();
    ASSERT_TRUE(text) << row.name << ": " << text.error();
    const json doc = json::parse(*text);
    EXPECT_GT(doc["memo"].size(), 20u) << row.name;
    EXPECT_EQ(doc["quenvik_declared_terminals"], json({"DEDENT", "INDENT"})) << row.name;

    auto loaded = TolmInstance::from_json(*text, InstanceOptions{});
    ASSERT_TRUE(loaded) << row.name << ": " << display_build_error(loaded.error());
    auto again = loaded->to_canonical_json();
    ASSERT_TRUE(again) << row.name;
    EXPECT_EQ(*again, *text) << row.name;
    EXPECT_EQ(loaded->lexer, compiled->lexer) << row.name;
    EXPECT_EQ(instance_test::describe(loaded->parse(row.text, "start", nullptr)),
              instance_test::describe(compiled->parse(row.text, "start", nullptr)))
        << row.name;
    EXPECT_TRUE(compiled->parse(row.text, "start", nullptr)) << row.name;
  }
}

TEST(InstanceSave, OptionsComeFromTheInstance) {
  InstanceOptions options;
  options.priority = PriorityMode::Invert;
  options.maybe_placeholders = false;
  options.propagate_positions = true;
  options.ordered_sets = false;
  options.g_regex_flags = 2;
  auto instance = instance_test::assemble(ResolvedLexer::Basic, std::move(options));
  ASSERT_TRUE(instance) << display_build_error(instance.error());
  auto text = instance->to_canonical_json();
  ASSERT_TRUE(text) << text.error();
  const json o = json::parse(*text)["data"]["options"];
  EXPECT_EQ(o["lexer"], "basic");
  EXPECT_EQ(o["parser"], "lalr");
  EXPECT_EQ(o["ambiguity"], "auto");
  EXPECT_EQ(o["priority"], "invert");
  EXPECT_EQ(o["start"], json({"e"}));
  EXPECT_EQ(o["g_regex_flags"], 2);
  EXPECT_EQ(o["maybe_placeholders"], false);
  EXPECT_EQ(o["propagate_positions"], true);
  EXPECT_EQ(o["ordered_sets"], false);

  // Loaded back with the caller's defaults, the saved settings return.
  auto loaded = TolmInstance::from_json(*text, InstanceOptions{});
  ASSERT_TRUE(loaded) << display_build_error(loaded.error());
  EXPECT_EQ(loaded->lexer, ResolvedLexer::Basic);
  EXPECT_EQ(loaded->priority, PriorityMode::Invert);
  EXPECT_FALSE(loaded->maybe_placeholders);
  EXPECT_EQ(loaded->g_regex_flags, 2u);
  EXPECT_FALSE(loaded->propagate_positions) << "not a saved option that is read back";
}

}  // namespace
