// The built-in grammars end to end: every terminal of `common` and `unicode`
// imported, compiled, lexed and parsed; the escaped-string terminal in the
// exact form the lexer rewrites; the `tolm` grammar compiled as a grammar of
// its own and imported by another one, with the trees it gives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/compiler/compiled_grammar.h"
#include "engine/grammars/builtin_grammars.h"
#include "engine/instance/tolm.h"
#include "engine/pattern/terminal_regexp.h"
#include "tests/engine/fixtures/instance_fixtures.h"

using namespace quenvik;

namespace {

// Compiles grammar text and assembles its contextual lexer, as building an
// instance from grammar text does.
std::expected<TolmInstance, std::string> build(const std::string& text, const std::string& source_path = "<string>") {
  CompileOptions options;
  options.start = {"start"};
  options.source_path = source_path;
  auto compiled = compile_grammar(text, std::move(options));
  if (!compiled) return std::unexpected("compile: " + compiled.error());
  auto built = TolmInstance::assemble_lexers(std::make_shared<const ParseTable>(std::move(compiled->parse_table)),
                                             std::move(compiled->lexer_conf), compiled->start,
                                             ResolvedLexer::Contextual, {}, InstanceOptions{});
  if (!built) return std::unexpected("lexers: " + display_build_error(built.error()));
  return std::move(*built);
}

std::string parse_text(const TolmInstance& instance, std::string_view text) {
  return instance_test::describe(instance.parse(text, std::nullopt, nullptr));
}

std::string builtin_text(const std::string& file) {
  auto served = load_builtin_grammar(std::nullopt, file);
  if (!served) throw std::runtime_error("no built-in " + file);
  return served->second;
}

TEST(BuiltinGrammarsEndToEnd, EveryTerminalImportedAloneLexesItsText) {
  struct Case {
    std::string module, name, text;
  };
  const Case cases[] = {
      {"common", "DIGIT", "7"},
      {"common", "HEXDIGIT", "F"},
      {"common", "INT", "0042"},
      {"common", "SIGNED_INT", "-12"},
      {"common", "DECIMAL", "3."},
      {"common", "DECIMAL", ".5"},
      {"common", "FLOAT", "1e10"},
      {"common", "FLOAT", "2.5E-3"},
      {"common", "SIGNED_FLOAT", "+.5e+1"},
      {"common", "NUMBER", "12"},
      {"common", "NUMBER", "1.25"},
      {"common", "SIGNED_NUMBER", "-7.0"},
      {"common", "ESCAPED_STRING", R"("a \"quoted\" \\ text")"},
      {"common", "ESCAPED_STRING", R"("")"},
      {"common", "LCASE_LETTER", "q"},
      {"common", "UCASE_LETTER", "Q"},
      {"common", "LETTER", "z"},
      {"common", "WORD", "Hello"},
      {"common", "CNAME", "_snake_Case9"},
      {"common", "WS_INLINE", " \t "},
      {"common", "WS", " \t\f\r\n"},
      {"common", "CR", "\r"},
      {"common", "LF", "\n"},
      {"common", "NEWLINE", "\r\n\n"},
      {"common", "SH_COMMENT", "# to the end"},
      {"common", "CPP_COMMENT", "// to the end"},
      {"common", "C_COMMENT", "/* over\n two lines */"},
      {"common", "SQL_COMMENT", "-- to the end"},
      {"unicode", "WS_INLINE", " \xc2\xa0\t"},
      {"unicode", "WS", "\xc2\xa0\n\f"},
  };
  for (const Case& c : cases) {
    auto instance = build("start: " + c.name + "\n%import " + c.module + "." + c.name);
    ASSERT_TRUE(instance) << c.name << ": " << instance.error();
    EXPECT_EQ(parse_text(*instance, c.text), "start(" + c.text + ")") << c.name;
  }
  // The private helpers are importable too; they are no tokens of their own
  // (_EXP is dropped from the tree, the string insides match nothing).
  auto exp = build("start: INT _EXP\n%import common (INT, _EXP)");
  ASSERT_TRUE(exp) << exp.error();
  EXPECT_EQ(parse_text(*exp, "1e5"), "start(1)");
  for (const char* inner : {"_STRING_INNER", "_STRING_ESC_INNER"}) {
    CompileOptions options;
    options.start = {"start"};
    EXPECT_TRUE(compile_grammar(std::string("start: \"x\" ") + inner + "\n%import common." + inner, options)) << inner;
  }
}

TEST(BuiltinGrammarsEndToEnd, NumbersAndStringsAgainstNeighbours) {
  // The lexer's longest match decides between the numbers; a string stops
  // at the first quote that no backslash escapes.
  auto instance = build(
      "start: (NUMBER | ESCAPED_STRING | CNAME)*\n"
      "%import common (NUMBER, ESCAPED_STRING, CNAME, WS)\n"
      "%ignore WS\n");
  ASSERT_TRUE(instance) << instance.error();
  EXPECT_EQ(parse_text(*instance, R"(12 1.5e3 .25 x1 "a\\" "b\"c")"), R"(start(12 1.5e3 .25 x1 "a\\" "b\"c"))");
  EXPECT_EQ(parse_text(*instance, "\"open"), "unexpected_characters: char 34 at 0");
}

TEST(BuiltinGrammarsEndToEnd, EscapedStringHasTheLookBehindForm) {
  CompileOptions options;
  options.start = {"start"};
  auto compiled = compile_grammar("start: ESCAPED_STRING\n%import common.ESCAPED_STRING", options);
  ASSERT_TRUE(compiled) << compiled.error();
  const TerminalDef& t = compiled->lexer_conf.terminals.at(0);
  EXPECT_EQ(t.name, "ESCAPED_STRING");
  EXPECT_EQ(t.pattern.kind, PatternKind::PatternRE);
  EXPECT_EQ(t.pattern.value, kEscapedStringLookBehind);
  EXPECT_TRUE(t.pattern.flags.empty());
  // Under another name it is still the same pattern, and the built instance
  // holds the rewritten form.
  auto instance = build("start: STR\n%import common.ESCAPED_STRING -> STR");
  ASSERT_TRUE(instance) << instance.error();
  EXPECT_EQ(instance->terminals.at(0).pattern.value, kEscapedStringRewritten);
}

TEST(BuiltinGrammarsEndToEnd, TheTolmGrammarReadsGrammarText) {
  auto tolm = build(builtin_text("tolm.tolm"), "grammars/tolm.tolm");
  ASSERT_TRUE(tolm) << tolm.error();
  struct Case {
    std::string text, tree;
  };
  const Case cases[] = {
      {"", "start()"},
      {"// nothing but a comment\n\n", "start()"},
      {"!?a{x, y}.-2: x \"s\"i -> b\n  | [y] (Z | /r\\/e/x)+ W ~ 1..3\n",
       "start(rule(!?a rule_params(x y) priority(-2) expansions(alias(expansion(value(name(x)) value(\"s\"i)) b) "
       "expansion(maybe(expansions(expansion(value(name(y))))) expr(expansions(expansion(value(name(Z))) "
       "expansion(value(/r\\/e/x))) +) expr(value(name(W)) 1 3)))))"},
      {"T.2: \"a\"..\"z\"\n%ignore T",
       "start(token(T token_params() priority(2) expansions(expansion(value(\"a\" \"z\")))) "
       "ignore(expansions(expansion(value(name(T))))))"},
      // The dots of a path stay, so a relative one shows.
      {"%import .lib.a -> b\n%import lib (x, Y)\n%declare A b\n",
       "start(import(import_path(. name(lib) . name(a)) name(b)) import(import_path(name(lib)) name_list(name(x) "
       "name(Y))) declare(name(A) name(b)))"},
      {"%override a: t{B, \"c\"} \\\n   d\n%extend A: \"x\"",
       "start(override(rule(a rule_params() expansions(expansion(value(name(t) value(name(B)) value(\"c\")) "
       "value(name(d)))))) extend(token(A token_params() expansions(expansion(value(\"x\"))))))"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(*tolm, c.text), c.tree) << c.text;
  EXPECT_EQ(parse_text(*tolm, "a: b c d: e"), "unexpected_token: COLON ':'");
}

TEST(BuiltinGrammarsEndToEnd, TheTolmGrammarImported) {
  // Its rules come under the prefix tolm; its %ignore stays behind, so the
  // importing grammar ignores what it wants itself.
  auto instance = build(
      "%import tolm (start, WS_INLINE, COMMENT)\n"
      "%ignore WS_INLINE\n"
      "%ignore COMMENT\n");
  ASSERT_TRUE(instance) << instance.error();
  EXPECT_EQ(parse_text(*instance, "a: B  // two symbols\n"),
            "start(tolm__rule(a tolm__rule_params() tolm__expansions(tolm__expansion(tolm__value(tolm__name(B))))))");
}

}  // namespace
