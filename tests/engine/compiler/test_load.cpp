// Loading grammar text into a GrammarBuilder: syntax-error messages, what
// each statement leaves in the definition table (rules, terminals, modifiers,
// priorities, operators, %ignore, %declare, %override, %extend), the
// terminal checks and inlining, and bad input that must end in a message.
#include <gtest/gtest.h>

#include <thread>

#include "engine/compiler/meta_grammar.h"
#include "engine/compiler/meta_walk.h"
#include "tests/engine/support/grammar_expr_text.h"

using namespace compiler_test;
using namespace quenvik;

namespace {

std::string load_error(const std::string& text) {
  auto loaded = load(text);
  if (loaded) return "<loaded>";
  return loaded.error();
}

const RuleOptions& rule_options(const GrammarBuilder& b, const std::string& name) {
  return std::get<RuleOptions>(b.table.find(name)->options.value);
}

std::int32_t term_priority(const GrammarBuilder& b, const std::string& name) {
  return std::get<TerminalOptions>(b.table.find(name)->options.value).priority;
}

struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(LoadGrammar, SyntaxErrors) {
  const ErrorCase cases[] = {
      {"a: $", "Unexpected character '$' at line 1 column 4"},
      {"a: b\n)", "Unexpected token \")\" (_RPAR) at line 2 column 1"},
      {"a", "Unexpected token \"\\n\" (_NL) at line 1 column 2"},
      // Columns count characters, not bytes.
      {"a: \"\xc3\xa9\" $", "Unexpected character '$' at line 1 column 8"},
      {"\xc3\xa9: x", "Unexpected character '\xc3\xa9' at line 1 column 1"},
      // The token's text in its quoted form.
      {"a: b\n\"\t\"", "Unexpected token \"\\\"\\t\\\"\" (STRING) at line 2 column 1"},
      {"a: \x01", "Unexpected character '\\u{1}' at line 1 column 4"},
      {"a: '", "Unexpected character '\\'' at line 1 column 4"},
      // `?` before a small letter is a rule modifier, never the operator.
      {"a: b ?c", "Unexpected token \"?\" (RULE_MODIFIERS) at line 1 column 6"},
      // A backslash continuation at the very end leaves the statement open.
      {"a: b \\", "Unexpected end-of-input"},
      {"a: (b", "Unexpected token \"\\n\" (_NL) at line 1 column 6"},
      // Lone or unknown directives, unterminated literals at the end.
      {"%", "Unexpected character '%' at line 1 column 1"},
      {"%include x", "Unexpected character '%' at line 1 column 1"},
      {"a: \"abc", "Unexpected character '\"' at line 1 column 4"},
      {"a: /abc", "Unexpected character '/' at line 1 column 4"},
      {"a: \"abc\ndef\"", "Unexpected character '\"' at line 1 column 4"},
      // Names the lexer cannot read: two leading underscores, a capital
      // after a small letter's start.
      {"__x: a", "Unexpected character '_' at line 1 column 1"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

TEST(LoadGrammar, EmptyTextsAndMissingFinalNewline) {
  for (const char* text : {"", "\n", "\n\n  \n", "// comment only", "# comment\n"}) {
    auto b = load(text);
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(b->table.order.empty());
  }
  auto b = load("a: b\nb: \"x\"");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->table.order, (std::vector<std::string>{"a", "b"}));
}

TEST(LoadGrammar, ExpressionsAsWritten) {
  struct Case {
    std::string rule_body;
    std::string tree;
  };
  const Case cases[] = {
      {"a", "a"},
      {"a B \"c\"", "a B \"c\""},
      {"a ~ 3", "a~3"},
      {"a ~ 2..5", "a~2..5"},
      {"a ~ 5..2", "a~5..2"},
      {"a? b* C+", "a? b* C+"},
      {"(a | b)+ [c]", "(a | b)+ [c]"},
      {"\"a\"..\"z\"", "\"a\"..\"z\""},
      {"\"if\"i /a+/x", "\"if\"i /a+/x"},
      {"a -> b", "a -> b"},
      {"a | | c", "a |  | c"},
      {"a\n    | b\n    | c -> d", "a | b | c -> d"},
      {"t{a, \"b\"}", "t{a, \"b\"}"},
      {"t{u{a}, B}", "t{u{a}, B}"},
      {"a \\\n  b", "a b"},
      {"a // comment", "a"},
      {"\"a\"..\"z\" ~ 1..2", "\"a\"..\"z\"~1..2"},
      {"a ~ -1", "a~-1"},
  };
  for (const Case& c : cases) {
    auto b = load("r: " + c.rule_body);
    ASSERT_TRUE(b) << c.rule_body << ": " << b.error();
    EXPECT_EQ(tree_of(*b, "r"), c.tree) << c.rule_body;
  }
  // An alternative with nothing but an alias, and the ? operator before a
  // capital letter.
  auto b = load("r: -> x\ns: A ?B");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(tree_of(*b, "r"), " -> x");
}

TEST(LoadGrammar, RuleHeads) {
  auto b = load(
      "plain: a\n!keep: a\n?inline: a\n!?both: a\n?!both2: a\n_spliced: a\n!_kept: a\nr.2: a\nneg.-3: a\n"
      "pair{x, y}: x y\n");
  ASSERT_TRUE(b) << b.error();
  struct Case {
    std::string name;
    bool keep;
    bool expand1;
    std::optional<std::int32_t> priority;
  };
  const Case cases[] = {{"plain", false, false, {}}, {"keep", true, false, {}}, {"inline", false, true, {}},
                        {"both", true, true, {}},    {"both2", true, true, {}}, {"_spliced", false, false, {}},
                        {"_kept", true, false, {}},  {"r", false, false, 2},    {"neg", false, false, -3}};
  for (const Case& c : cases) {
    const RuleOptions& o = rule_options(*b, c.name);
    EXPECT_EQ(o.keep_all_tokens, c.keep) << c.name;
    EXPECT_EQ(o.expand1, c.expand1) << c.name;
    EXPECT_EQ(o.priority, c.priority) << c.name;
    EXPECT_FALSE(o.template_source) << c.name;
  }
  const Definition* pair = b->table.find("pair");
  EXPECT_EQ(pair->params, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(rule_options(*b, "pair").template_source, "pair");
  EXPECT_FALSE(pair->is_term);
}

TEST(LoadGrammar, KeepAllTokensOptionReachesEveryRule) {
  GrammarBuilder b;
  b.keep_all_tokens = true;
  ASSERT_TRUE(b.load_grammar("a: b\nb: \"x\"\nA: \"y\"", "<string>", nullptr));
  EXPECT_TRUE(rule_options(b, "a").keep_all_tokens);
  EXPECT_TRUE(rule_options(b, "b").keep_all_tokens);
}

TEST(LoadGrammar, Priorities) {
  const ErrorCase errors[] = {
      {"A.-2147483648: \"a\"", "priority out of range `-2147483648`"},
      {"a.2147483648: b", "priority out of range `2147483648`"},
      {"a.99999999999999999999: b", "invalid number literal `99999999999999999999`"},
      {"a: b ~ 99999999999999999999", "invalid number literal `99999999999999999999`"},
  };
  for (const ErrorCase& c : errors) EXPECT_EQ(load_error(c.text), c.message) << c.text;
  auto b = load("A.2147483647: \"a\"\nB.-2147483647: \"b\"\nC: \"c\"\nD.+4: \"d\"\nA_B.2: \"e\"");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(term_priority(*b, "A"), 2147483647);
  EXPECT_EQ(term_priority(*b, "B"), -2147483647);
  EXPECT_EQ(term_priority(*b, "C"), 0);
  EXPECT_EQ(term_priority(*b, "D"), 4);
  EXPECT_EQ(term_priority(*b, "A_B"), 2);
}

TEST(LoadGrammar, NestingLimit) {
  auto nested = [](const std::string& open, const std::string& close, int n) {
    std::string s = "r: ";
    for (int i = 0; i < n; ++i) s += open;
    s += "x";
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  const std::string message(kNestingTooDeep);
  // The rule's own expansions are the first of the 40 levels.
  for (auto [open, close] : {std::pair{"(", ")"}, std::pair{"[", "]"}, std::pair{"t{", "}"}}) {
    EXPECT_EQ(load_error(nested(open, close, 39)), "<loaded>") << open;
    EXPECT_EQ(load_error(nested(open, close, 40)), message) << open;
  }
  // A template call inside a template argument is one more level; groups
  // side by side do not add up.
  EXPECT_EQ(load_error(nested("(", ")", 38) + " t{x}"), "<loaded>");
  EXPECT_EQ(load_error("r: " + std::string(38, '(') + "t{x}" + std::string(38, ')')), "<loaded>");
  EXPECT_EQ(load_error("r: " + std::string(39, '(') + "t{x}" + std::string(39, ')')), message);
  std::string side_by_side = "r:";
  for (int i = 0; i < 100; ++i) side_by_side += " ((x))";
  EXPECT_EQ(load_error(side_by_side), "<loaded>");
  // Deep nesting in a terminal, an %ignore and a template argument.
  EXPECT_EQ(load_error("A: " + nested("(", ")", 40).substr(3)), message);
  EXPECT_EQ(load_error("%ignore " + nested("(", ")", 40).substr(3)), message);
  EXPECT_EQ(load_error("r: t{" + nested("(", ")", 40).substr(3) + "}"),
            "Unexpected token \"(\" (_LPAR) at line 1 column 6");
  // Far past the limit: a message, not a stack overflow.
  EXPECT_EQ(load_error(nested("(", ")", 10000)), message);
  EXPECT_EQ(load_error(nested("t{", "}", 10000)), message);
  EXPECT_EQ(load_error("r: " + std::string(100000, '(')), "Unexpected token \"\\n\" (_NL) at line 1 column 100004");
}

TEST(LoadGrammar, Ignore) {
  auto b = load(
      "%ignore WS\n%ignore \" \"\n%ignore WS COMMENT\n%ignore (A)\n%ignore A?\nWS: \" \"\nCOMMENT: \"#\"\nA: \"a\"");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->ignore, (std::vector<std::string>{"WS", "__IGNORE_1", "__IGNORE_2", "__IGNORE_3", "__IGNORE_4"}));
  EXPECT_EQ(tree_of(*b, "__IGNORE_1"), "\" \"");
  EXPECT_EQ(tree_of(*b, "__IGNORE_2"), "(\" \") (\"#\")");
  EXPECT_EQ(term_priority(*b, "__IGNORE_2"), 0);
  // Generated terminals come in statement order among the definitions.
  EXPECT_EQ(b->table.order,
            (std::vector<std::string>{"__IGNORE_1", "__IGNORE_2", "__IGNORE_3", "__IGNORE_4", "WS", "COMMENT", "A"}));
}

TEST(LoadGrammar, Declare) {
  auto b = load("%declare A B\nr: A B");
  ASSERT_TRUE(b) << b.error();
  for (const char* name : {"A", "B"}) {
    const Definition* def = b->table.find(name);
    ASSERT_NE(def, nullptr);
    EXPECT_TRUE(def->is_term);
    EXPECT_FALSE(def->tree);
    EXPECT_EQ(term_priority(*b, name), 1);
  }
  EXPECT_EQ(load_error("%declare a"), "Expecting terminal name to follow %declare, but got rule name 'a'");
  EXPECT_EQ(load_error("%declare A b C"), "Expecting terminal name to follow %declare, but got rule name 'b'");
  EXPECT_EQ(load_error("%declare A A"), "Terminal 'A' defined more than once");
  EXPECT_EQ(load_error("A: \"a\"\n%declare A"), "Terminal 'A' defined more than once");
}

TEST(LoadGrammar, DefineOverrideExtend) {
  const ErrorCase errors[] = {
      {"a: x\na: y", "Rule 'a' defined more than once"},
      {"A: \"x\"\nA: \"y\"", "Terminal 'A' defined more than once"},
      {"%override x: y", "Cannot override a nonexisting rule x"},
      {"%override X: \"y\"", "Cannot override a nonexisting terminal X"},
      {"?_r: a", "Inlined rules (_rule) cannot use the ?rule modifier."},
      {"%extend x: y", "Can't extend rule x as it wasn't defined before"},
      {"%extend X: \"y\"", "Can't extend terminal X as it wasn't defined before"},
      {"%declare X\n%extend X: \"y\"", "Can't extend terminal X - it is abstract."},
      {"t{a}: a\n%extend t{b}: b", "Cannot extend rule with different parameters: t"},
      {"t{a}: a\n%extend t: b", "Cannot extend rule with different parameters: t"},
      {"%override ?_r: a", "Inlined rules (_rule) cannot use the ?rule modifier."},
  };
  for (const ErrorCase& c : errors) EXPECT_EQ(load_error(c.text), c.message) << c.text;

  // An override replaces the whole definition at the name's old place.
  auto b = load("a.5: x\nb: y\n%override !a{p}: z p");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->table.order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tree_of(*b, "a"), "z p");
  EXPECT_EQ(b->table.find("a")->params, (std::vector<std::string>{"p"}));
  EXPECT_TRUE(rule_options(*b, "a").keep_all_tokens);
  EXPECT_FALSE(rule_options(*b, "a").priority);

  // An extension puts its alternatives first and keeps the old options.
  b = load("a.3: x | w\n%extend a.7: y | z\nT: \"t\"\n%extend T: \"u\"\nt{p}: p\n%extend t{p}: p p");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(tree_of(*b, "a"), "y | z | x | w");
  EXPECT_EQ(rule_options(*b, "a").priority, 3);
  EXPECT_EQ(tree_of(*b, "T"), "\"u\" | \"t\"");
  EXPECT_EQ(tree_of(*b, "t"), "p p | p");
  EXPECT_EQ(b->table.order, (std::vector<std::string>{"a", "T", "t"}));
}

TEST(LoadGrammar, ExtendAcrossKinds) {
  // The meta-grammar reads `X` as a terminal and `x` as a rule, so a kind
  // mismatch needs two definitions of one name: a rule that is then
  // overridden... which keeps the kind of the override. Built directly.
  GrammarBuilder b;
  UnpackedDefinition rule;
  rule.name = "x";
  rule.tree.emplace();
  rule.options.value = RuleOptions{};
  ASSERT_TRUE(b.define(std::move(rule), false));
  UnpackedDefinition term;
  term.name = "x";
  term.is_term = true;
  term.tree.emplace();
  term.options.value = TerminalOptions{};
  EXPECT_EQ(b.extend(std::move(term)).error(), "Cannot extend terminal x - one is a terminal, while the other is not.");
}

TEST(LoadGrammar, TerminalReferences) {
  const ErrorCase errors[] = {
      {"A: b\nb: \"x\"", "Rules aren't allowed inside terminals (NonTerminal('b') in A)"},
      {"A: (\"a\" [b])", "Rules aren't allowed inside terminals (NonTerminal('b') in A)"},
      {"A: B", "Terminal used but not defined: B"},
      {"%declare B\nA: B", "Terminal used but not defined: B"},
      // The reference check runs over every terminal before any recursion check.
      {"A: A\nB: C", "Terminal used but not defined: C"},
      {"A: B \"x\"\nB: A", "Recursion in terminal 'A' (recursion is only allowed in rules, not terminals)"},
      {"A: A", "Recursion in terminal 'A' (recursion is only allowed in rules, not terminals)"},
      {"X: \"x\"\nA: X B\nB: C\nC: B", "Recursion in terminal 'B' (recursion is only allowed in rules, not terminals)"},
      {"%ignore A\nA: (\"a\" A)?", "Recursion in terminal 'A' (recursion is only allowed in rules, not terminals)"},
      // Terminals that only reach a cycle are not on it; the first member in
      // definition order is named, wherever the walk entered the cycle.
      {"P: Q\nQ: R \"q\"\nS: \"s\" T\nR: S\nT: \"t\" | R",
       "Recursion in terminal 'S' (recursion is only allowed in rules, not terminals)"},
  };
  for (const ErrorCase& c : errors) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

TEST(LoadGrammar, TerminalInlining) {
  auto b = load(
      "A: B \"x\"\nB: \"y\"+\nC: (A | B)? D~2\nD: \"d\"\nE: t{F}\nr: A b\nb: \"z\"\n%ignore B \" \"\n"
      "G: H\nH: I\nI: J\nJ: \"j\"");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(tree_of(*b, "A"), "(\"y\"+) \"x\"");
  EXPECT_EQ(tree_of(*b, "B"), "\"y\"+");
  // Operators stay on the group that replaces the reference.
  EXPECT_EQ(tree_of(*b, "C"), "(((\"y\"+) \"x\") | (\"y\"+))? (\"d\")~2");
  // Template uses are not looked into; rules keep their references.
  EXPECT_EQ(tree_of(*b, "E"), "t{F}");
  EXPECT_EQ(tree_of(*b, "r"), "A b");
  EXPECT_EQ(tree_of(*b, "__IGNORE_0"), "(\"y\"+) \" \"");
  // A chain defined before its ends resolves completely.
  EXPECT_EQ(tree_of(*b, "G"), "(((\"j\")))");
}

TEST(LoadGrammar, LargeInputs) {
  // 100,000 lines of rules.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "r" + std::to_string(i) + ": r" + std::to_string(i + 1) + " \"x\" | B?\n";
  auto b = load(text);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->table.order.size(), 100000u);
  // An error on the last of them carries its line.
  EXPECT_EQ(load_error(text + "r: $"), "Unexpected character '$' at line 100001 column 4");
  // A terminal chain whose inlined trees nest 2,000 groups deep.
  const auto chain = [](int length) {
    std::string out;
    for (int i = 1; i < length; ++i) out += "A" + std::to_string(i) + ": A" + std::to_string(i - 1) + "\n";
    return out + "A0: \"x\"\n";
  };
  b = load(chain(2000));
  ASSERT_TRUE(b) << b.error();
  const GrammarExpr* tree = &*b->table.find("A1999")->tree;
  int depth = 0;
  while (const GrammarExpr* inner = tree->alternatives.front().items.front().atom.nested()) {
    tree = inner;
    ++depth;
  }
  EXPECT_EQ(depth, 1999);
  // Inlined, a chain holds the square of its length: longer ones are refused
  // by the inlining budget, found in one pass over the chain before any copy.
  for (int length : {3000, 20000}) {
    const std::string error = load_error(chain(length));
    EXPECT_TRUE(error.starts_with("Terminal 'A")) << error;
    EXPECT_NE(error.find("more than 16777216 bytes of pattern text"), std::string::npos) << error;
  }
  // The recursion check is one pass too: a cycle through 20,000 terminals
  // names its first member in definition order.
  text.clear();
  for (int i = 0; i < 20000; ++i) text += "C" + std::to_string(i) + ": C" + std::to_string((i + 1) % 20000) + "\n";
  EXPECT_EQ(load_error("X: C7\n" + text),
            "Recursion in terminal 'C0' (recursion is only allowed in rules, not terminals)");
}

TEST(LoadGrammar, ConcurrentLoadsShareOneMetaParser) {
  std::vector<std::thread> threads;
  std::vector<const MetaParser*> seen(8, nullptr);
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &ensure_meta_parser();
      auto b = load("a: b " + std::to_string(i) + "\n");
      results[i] = b ? "ok" : b.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(results[i], "Unexpected token \"" + std::to_string(i) + "\" (NUMBER) at line 1 column 6");
  }
}

}  // namespace
