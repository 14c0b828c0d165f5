// The Earley parse driver: the errors of each input kind with their
// payloads, the input ceiling, expected-name lists, post-lexers and custom
// token sources, and positions, checked against the LALR driver on an
// unambiguous grammar with every tree shape.
#include <gtest/gtest.h>

#include "engine/lalr/build.h"
#include "engine/lalr/run.h"
#include "tests/engine/fixtures/earley_test_grammar.h"
#include "tests/engine/fixtures/instance_fixtures.h"
#include "tests/engine/fixtures/terminal_defs.h"

namespace {

using namespace earley_test;
using terminal_test::lit;
using terminal_test::re;

// An absent position prints as a dash rather than 0, so a missing field can't pass for a real
// zero. With both stream offsets absent, payload's "pos start-end" part comes out as three dashes.
std::string pos(const std::optional<std::uint32_t>& p) { return p ? std::to_string(*p) : "-"; }

// Names keep the order they were given in, so a comparison also checks how the driver sorted them.
// An empty list gives "[]", which is what an undeclared start yields.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return "[" + out + "]";
}

// Every field of the error, or the tree.
std::string payload(const std::expected<TreeArena, ParseError>& r, const ParseTable& table) {
  // Successes, and errors of the kinds not tested for below, go to outcome. That is why tests
  // using payload can also expect a plain tree or a text such as "callback: no".
  if (r) return outcome(r, table);
  const ParseError& e = r.error();
  if (const auto* t = e.get_if<ParseError::UnexpectedToken>())
    return "token " + t->token_type + " '" + t->token_value + "' at " + pos(t->line) + ":" + pos(t->column) + " pos " +
           pos(t->pos_in_stream) + "-" + pos(t->end_pos) + " to " + pos(t->end_line) + ":" + pos(t->end_column) +
           " state " + pos(t->state) + " expected " + joined(t->expected);
  // The character prints as its code point number, so the two bytes of é show as 233 and "?" as
  // 63.
  if (const auto* c = e.get_if<ParseError::UnexpectedCharacters>())
    return "chars " + std::to_string(c->char_) + " at " + std::to_string(c->char_pos) + " " + std::to_string(c->line) +
           ":" + std::to_string(c->column) + " state " + pos(c->state) + " allowed " + joined(c->allowed);
  if (const auto* eof = e.get_if<ParseError::UnexpectedEof>()) return "eof expected " + joined(eof->expected);
  return outcome(r, table);
}

// WS is an ordinary terminal here; it is skipped just in runs that list it in RunOptions::ignore.
const std::vector<TerminalDef> kTerminals = {lit("X", "x"), lit("Y", "y"), lit("Z", "z"), lit("P", "+"),
                                             re("WS", "[ \n]+")};
// The grammar accepts an x followed by one of y, z or +. So X is expected at the start, P, Y and Z
// after it, and a lone x ends too early.
const std::vector<std::string> kRules = {"start: a", "a: X b", "b: Y", "b: Z", "b: P"};

TEST(EarleyDriver, ErrorsOfEachInputKindWithTheirPayloads) {
  // The same mistake surfaces differently by input kind: a basic lexer first makes a token, which
  // the parser then rejects, while dynamic lexing matches terminals against the text itself and so
  // reports a character.
  struct Case {
    Lexing lexing;
    std::string text;
    std::string start;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Lexing::Basic, "x x", "start", "token X 'x' at 1:3 pos 2-3 to 1:4 state - expected [P Y Z]"},
      {Lexing::Basic, "x ", "start", "eof expected [P Y Z]"},
      // The lexer's own error: every terminal it knows, no parser state.
      {Lexing::Basic, "x?", "start", "chars 63 at 1 1:2 state - allowed [P X Y Z]"},
      {Lexing::Dynamic, "x\n \xc3\xa9", "start", "chars 233 at 3 2:2 state - allowed [P Y Z]"},
      {Lexing::DynamicComplete, "\xc3\xa9x", "start", "chars 233 at 0 1:1 state - allowed [X]"},
      {Lexing::Dynamic, "x ", "start", "eof expected [P Y Z]"},
      // An undeclared start predicts nothing.
      {Lexing::Basic, "x", "nope", "token X 'x' at 1:1 pos 0-1 to 1:2 state - expected []"},
      {Lexing::Basic, "", "nope", "eof expected []"},
      {Lexing::Dynamic, "x", "nope", "chars 120 at 0 1:1 state - allowed []"},
  };
  auto table = shaped_table(kRules, names_of(kTerminals));
  for (const Case& c : cases) {
    RunOptions run;
    run.lexing = c.lexing;
    run.start = c.start;
    run.ignore = {"WS"};
    EXPECT_EQ(payload(parse_text(table, kTerminals, c.text, run), *table), c.want) << c.text;
  }
}

TEST(EarleyDriver, InputCeilingAndExpectedNames) {
  // The boundary is checked from both sides: 4294967293 bytes is the largest size accepted, and
  // one byte more is refused. An empty optional means no refusal.
  EXPECT_FALSE(earley_input_ceiling(0xFFFFFFFDu));
  const std::optional<ParseError> refused = earley_input_ceiling(0xFFFFFFFEu);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->kind(), ParseErrorKind::Callback);
  EXPECT_EQ(refused->get_if<ParseError::Callback>()->message,
            "input too large: 4294967294 bytes exceeds the u32 position ceiling");

  // The whole parse refuses a text of that length before reading any of it,
  // whatever its source (the text's length is faked: only its size is read).
  auto table = shaped_table(kRules, names_of(kTerminals));
  const std::string few = "x";
  // Both a lexed source and a scanning one are tried, since the ceiling has to be checked ahead of
  // either path.
  for (Lexing lexing : {Lexing::Basic, Lexing::Dynamic}) {
    RunOptions run;
    run.lexing = lexing;
    EXPECT_EQ(outcome(parse_text(table, kTerminals, std::string_view(few.data(), 0xFFFFFFFFu), run), *table),
              "callback: input too large: 4294967295 bytes exceeds the u32 position ceiling");
  }

  ParseTable t;
  // The name at index 4 is empty, "A" sits at ids 3 and 5, and id 9 lies past the six entries.
  // Seven ids therefore give six names.
  t.id_to_token = {"b", "B", "AB", "A", "", "A"};
  // Bytewise: upper case first, a prefix before its extensions; repeats and
  // empty names kept, ids past the table left out.
  EXPECT_EQ(expected_terminal_names(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 9}, t),
            (std::vector<std::string>{"", "A", "A", "AB", "B", "b"}));
}

// An Indenter whose newline terminal the grammar lacks.
std::shared_ptr<const PostLex> unbindable_indenter() {
  // The indent and dedent types name terminals that exist in kTerminals, so the newline type is
  // the one name that can fail to bind and the expected message is unambiguous.
  auto indenter = std::make_shared<IndentConfig>();
  indenter->nl_type = "NL";
  indenter->indent_type = "X";
  indenter->dedent_type = "Y";
  indenter->tab_len = 8;
  return indenter;
}

TEST(EarleyDriver, PostLexersWithLexedTokens) {
  auto table = shaped_table(kRules, names_of(kTerminals));
  RunOptions run;
  run.ignore = {"WS"};
  // A refusal to bind comes before any lexing.
  run.postlex = unbindable_indenter();
  // The text "?" can't be lexed with these terminals. Getting the post-lexer's message instead of
  // a character error proves that binding came first.
  EXPECT_EQ(outcome(parse_text(table, kTerminals, "?", run), *table),
            "postlex: Indenter: terminal NL is not in the grammar");
  // Tokens pass through; the post-lexer's own error is returned unchanged.
  auto failing = std::make_shared<instance_test::FailingPostLex>();
  // The post-lexer refuses on z, so the same instance lets "x y" through and stops "x z".
  failing->settings->fail_on = "z";
  run.postlex = failing;
  EXPECT_EQ(outcome(parse_text(table, kTerminals, "x y", run), *table), "start(a(x b(y)))");
  EXPECT_EQ(outcome(parse_text(table, kTerminals, "x z", run), *table), "postlex: post-lexer refused z");
}

TEST(EarleyDriver, CustomTokenSources) {
  using driver_test::item;
  auto table = shaped_table(kRules, names_of(kTerminals));
  // Builds the config directly, because parse_text starts from a text and here the tokens come
  // from a script. Each call wraps its items in a new source, so no call continues a script that
  // an earlier one used up.
  const auto run_custom = [&](std::vector<driver_test::ScriptItem> items,
                              std::shared_ptr<const PostLex> postlex = nullptr) {
    EarleyRunConfig config;
    config.source.value = EarleyScanSource::Custom{
        std::make_shared<GuardedCustomSource>(std::make_shared<driver_test::ScriptedSource>(std::move(items)))};
    config.tables = table;
    config.start = "start";
    config.postlex = std::move(postlex);
    return payload(parse_earley(config, nullptr), *table);
  };
  EXPECT_EQ(run_custom({item("X", "x"), item("P", "+")}), "start(a(x b(+)))");
  // A type the grammar lacks is named as the source gave it.
  EXPECT_EQ(run_custom({item("X", "x", {4, 5, 1, 1, 5, 6}), item("W", "w")}),
            "token W 'w' at -:- pos --- to -:- state - expected [P Y Z]");
  // The script running out after x counts as the end of input, giving the same error as the text
  // "x " does with a lexer.
  EXPECT_EQ(run_custom({item("X", "x")}), "eof expected [P Y Z]");
  // An error raised by the source itself ends the parse as a callback error carrying the source's
  // message.
  EXPECT_EQ(run_custom({item("X", "x"), driver_test::error_item(SourceError::from_lex_error(LexError::message("no")))}),
            "callback: no");
  EXPECT_EQ(run_custom({item("X", "x")}, unbindable_indenter()),
            "postlex: Indenter: terminal NL is not in the grammar");
}

// A rendering with every position: a node's node and container spans, a
// token's six positions.
std::string with_positions(const TreeArena& a, const TreeValue& v, const ParseTable& t) {
  // The format is line:column@offset for the start, a dash, then the same for the end. Lines,
  // columns and offsets are thus compared separately.
  const auto six = [](const Positions& p) {
    return std::to_string(p.line) + ":" + std::to_string(p.column) + "@" + std::to_string(p.start_pos) + "-" +
           std::to_string(p.end_line) + ":" + std::to_string(p.end_column) + "@" + std::to_string(p.end_pos);
  };
  switch (v.kind()) {
    case TreeValueKind::Token: {
      const LexedToken& k = a.tokens.at(v.token_index());
      return k.text.str() + "<" + six(token_positions(k)) + ">";
    }
    case TreeValueKind::Tree: {
      const TreeNode& n = v.tree();
      std::string out = t.display_names.at(n.data_id) + "{";
      // A node without metadata prints a dash, and one whose metadata is empty prints "empty", so
      // the two drivers must agree on that difference too.
      if (n.meta == kAbsentIdx) {
        out += "-";
      } else {
        const NodeMeta& m = a.metas.at(n.meta);
        out += m.kind == MetaKind::Known   ? six(m.node) + " " + six(m.container)
               : m.kind == MetaKind::Empty ? "empty"
                                           : "other";
      }
      out += "}(";
      // A node's children are a contiguous run of the arena's nodes, starting at children_start.
      // The walk recurses, which suits the shallow trees of this test.
      for (std::uint32_t i = 0; i < n.children_len; ++i)
        out += (i ? " " : "") + with_positions(a, a.nodes.at(n.children_start + i), t);
      return out + ")";
    }
    // None children are printed too, so a placeholder that one driver adds, drops or moves changes
    // the string.
    case TreeValueKind::None:
      return "_";
    default:
      return "?";
  }
}

TEST(EarleyDriver, TreesAndPositionsAsTheLalrDriverGivesThem) {
  const std::vector<TerminalDef> terminals = {
      lit("_LBRACE", "{"),        lit("_RBRACE", "}"),    lit("_LSQB", "["), lit("_RSQB", "]"), lit("_COLON", ":"),
      lit("_COMMA", ","),         lit("_LT", "<"),        lit("_GT", ">"),   lit("_LP", "("),   lit("_RP", ")"),
      re("STRING", "\"[^\"]*\""), re("NUMBER", "[0-9]+"), re("WS", "[ \n]+")};
  // The grammar has to be unambiguous and also fit LALR, or there would be no single reference
  // tree. After "[", for instance, a "]" picks the empty list and anything else starts _items.
  const std::vector<std::string> rules = {"?value: dict",
                                          "?value: list",
                                          "?value: STRING",
                                          "?value: NUMBER",
                                          "?value: kept",
                                          "?value: opt",
                                          "list: _LSQB _RSQB",
                                          "list: _LSQB _items _RSQB",
                                          "_items: value",
                                          "_items: _items _COMMA value",
                                          "dict: _LBRACE _RBRACE",
                                          "dict: _LBRACE _pairs _RBRACE",
                                          "_pairs: pair",
                                          "_pairs: _pairs _COMMA pair",
                                          "pair>entry: STRING _COLON value",
                                          "!kept: _LT NUMBER _GT",
                                          "opt: _LP ~ NUMBER ~ ~ _RP"};
  auto earley = shaped_table(rules, names_of(terminals));
  // The LALR table is built from the Earley table's own rules and names, so a difference in the
  // trees comes from the parsing and not from two grammars.
  auto lalr =
      build_lalr_table(earley->rules, earley->id_to_token, earley->nonterm_names, earley->display_names, {"value"});
  ASSERT_TRUE(lalr) << lalr.error();
  auto lalr_table = std::make_shared<const ParseTable>(std::move(*lalr));
  LexerConf conf;
  conf.terminals = terminals;
  conf.ignore = {"WS"};
  auto lexer = build_basic_lexer(conf, LexerBuildOptions{LexerBuildOptions::Full{false}});
  ASSERT_TRUE(lexer);

  const std::string text = "{\"a\": [1, 22, <3>, (4)],\n \"\xc3\xa9\xe2\x82\xac\": {}, \"b\": [[]]}";
  LalrRunConfig config{TokenSource{TokenSource::Basic{*lexer}}, lalr_table, text, "value", nullptr, true};
  auto want = run_lalr_parse(config, nullptr);
  ASSERT_TRUE(want);
  // Comparing renderings leaves out arena indices, so the drivers may lay out their nodes in
  // different orders.
  const std::string expected = with_positions(*want, want->root, *lalr_table);
  // DynamicComplete may also match just the first 2 of 22, but no rule lets a NUMBER follow a
  // NUMBER, so that attempt dies and the tree stays the same.
  for (Lexing lexing : {Lexing::Basic, Lexing::Dynamic, Lexing::DynamicComplete}) {
    RunOptions run;
    run.lexing = lexing;
    run.start = "value";
    run.ignore = {"WS"};
    run.positions = true;
    auto got = parse_text(earley, terminals, text, run);
    ASSERT_TRUE(got) << outcome(got, *earley);
    EXPECT_EQ(with_positions(*got, got->root, *earley), expected);
  }
}

}  // namespace
