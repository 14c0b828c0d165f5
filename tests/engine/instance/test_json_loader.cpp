// The saved-grammar loader: round trips through the writer, the error table
// (one JSON Patch on a saved document per row, the exact message), what it
// accepts that the writer never writes, and the limits that keep a hostile
// document from crashing, hanging or exhausting the machine.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <nlohmann/json.hpp>

#include "engine/instance/json_loader.h"
#include "engine/lalr/run.h"
#include "engine/lex/lexer.h"
#include "tests/engine/fixtures/saved_grammar_fixture.h"
#include "tests/engine/support/tree_reading.h"

namespace {

using namespace saved_test;
using json = nlohmann::json;

// Saves and parses the fixture again on each call, so every patch starts from an untouched
// document. The memo holds the terminals A, NAME and WS at 0 to 2 and the nine rules at 3 to 11,
// so memo entry n is rules[n - 3]: a fault put into /memo/5 is reported against rules[2], one in
// /memo/11 against rules[8].
json rich_document() { return json::parse(rich_grammar().save()); }

// `patch` returns a changed copy and throws when an operation cannot be applied, such as a remove
// of a path that does not exist. A row whose path no longer fits the fixture therefore fails
// loudly instead of loading an unpatched document.
std::expected<CompiledGrammar, std::string> load_patched(const char* patch, bool maybe_placeholders = true) {
  return load_saved_grammar(rich_document().patch(json::parse(patch)), maybe_placeholders);
}

// Compares field by field, so that a failure names the field and the rule's index rather than two
// whole records. A field added to RuleRecord is not compared until it gets a line here.
void expect_same_rules(const std::vector<RuleRecord>& got, const std::vector<RuleRecord>& want) {
  // The sizes must agree before the loop indexes both lists with one counter. A failed ASSERT
  // leaves only this helper; the calling test carries on with its own checks.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const RuleRecord &a = got[i], &b = want[i];
    EXPECT_EQ(a.origin, b.origin) << i;
    EXPECT_EQ(a.expansion, b.expansion) << i;
    EXPECT_EQ(a.empty_indices, b.empty_indices) << i;
    EXPECT_EQ(a.shape, b.shape) << i;
    EXPECT_EQ(a.alias, b.alias) << i;
    EXPECT_EQ(a.priority, b.priority) << i;
    EXPECT_EQ(a.order, b.order) << i;
    EXPECT_EQ(a.origin_id, b.origin_id) << i;
    EXPECT_EQ(a.display_id, b.display_id) << i;
    EXPECT_EQ(a.expand1, b.expand1) << i;
    EXPECT_EQ(a.keep_all_tokens, b.keep_all_tokens) << i;
  }
}

// Saves, parses, loads and saves again, once with placeholders and once without. The tables are
// compared cell by cell and not just by behaviour, because the ids of terminals, non-terminals,
// rules and states are positions in these vectors: a different order would give a table that
// parses alike but no longer matches the saved one.
TEST(SavedGrammarLoader, RoundTripRebuildsTheGrammar) {
  for (bool placeholders : {true, false}) {
    const SavedGrammar g = rich_grammar();
    const std::string text = g.save();
    auto doc = parse_saved_document(text);
    ASSERT_TRUE(doc) << doc.error();
    auto loaded = load_saved_grammar(*doc, placeholders);
    ASSERT_TRUE(loaded) << loaded.error();

    const ParseTable &t = loaded->parse_table, &want = g.table;
    EXPECT_EQ(t.state_count, want.state_count);
    EXPECT_EQ(t.action_cells, want.action_cells);
    EXPECT_EQ(t.goto_cells, want.goto_cells);
    EXPECT_EQ(t.id_to_token, want.id_to_token);
    EXPECT_EQ(t.nonterm_names, want.nonterm_names);
    EXPECT_EQ(t.display_names, want.display_names);
    EXPECT_EQ(t.start_states, want.start_states);
    EXPECT_EQ(t.end_states, want.end_states);
    // Only with placeholders on can the rules equal the originals throughout, since switching them
    // off changes the shape of rule 8.
    if (placeholders) {
      expect_same_rules(t.rules, want.rules);
    } else {
      // The placeholder of rule 8 is not built without the option.
      EXPECT_EQ(t.rules[8].shape.trailing_placeholders, 0u);
      // Guards the check before it: the original does have a trailing placeholder, so the zero in
      // the loaded rule is a real change and not what the fixture held all along.
      EXPECT_EQ(want.rules[8].shape.trailing_placeholders, 1u);
    }
    EXPECT_EQ(loaded->start, (std::vector<std::string>{"start", "item"}));
    EXPECT_TRUE(loaded->used_files.empty());

    const LexerConf& c = loaded->lexer_conf;
    ASSERT_EQ(c.terminals.size(), 3u);
    // The definitions that come back differ from the fixture's in NAME alone, so the expectation
    // starts as a copy and changes just the two fields that saving normalises or fills in. In the
    // width, the largest 64-bit value stands for no upper bound.
    std::vector<TerminalDef> expected = g.terminals;
    expected[1].pattern.flags = "is";  // written sorted, read in document order
    expected[1].pattern.width = std::pair<std::uint64_t, std::uint64_t>{1, ~std::uint64_t{0}};  // measured at save
    EXPECT_EQ(c.terminals, expected);
    EXPECT_EQ(c.ignore, std::vector<std::string>{"WS"});
    EXPECT_EQ(c.g_regex_flags, 8u);
    EXPECT_FALSE(c.translate_python_regex);
    EXPECT_TRUE(c.rewrite_escaped_strings);
    EXPECT_FALSE(c.prechecked);
    EXPECT_TRUE(c.callbacks.empty());
    // The engine choice is not taken from the document but from the environment at load time, so
    // the expected value is asked for in the same way; a constant here would fail on a machine
    // that sets it differently.
    EXPECT_EQ(c.fast_engine, fast_engine_from_env());

    // Saved again, the loaded grammar gives the same text.
    SavedGrammar again{t, c.terminals, c.ignore, loaded->start, g.options};
    // This holds in the round without placeholders too, so the count that loading dropped from
    // rule 8 has no influence on the saved text. The options come from the fixture, while all the
    // rest is what the loader rebuilt.
    EXPECT_EQ(again.save(), text);
  }
}

// Pins the exact text of each refusal and, through rows with two faults, the order of the checks:
// lexer configuration, version, parser configuration, references, rules, states, start and end
// states. Moving a check in the loader can change which fault is reported first, and then fails
// such a row even though the document is still refused.
TEST(SavedGrammarLoader, ErrorTable) {
  struct Row {
    // A JSON Patch applied to a fresh rich document. Rows do not build on each other, so they can
    // be added or moved freely.
    const char* patch;
    // Compared as a whole, prefix included. Faults in the memo's terminals or the lexer
    // configuration carry "lexer_conf: ", while those found later name the rule, state or key
    // without it.
    const char* message;
  };
  // Some near pairs mark a boundary. Priority 2147483648 is an integer but out of range, while
  // 9223372036854775808 does not fit a signed 64-bit integer and so counts as no int. Width bound
  // 1e19 lies below 2**64 yet is refused, because it is written as a floating-point number. Ranges
  // such as "states 0..14" exclude their end, so with 14 states the target 14 is already outside,
  // but "dense 0..13" includes it.
  const Row rows[] = {
      // The memo and the lexer configuration, prefixed "lexer_conf: ".
      {R"([{"op": "remove", "path": "/memo"}])", "lexer_conf: missing top-level `memo` object"},
      {R"([{"op": "replace", "path": "/memo", "value": []}])", "lexer_conf: missing top-level `memo` object"},
      {R"([{"op": "remove", "path": "/data/parser/lexer_conf"}])", "lexer_conf: missing `data.parser.lexer_conf`"},
      {R"([{"op": "replace", "path": "/data/parser", "value": 5}])", "lexer_conf: missing `data.parser.lexer_conf`"},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf", "value": []}])",
       "lexer_conf: `data.parser.lexer_conf.terminals` is not an array"},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/terminals", "value": {}}])",
       "lexer_conf: `data.parser.lexer_conf.terminals` is not an array"},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/terminals/1", "value": 1}])",
       R"(lexer_conf: terminals[1] is not a memo ref {"@": n})"},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/terminals/1", "value": {"@": -1}}])",
       R"(lexer_conf: terminals[1] is not a memo ref {"@": n})"},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/terminals/1", "value": {"@": "1"}}])",
       R"(lexer_conf: terminals[1] is not a memo ref {"@": n})"},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/terminals/1", "value": {"@": 40}}])",
       "lexer_conf: terminals[1] memo ref @40 not present in top-level `memo`"},
      {R"([{"op": "replace", "path": "/memo/1/name", "value": 7}])",
       "lexer_conf: terminals[1].name missing or not a string"},
      {R"([{"op": "replace", "path": "/memo/1", "value": {"@": 2}}])",
       "lexer_conf: terminals[1].name missing or not a string"},
      {R"([{"op": "remove", "path": "/memo/1/priority"}])",
       "lexer_conf: terminals[1] (NAME).priority missing or not an int"},
      {R"([{"op": "replace", "path": "/memo/1/priority", "value": 1.5}])",
       "lexer_conf: terminals[1] (NAME).priority missing or not an int"},
      {R"([{"op": "replace", "path": "/memo/1/priority", "value": 9223372036854775808}])",
       "lexer_conf: terminals[1] (NAME).priority missing or not an int"},
      {R"([{"op": "replace", "path": "/memo/1/priority", "value": -2147483648}])",
       "lexer_conf: terminals[1] (NAME).priority -2147483648 out of range"},
      {R"([{"op": "replace", "path": "/memo/1/priority", "value": 2147483648}])",
       "lexer_conf: terminals[1] (NAME).priority 2147483648 out of range"},
      {R"([{"op": "remove", "path": "/memo/1/pattern"}])", "lexer_conf: terminals[1] (NAME).pattern missing"},
      {R"([{"op": "replace", "path": "/memo/1/pattern", "value": "x"}])",
       "lexer_conf: terminals[1] (NAME).pattern.__type__ missing"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/__type__", "value": 3}])",
       "lexer_conf: terminals[1] (NAME).pattern.__type__ missing"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/__type__", "value": "Pattern\tX"}])",
       R"(lexer_conf: terminals[1] (NAME).pattern.__type__ is "Pattern\tX", expected PatternStr or PatternRE)"},
      {R"([{"op": "remove", "path": "/memo/1/pattern/value"}])",
       "lexer_conf: terminals[1] (NAME).pattern.value missing or not a string"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/flags", "value": "is"}])",
       "lexer_conf: terminals[1] (NAME).pattern.flags is not an array"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/flags", "value": ["i", 1]}])",
       "lexer_conf: terminals[1] (NAME).pattern.flags holds a non-string entry"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/flags", "value": ["is"]}])",
       R"(lexer_conf: terminals[1] (NAME).pattern.flags entry "is" is not a single character)"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/flags", "value": [""]}])",
       R"(lexer_conf: terminals[1] (NAME).pattern.flags entry "" is not a single character)"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/raw", "value": 5}])",
       "lexer_conf: terminals[1] (NAME).pattern.raw is not a string"},
      {R"([{"op": "remove", "path": "/memo/1/pattern/_width"}])",
       "lexer_conf: terminals[1] (NAME).pattern._width is not an array"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/_width", "value": [1]}])",
       "lexer_conf: terminals[1] (NAME).pattern._width is not a [min, max] pair"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/_width", "value": [1, "2"]}])",
       "lexer_conf: terminals[1] (NAME).pattern._width holds a non-numeric bound"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/_width", "value": [0, -1]}])",
       "lexer_conf: terminals[1] (NAME).pattern._width bound -1 is neither a u64 nor the 2**64 sentinel"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/_width", "value": [1.5, 2]}])",
       "lexer_conf: terminals[1] (NAME).pattern._width bound 1.5 is neither a u64 nor the 2**64 sentinel"},
      {R"([{"op": "replace", "path": "/memo/1/pattern/_width", "value": [0, 1e19]}])",
       "lexer_conf: terminals[1] (NAME).pattern._width bound 10000000000000000000 is neither a u64 nor the 2**64 "
       "sentinel"},
      {R"([{"op": "remove", "path": "/data/parser/lexer_conf/ignore"}])",
       "lexer_conf: `data.parser.lexer_conf.ignore` is not an array"},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/ignore", "value": ["WS", null]}])",
       "lexer_conf: `data.parser.lexer_conf.ignore` holds a non-string entry"},
      {R"([{"op": "remove", "path": "/data/parser/lexer_conf/g_regex_flags"}])",
       "lexer_conf: `data.parser.lexer_conf.g_regex_flags` is not an int"},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/g_regex_flags", "value": -1}])",
       "lexer_conf: `data.parser.lexer_conf.g_regex_flags` is not an int"},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/g_regex_flags", "value": 4294967296}])",
       "lexer_conf: `data.parser.lexer_conf.g_regex_flags` = 4294967296 exceeds u32"},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/translate_python_regex", "value": 1}])",
       "lexer_conf: `data.parser.lexer_conf.translate_python_regex` is not a bool"},
      // The lexer configuration is read before the version.
      {R"([{"op": "replace", "path": "/quenvik_format_version", "value": 2},
           {"op": "replace", "path": "/data/parser/lexer_conf/translate_python_regex", "value": 1}])",
       "lexer_conf: `data.parser.lexer_conf.translate_python_regex` is not a bool"},
      // The version.
      {R"([{"op": "replace", "path": "/quenvik_format_version", "value": 2},
           {"op": "remove", "path": "/data/parser/parser_conf"}])",
       "grammar was saved with quenvik_format_version 2, newer than this build supports (1); re-derive it from the "
       ".tolm source"},
      {R"([{"op": "replace", "path": "/quenvik_format_version", "value": -1}])",
       "`quenvik_format_version` is not a non-negative integer"},
      {R"([{"op": "replace", "path": "/quenvik_format_version", "value": "1"}])",
       "`quenvik_format_version` is not a non-negative integer"},
      // The parser configuration and the rule references.
      {R"([{"op": "remove", "path": "/data/parser/parser_conf"}])", "missing `data.parser.parser_conf`"},
      {R"([{"op": "replace", "path": "/data/parser/parser_conf", "value": 3}])", "`start` is not an array"},
      {R"([{"op": "remove", "path": "/data/parser/parser_conf/start"}])", "`start` is not an array"},
      {R"([{"op": "replace", "path": "/data/parser/parser_conf/start", "value": ["start", 1]}])",
       "`start` holds a non-string entry"},
      {R"([{"op": "replace", "path": "/data/parser/parser_conf/rules", "value": {}}])",
       "`parser_conf.rules` is not an array"},
      {R"([{"op": "replace", "path": "/data/parser/parser_conf/rules/0", "value": {"@": -1}}])",
       "rules[0]: memo ref `@` is not a non-negative integer"},
      {R"([{"op": "replace", "path": "/data/parser/parser_conf/rules/2", "value": {"@": 99}}])",
       "rules[2]: dangling memo reference @99"},
      {R"([{"op": "replace", "path": "/memo/5", "value": {"@": 5}}])", "rules[2]: cyclic memo reference through @5"},
      {R"([{"op": "replace", "path": "/memo/5", "value": {"@": 6}}, {"op": "replace", "path": "/memo/6", "value": {"@": 5}}])",
       "rules[2]: cyclic memo reference through @5"},
      // More keys than "@": an inline rule, without an origin.
      {R"([{"op": "replace", "path": "/data/parser/parser_conf/rules/1", "value": {"@": 4, "x": 1}}])",
       "rules[1]: missing origin/name"},
      // References are resolved before any rule is read.
      {R"([{"op": "remove", "path": "/memo/3/options"}, {"op": "replace", "path": "/memo/11", "value": {"@": 40}}])",
       "rules[8]: dangling memo reference @40"},
      // Rules.
      {R"([{"op": "replace", "path": "/memo/3/origin/name", "value": 1}])", "rules[0]: missing origin/name"},
      {R"([{"op": "remove", "path": "/memo/3/options"}])", "rules[0]: missing options"},
      {R"([{"op": "replace", "path": "/memo/5/options/priority", "value": 2147483648}])",
       "rules[2]: priority 2147483648 out of range"},
      {R"([{"op": "replace", "path": "/memo/5/options/priority", "value": -2147483648}])",
       "rules[2]: priority -2147483648 out of range"},
      {R"([{"op": "replace", "path": "/memo/5/options/empty_indices", "value": [false, 0]}])",
       "rules[2]: empty_indices holds a non-boolean"},
      {R"([{"op": "remove", "path": "/memo/5/expansion"}])", "rules[2]: missing expansion array"},
      {R"([{"op": "replace", "path": "/memo/5/expansion/0", "value": 1}])",
       "rules[2]: expansion symbol missing __type__"},
      {R"([{"op": "remove", "path": "/memo/5/expansion/0/name"}])", "rules[2]: expansion symbol missing name"},
      {R"([{"op": "replace", "path": "/memo/5/expansion/0/__type__", "value": "Sym"}])",
       R"(rules[2]: expansion symbol __type__ "Sym", expected Terminal or NonTerminal)"},
      {R"([{"op": "replace", "path": "/memo/11/options/empty_indices", "value": [true, true]}])",
       "rules[8]: shape (item): empty_indices False-count 0 != expansion length 1"},
      {R"([{"op": "replace", "path": "/memo/3/expansion/0/name", "value": "nothing"}])",
       "rule `start` body references undefined nonterminal `nothing` (no such rule)"},
      // Declared terminals.
      {R"([{"op": "replace", "path": "/quenvik_declared_terminals", "value": "ZZZ"}])",
       "`quenvik_declared_terminals` is not an array"},
      {R"([{"op": "replace", "path": "/quenvik_declared_terminals", "value": ["ZZZ", 1]}])",
       "`quenvik_declared_terminals` holds a non-string entry"},
      // States (14 of them, 9 rules).
      {R"([{"op": "remove", "path": "/data/parser/parser"}])", "missing `data.parser.parser`"},
      {R"([{"op": "replace", "path": "/data/parser/parser/states", "value": []}])", "`parser.states` is not an object"},
      {R"([{"op": "remove", "path": "/data/parser/parser/states/5"}])",
       "`parser.states` missing id 5; must be dense 0..13"},
      {R"([{"op": "replace", "path": "/data/parser/parser/states/3", "value": 1}])", "state 3 is not an object"},
      {R"([{"op": "replace", "path": "/data/parser/parser/states/3/A", "value": "shift"}])",
       R"(state 3, key "A": action is not a 2-element array)"},
      {R"([{"op": "replace", "path": "/data/parser/parser/states/3/A", "value": ["shift"]}])",
       R"(state 3, key "A": action array has 1 elements, want 2)"},
      {R"([{"op": "replace", "path": "/data/parser/parser/states/3/A", "value": [1, 2]}])",
       R"(state 3, key "A": action[0] is not a string)"},
      {R"([{"op": "replace", "path": "/data/parser/parser/states/3/A", "value": ["shift", -1]}])",
       R"(state 3, key "A": action[1] is not a non-negative integer)"},
      {R"([{"op": "add", "path": "/data/parser/parser/states/3/NO\"PE", "value": ["shift", 1]}])",
       R"(state 3, key "NO\"PE": names neither a known terminal (nor `$END`) nor a rule origin)"},
      {R"([{"op": "replace", "path": "/data/parser/parser/states/3/A", "value": ["jump", 1]}])",
       R"(state 3, key "A": action "jump", expected `shift` or `reduce`)"},
      {R"([{"op": "replace", "path": "/data/parser/parser/states/3/A", "value": ["shift", 14]}])",
       R"(state 3, key "A": shift target 14 out of range (states 0..14))"},
      {R"([{"op": "add", "path": "/data/parser/parser/states/0/item", "value": ["reduce", 0]}])",
       R"(state 0, key "item": goto entry is a `reduce`, expected `shift`)"},
      {R"([{"op": "replace", "path": "/data/parser/parser/states/3/A", "value": ["reduce", 9]}])",
       R"(state 3, key "A": reduce rule index 9 out of range (rules 0..9))"},
      // A state's entries are checked before the next id is looked for.
      {R"([{"op": "remove", "path": "/data/parser/parser/states/5"},
           {"op": "replace", "path": "/data/parser/parser/states/3/A", "value": 1}])",
       R"(state 3, key "A": action is not a 2-element array)"},
      // Start and end states.
      {R"([{"op": "replace", "path": "/data/parser/parser/start_states", "value": []}])",
       "`parser.start_states` is not an object"},
      {R"([{"op": "remove", "path": "/data/parser/parser/end_states"}])", "`parser.end_states` is not an object"},
      {R"([{"op": "replace", "path": "/data/parser/parser/start_states/item", "value": "0"}])",
       "`parser.start_states.item` is not an integer"},
      {R"([{"op": "replace", "path": "/data/parser/parser/end_states/start", "value": 14}])",
       "`parser.end_states.start` id 14 out of range (states 0..14)"},
      {R"([{"op": "remove", "path": "/data/parser/parser/start_states/item"}])",
       "declared start `item` has no start state"},
      {R"([{"op": "remove", "path": "/data/parser/parser/end_states/item"}])",
       "declared start `item` has no end state"},
      // A parse accepts with just its start state and end state on the
      // stack and takes the value between them for its tree: the end state
      // is the start state's goto on the start rule, and nothing else of
      // the start state enters it (item begins in state 0, which goes to its
      // end state 6 on `item`; state 1 goes to state 8 on `item`).
      {R"([{"op": "replace", "path": "/data/parser/parser/end_states/item", "value": 8}])",
       "start `item` begins in state 0 and accepts in state 8, but state 0 goes to state 6 on `item`"},
      {R"([{"op": "replace", "path": "/data/parser/parser/start_states/item", "value": 1}])",
       "start `item` begins in state 1 and accepts in state 6, but state 1 goes to state 8 on `item`"},
      {R"([{"op": "replace", "path": "/data/parser/parser/start_states/item", "value": 6}])",
       "start `item` begins in state 6 and accepts in state 6, but state 6 has no goto on `item`"},
      {R"([{"op": "add", "path": "/data/parser/parser/states/0/ZZZ", "value": ["shift", 6]}])",
       "start `item` begins in state 0 and accepts in state 6, but state 0 also enters it by a shift of `ZZZ`"},
      {R"([{"op": "add", "path": "/data/parser/parser/states/0/_group", "value": ["shift", 6]}])",
       "start `item` begins in state 0 and accepts in state 6, but state 0 also enters it by a goto on `_group`"},
      // The check of the table's reductions comes first.
      {R"([{"op": "replace", "path": "/data/parser/parser/start_states/item", "value": 2}])",
       "state 2, key \"A\": reduce by rules[8] (`item`) pops 1 states, but a stack from start state 2 can reach this "
       "state with 0 above it"},
  };
  for (const Row& row : rows) {
    auto loaded = load_patched(row.patch);
    // Has to stop the test, since an expected that holds a value has no error to read on the next
    // line. The patch is printed because the row has no other name.
    ASSERT_FALSE(loaded) << row.patch;
    EXPECT_EQ(loaded.error(), row.message) << row.patch;
  }
}

// The counterpart of the error table: documents that differ from what saving produces and must
// still load. Together the two tables draw the line between tolerated and refused input, so
// loosening or tightening a check in the loader should show up in one of them.
TEST(SavedGrammarLoader, AcceptsWhatTheWriterNeverWrites) {
  struct Row {
    const char* patch;
    // Looks at what the loader made of the patched value. It is null where loading at all is the
    // whole point, as for a document without a version.
    std::function<void(const CompiledGrammar&)> check;
  };
  // Terminal 1 is NAME, the regexp that the patches on /memo/1 change; literals such as terminal 0
  // have their width left unread.
  const auto name_width = [](const CompiledGrammar& g) { return g.lexer_conf.terminals[1].pattern.width; };
  // The pair that three different upper bounds must end in. 2**64 does not fit 64 bits, so the
  // JSON library holds it as a floating-point number; it and 1e300 are both brought down to the
  // largest 64-bit value, which 18446744073709551615 already is.
  const std::pair<std::uint64_t, std::uint64_t> unbounded{0, ~std::uint64_t{0}};
  // Several rows sit next to a refused one. Priorities 2147483647 and -2147483647 load, while
  // -2147483648 is refused, so the range is symmetric around zero. A rule priority of 1.5 counts
  // as not given, while the integer 2147483648 in the same place is an error. A rule's options may
  // be of another type, which reads as empty, but may not be absent.
  const Row rows[] = {
      {R"([{"op": "remove", "path": "/quenvik_format_version"}])", nullptr},
      {R"([{"op": "replace", "path": "/quenvik_format_version", "value": 0}])", nullptr},
      {R"([{"op": "replace", "path": "/memo/1/priority", "value": 2147483647}])",
       [](const CompiledGrammar& g) { EXPECT_EQ(g.lexer_conf.terminals[1].priority, 2147483647); }},
      {R"([{"op": "replace", "path": "/memo/1/priority", "value": -2147483647}])",
       [](const CompiledGrammar& g) { EXPECT_EQ(g.lexer_conf.terminals[1].priority, -2147483647); }},
      {R"([{"op": "replace", "path": "/memo/1/pattern/_width", "value": [0, 18446744073709551616]}])",
       [&](const CompiledGrammar& g) { EXPECT_EQ(name_width(g), unbounded); }},
      {R"([{"op": "replace", "path": "/memo/1/pattern/_width", "value": [0, 18446744073709551615]}])",
       [&](const CompiledGrammar& g) { EXPECT_EQ(name_width(g), unbounded); }},
      {R"([{"op": "replace", "path": "/memo/1/pattern/_width", "value": [0, 1e300]}])",
       [&](const CompiledGrammar& g) { EXPECT_EQ(name_width(g), unbounded); }},
      // A literal's width is not read.
      {R"([{"op": "add", "path": "/memo/0/pattern/_width", "value": "junk"}])",
       [](const CompiledGrammar& g) { EXPECT_FALSE(g.lexer_conf.terminals[0].pattern.width); }},
      {R"([{"op": "replace", "path": "/memo/0/pattern/raw", "value": null}])",
       [](const CompiledGrammar& g) { EXPECT_FALSE(g.lexer_conf.terminals[0].pattern.raw); }},
      {R"([{"op": "replace", "path": "/memo/1/pattern/flags", "value": ["é"]}])",
       [](const CompiledGrammar& g) { EXPECT_EQ(g.lexer_conf.terminals[1].pattern.flags, "é"); }},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/g_regex_flags", "value": 4294967295}])",
       [](const CompiledGrammar& g) { EXPECT_EQ(g.lexer_conf.g_regex_flags, 4294967295u); }},
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/translate_python_regex", "value": true}])",
       [](const CompiledGrammar& g) { EXPECT_TRUE(g.lexer_conf.translate_python_regex); }},
      {R"([{"op": "remove", "path": "/data/parser/lexer_conf/translate_python_regex"}])",
       [](const CompiledGrammar& g) { EXPECT_FALSE(g.lexer_conf.translate_python_regex); }},
      // Any object with "@" refers to a terminal.
      {R"([{"op": "replace", "path": "/data/parser/lexer_conf/terminals/0", "value": {"@": 0, "x": 1}}])", nullptr},
      // Rule references chain; rules may stand inline.
      {R"([{"op": "add", "path": "/memo/20", "value": {"@": 21}}, {"op": "add", "path": "/memo/21", "value": {"@": 3}},
           {"op": "add", "path": "/memo/22", "value": {"@": 4}},
           {"op": "replace", "path": "/data/parser/parser_conf/rules/0", "value": {"@": 20}},
           {"op": "replace", "path": "/data/parser/parser_conf/rules/1", "value": {"@": 22}}])",
       [](const CompiledGrammar& g) {
         // Rule 0 is reached through 20, 21 and then 3, its usual memo entry, so a chain of
         // references must give the same rule as a direct one.
         EXPECT_EQ(g.parse_table.rules[0].expansion, std::vector<Symbol>{N("item")});
         // Rule 1 goes through one extra entry, 22, to its usual entry 4. Checking both expansions
         // also shows that the order of the rule list, not the memo ids, decides a rule's index,
         // on which the reduce cells depend.
         EXPECT_EQ(g.parse_table.rules[1].expansion, (std::vector<Symbol>{N("start"), N("item")}));
       }},
      {R"([{"op": "copy", "from": "/memo/5", "path": "/data/parser/parser_conf/rules/2"},
           {"op": "remove", "path": "/data/parser/parser_conf/rules/3"}])",
       [](const CompiledGrammar& g) { EXPECT_EQ(g.parse_table.rules[2].alias, "pair"); }},
      // Rule fields of other types are ignored.
      {R"([{"op": "replace", "path": "/memo/5/options/priority", "value": 1.5},
           {"op": "replace", "path": "/memo/5/order", "value": "x"},
           {"op": "replace", "path": "/memo/5/alias", "value": 5},
           {"op": "replace", "path": "/memo/5/options/keep_all_tokens", "value": "yes"}])",
       [](const CompiledGrammar& g) {
         // Rule 2 comes from /memo/5, whose four patched fields each have a type the loader does
         // not expect. Each falls back to its default: no priority, order 0, no alias, tokens
         // filtered.
         const RuleRecord& r = g.parse_table.rules[2];
         EXPECT_FALSE(r.priority);
         EXPECT_EQ(r.order, 0u);
         EXPECT_FALSE(r.alias);
         EXPECT_FALSE(r.keep_all_tokens);
         // With the alias ignored, the name shown in trees falls back to the rule's origin,
         // `item`. In the untouched document this rule is shown under its alias, `pair`.
         EXPECT_EQ(g.parse_table.display_names[r.display_id], "item");
       }},
      {R"([{"op": "replace", "path": "/memo/5/options/priority", "value": 9223372036854775808},
           {"op": "replace", "path": "/memo/5/options", "value": 1}])",
       [](const CompiledGrammar& g) { EXPECT_FALSE(g.parse_table.rules[2].priority); }},
      {R"([{"op": "remove", "path": "/memo/5/options/priority"}])",
       [](const CompiledGrammar& g) { EXPECT_FALSE(g.parse_table.rules[2].priority); }},
      // A declared terminal that only the list names may key a state; so
      // may "$END" (in a state that no parse reaches, whose reduction the
      // rules need not vouch for).
      {R"([{"op": "add", "path": "/data/parser/parser/states/14", "value": {}},
           {"op": "add", "path": "/data/parser/parser/states/14/ZZZ", "value": ["shift", 1]},
           {"op": "add", "path": "/data/parser/parser/states/14/$END", "value": ["reduce", 3]}])",
       [](const CompiledGrammar& g) {
         // Terminal ids here are A 0, NAME 1, WS 2, DECL 3, ZZZ 4 and "$END" 5. A shift cell holds
         // its target state as it is, so the shift to state 1 reads back as 1.
         EXPECT_EQ(g.parse_table.action(14, 4), 1);
         // A reduction is stored encoded, so that it can't be mistaken for a shift to the state of
         // the same number; `reduce_cell` gives the form to compare with.
         EXPECT_EQ(g.parse_table.action(14, 5), reduce_cell(3));
       }},
      // Memo entries that nothing refers to are not read.
      {R"([{"op": "add", "path": "/memo/99", "value": {"junk": true}}])", nullptr},
  };
  for (const Row& row : rows) {
    auto loaded = load_patched(row.patch);
    // Prints the loader's message along with the patch, since a refusal here is the unexpected
    // case and its text tells which check became too strict.
    ASSERT_TRUE(loaded) << row.patch << ": " << loaded.error();
    // An empty std::function throws when called, so rows without a check must be skipped here.
    if (row.check) row.check(*loaded);
  }
}

// Ids must not depend on the order of the list, because they become the columns of the action
// table. The list is given unsorted, with a repeat, an existing definition and "$END", and must
// still add just P, Q and ZZZ in name order between DECL and "$END".
TEST(SavedGrammarLoader, DeclaredTerminalsTakeIdsInNameOrder) {
  auto loaded = load_patched(R"([{"op": "replace", "path": "/quenvik_declared_terminals",
                                  "value": ["ZZZ", "Q", "P", "A", "$END", "P"]}])");
  ASSERT_TRUE(loaded) << loaded.error();
  // DECL comes from a rule, the rest from the list; definitions, "$END" and
  // repeats are not added again.
  EXPECT_EQ(loaded->parse_table.id_to_token,
            (std::vector<std::string>{"A", "NAME", "WS", "DECL", "P", "Q", "ZZZ", "$END"}));
  // Without the list, a declared terminal that no rule uses has no id.
  auto without = load_patched(R"([{"op": "remove", "path": "/quenvik_declared_terminals"}])");
  ASSERT_TRUE(without) << without.error();
  // ZZZ has gone with the list that named it, so "$END" moves from id 5 in the untouched document
  // to id 4. DECL stays, because a rule uses it.
  EXPECT_EQ(without->parse_table.id_to_token, (std::vector<std::string>{"A", "NAME", "WS", "DECL", "$END"}));
}

// Calls the version check on its own with tiny documents. In a full load the lexer configuration
// is read first, and these documents would be refused for lacking one before their version was
// looked at.
TEST(SavedGrammarLoader, FormatVersionGate) {
  struct Row {
    const char* document;
    // Null stands for a pass, so one table can hold both outcomes.
    const char* message;  // null: passes
  };
  // A document without the key passes, and so does one that is not an object at all, since it has
  // no key to object to. 1.0 is refused although it equals 1, because the JSON library keeps it as
  // a floating-point number. The largest unsigned 64-bit value must appear in the message digit
  // for digit, which a signed or floating-point conversion on the way would spoil.
  const Row rows[] = {
      {R"({})", nullptr},
      {R"([1])", nullptr},
      {R"({"quenvik_format_version": 0})", nullptr},
      {R"({"quenvik_format_version": 1})", nullptr},
      {R"({"quenvik_format_version": 2})",
       "grammar was saved with quenvik_format_version 2, newer than this build supports (1); re-derive it from the "
       ".tolm source"},
      {R"({"quenvik_format_version": 18446744073709551615})",
       "grammar was saved with quenvik_format_version 18446744073709551615, newer than this build supports (1); "
       "re-derive it from the .tolm source"},
      {R"({"quenvik_format_version": 1.0})", "`quenvik_format_version` is not a non-negative integer"},
      {R"({"quenvik_format_version": null})", "`quenvik_format_version` is not a non-negative integer"},
  };
  for (const Row& row : rows) {
    // The document is parsed by the JSON library directly, not by parse_saved_document, so neither
    // the depth limit nor that function's messages play a part here.
    auto r = check_format_version(json::parse(row.document));
    if (!row.message) {
      EXPECT_TRUE(r) << row.document;
    } else {
      ASSERT_FALSE(r) << row.document;
      EXPECT_EQ(r.error(), row.message);
    }
  }
}

TEST(SavedGrammarLoader, NestingDepthIsLimited) {
  // Wraps the number 1 in `depth` arrays or objects. Only the containers count as levels, not the
  // number inside, so a depth of 128 means exactly 128 open brackets at the deepest point.
  const auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The limit is inclusive: 128 levels load and 129 do not. Arrays and objects are each tried on
  // both sides, since either could be counted wrongly on its own.
  EXPECT_TRUE(parse_saved_document(nested(128, "[", "]")));
  EXPECT_TRUE(parse_saved_document(nested(128, "{\"a\":", "}")));
  // 129 is the first depth beyond the limit. At 100000 the refusal has to come while the text is
  // being read: a reader that went down one call per level and measured the depth afterwards could
  // run out of stack first.
  for (std::size_t depth : {129, 100000}) {
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
      auto r = parse_saved_document(nested(depth, open, close));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "nesting deeper than 128 levels");
    }
  }
  // Text that ends before the limit is reached is refused for that.
  auto bad = parse_saved_document("{\"a\": " + nested(200, "[", "]").substr(0, 100));
  ASSERT_FALSE(bad);
  // The opening `{"a": ` takes 6 characters and the cut leaves 100 of the 200 brackets, so the
  // text ends after 106 and the fault lies at column 107. Only 101 levels are open by then, below
  // the limit, so the message is about the end of the document.
  EXPECT_EQ(bad.error(), "invalid JSON at line 1, column 107: expected a value, found the end of the document");
}

TEST(SavedGrammarLoader, TableSizeIsLimited) {
  // 100,000 declared terminals and 100,000 empty states: about two megabytes
  // of text that would ask for 10^10 cells.
  json doc = rich_document();
  // The state ids run from 0 without a gap, so the check that ids are dense passes and the size is
  // what is left to object to.
  json declared = json::array(), states = json::object();
  for (int i = 0; i < 100000; ++i) {
    declared.push_back("T" + std::to_string(i));
    states[std::to_string(i)] = json::object();
  }
  // Assigning replaces the fixture's list rather than adding to it, so its ZZZ no longer counts
  // among the symbols.
  doc["quenvik_declared_terminals"] = std::move(declared);
  doc["data"]["parser"]["parser"]["states"] = std::move(states);
  // The product, 100000 x 100009, is about 150 times the limit. The refusal has to come from the
  // two counts alone, before the cells are allocated; otherwise the test itself would ask for that
  // memory.
  auto loaded = load_saved_grammar(doc, true);
  ASSERT_FALSE(loaded);
  // Symbols: 3 definitions, DECL and the listed names, $END, 4 non-terminals.
  EXPECT_EQ(loaded.error(),
            "`parser.states` asks for 100000 states x 100009 symbols, more than the 67108864 table cells a saved "
            "grammar may have");
}

// Builds the lexer apart from the parse, so that one lexer can serve many tables with the same
// terminals. ASSERT can't be used in a function that returns a value, so a failure is recorded by
// EXPECT and the caller receives null.
std::shared_ptr<const BasicLexer> lexer_of(const CompiledGrammar& g) {
  auto lexer = build_basic_lexer(g.lexer_conf, LexerBuildOptions{LexerBuildOptions::Full{false}});
  EXPECT_TRUE(lexer) << lexer.error().message();
  return lexer ? *lexer : nullptr;
}

// A parse of `text` from `start` over the loaded grammar.
std::expected<TreeArena, ParseError> parse_loaded(const CompiledGrammar& g, std::shared_ptr<const BasicLexer> lexer,
                                                  const std::string& start, const std::string& text) {
  // Takes the lexer ready-made and copies the table into a shared one of its own, so the
  // configuration does not lean on the lifetime of the grammar's table. The start is passed by
  // name and looked up in the table, so it must be one that the grammar declares.
  LalrRunConfig config;
  config.source.value = TokenSource::Basic{std::move(lexer)};
  config.tables = std::make_shared<const ParseTable>(g.parse_table);
  config.text = text;
  config.start = start;
  return run_lalr_parse(config, nullptr);
}

TEST(SavedGrammarLoader, TableThatReducesWithoutEndIsALoadError) {
  // In range everywhere, but state 0 reduces the empty rule `a` on A and
  // goes back to state 0 for ever: the parse would give up only at its
  // guard.
  auto doc = parse_saved_document(R"({
    "memo": {"0": {"name": "A", "priority": 0, "pattern": {"__type__": "PatternStr", "value": "a", "flags": []}},
             "1": {"origin": {"name": "start"}, "expansion": [], "options": {}},
             "2": {"origin": {"name": "a"}, "expansion": [], "options": {}}},
    "data": {"parser": {
      "lexer_conf": {"terminals": [{"@": 0}], "ignore": [], "g_regex_flags": 0},
      "parser_conf": {"start": ["start"], "rules": [{"@": 1}, {"@": 2}]},
      "parser": {"states": {"0": {"A": ["reduce", 1], "a": ["shift", 0], "start": ["shift", 1]}, "1": {}},
                 "start_states": {"start": 0}, "end_states": {"start": 1}}}}})");
  ASSERT_TRUE(doc) << doc.error();
  // Only loading is tried. Were the table let through, a parse of "a" would reduce the empty rule,
  // pop nothing, go to state 0 again and meet the same A, without ever consuming it.
  auto loaded = load_saved_grammar(*doc, true);
  ASSERT_FALSE(loaded);
  // rules[1] is the position in the rule list, not the memo id: the rule `a` stands in memo entry
  // 2, since entry 0 is the terminal and entry 1 the rule `start`.
  EXPECT_EQ(loaded.error(),
            "state 0, key \"A\": reduce by rules[1] (`a`) starts a run of reductions that comes back to state 0 "
            "without a shift");
}

// Looks for tables that pass the load checks and still break the driver. Since a random table has
// no known right answer, the test checks properties instead: a refusal has a known form, and a
// parse ends without an exception, an internal error or a tree that can't be read.
TEST(SavedGrammarLoader, ScrambledTablesNeverCrashTheParse) {
  // Cells rewritten at random within their ranges either fail the load,
  // naming a reduce cell or a start whose states do not accept its rule's
  // value, or load, and parses over them end in a tree that
  // reads to its leaves or an error, never in a broken invariant or an
  // "internal: " text.
  const json base = rich_document();
  // The keys a state may have in this document. Each names a known symbol, so a rewritten cell
  // can't be refused for an unknown key. WS is left out; being ignored, it does not reach the
  // parser.
  const std::vector<std::string> terminals{"A", "NAME", "DECL", "ZZZ", "$END"};
  const std::vector<std::string> nonterminals{"start", "item", "_group", "wrapped{NAME}"};
  // Loaded from the unscrambled document, which must succeed; what is needed from it is the lexer
  // configuration.
  auto first = load_saved_grammar(base, true);
  ASSERT_TRUE(first) << first.error();
  const auto lexer = lexer_of(*first);  // the terminals are the same in every round
  // The seed is fixed and this generator's sequence is laid down by the standard, so the round
  // number in a failure message is enough to rebuild its document. Adding or removing a draw
  // changes every document after it.
  std::mt19937 rng(20240521);
  int trees = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    // Each round starts from the unchanged document, so damage does not pile up; at most six cells
    // differ from a table that works.
    json doc = base;
    json& states = doc["data"]["parser"]["parser"]["states"];
    // Draws between 1 and 6 cells. The count is drawn once, in the loop's header, and the same
    // cell can be hit twice, in which case the later value stays.
    for (int k = 0, cells = 1 + static_cast<int>(rng() % 6); k < cells; ++k) {
      json& state = states[std::to_string(rng() % 14)];
      // One draw in three writes a goto; the rest split evenly between shifts and reductions, so
      // each kind gets about a third. The assignments below overwrite an existing entry or add a
      // new one, so cells that were errors can become actions.
      if (rng() % 3 == 0) {
        // Targets stay within 0 to 13 and, below, rule indices within 0 to 8. That keeps the plain
        // range checks of the error table out of play and leaves the checks on how the cells work
        // together.
        state[nonterminals[rng() % nonterminals.size()]] = json::array({"shift", rng() % 14});
      } else if (rng() % 2) {
        state[terminals[rng() % terminals.size()]] = json::array({"shift", rng() % 14});
      } else {
        state[terminals[rng() % terminals.size()]] = json::array({"reduce", rng() % 9});
      }
    }
    auto loaded = load_saved_grammar(doc, true);
    if (!loaded) {
      const std::string& m = loaded.error();
      // Three families are allowed: a reduction that its stack can't support, a shift on "$END",
      // and a start whose end state is not the one its rule leads to. Any other text, such as a
      // range error, would mean that the scrambling no longer reaches the checks it is meant for.
      EXPECT_TRUE((m.starts_with("state ") && (m.find(": reduce by rules[") != std::string::npos ||
                                               m.find(R"(, key "$END": shift to state )") != std::string::npos)) ||
                  (m.starts_with("start `") && m.find(" and accepts in state ") != std::string::npos))
          << m;
      ++refused;
      continue;
    }
    // Twelve parses for each table that loads, over both starts. The texts include the empty one,
    // single and repeated letters, and longer names, so that the end of input is met after various
    // numbers of tokens.
    for (const char* start : {"start", "item"})
      for (const char* text : {"", "a", "a b", "ab cd ef", "a a a a", "b"}) {
        // Declared outside the macro because the assignment happens inside the macro's own block,
        // and a variable declared there would be gone afterwards. It needs some first value; an
        // error with an empty message does not pass for an internal one.
        std::expected<TreeArena, ParseError> r = std::unexpected(ParseError::callback(""));
        ASSERT_NO_THROW(r = parse_loaded(*loaded, lexer, start, text))
            << "round " << round << " " << start << " " << text;
        // Adds one for each parse that ends in a tree, since a bool converts to 0 or 1.
        trees += r.has_value();
        if (r) {
          // A tree refers to symbols and rules by ids of its table, so it is read against the very
          // table that built it. A value here describes what could not be read, and the message
          // takes it apart only when the check has failed.
          const auto unreadable = test_support::unreadable_in_tree(*r, loaded->parse_table);
          EXPECT_FALSE(unreadable) << "round " << round << " " << start << " " << text << ": " << *unreadable;
        }
        // Null for a tree and for errors of other kinds, so only callback errors have their
        // message looked at. Ordinary syntax errors are an accepted end of a parse over a
        // scrambled table.
        const auto* e = r ? nullptr : r.error().get_if<ParseError::Callback>();
        EXPECT_FALSE(e && e->message.starts_with("internal: "))
            << "round " << round << " " << text << ": " << e->message;
      }
  }
  // Without a single tree, the checks inside the parse loop would have had nothing to read, and
  // the test would pass while proving little.
  EXPECT_GT(trees, 0);
  // Likewise, at least one table must have been refused, or the forms of the messages were not put
  // to the test. If a new seed or fixture breaks either count, the mix of draws is the place to
  // look.
  EXPECT_GT(refused, 0);
}

}  // namespace
