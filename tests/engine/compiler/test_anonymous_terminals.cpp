// Anonymous terminals: names derived from the literal or numbered across the
// compile, reuse of grammar terminals with the same pattern, creation order,
// filter_out, and numbered names that never land on a taken name.
#include <gtest/gtest.h>

#include "engine/compiler/anonymous_terminals.h"
#include "tests/engine/fixtures/ebnf_test_trees.h"

using namespace quenvik;
using namespace quenvik::test;

namespace {

EbnfNode str(std::string text) { return EbnfNode::literal(ExprLiteralKind::String, "\"" + text + "\""); }
EbnfNode re(std::string text) { return EbnfNode::literal(ExprLiteralKind::Regexp, "/" + text + "/"); }

TerminalDef def(std::string name, std::string value, PatternKind kind) {
  TerminalDef d;
  d.name = std::move(name);
  d.pattern.value = std::move(value);
  d.pattern.kind = kind;
  return d;
}

std::vector<std::string> names(const TerminalTable& table) {
  std::vector<std::string> out;
  for (const auto& d : table.defs) out.push_back(d.name);
  return out;
}

// The literals of one rule, each on its own, as the names they get.
std::vector<std::string> name_each(TerminalTable& table, std::vector<EbnfNode> literals) {
  std::vector<std::string> out;
  for (EbnfNode& lit : literals) {
    EbnfNode tree = rule({std::move(lit)});
    EXPECT_TRUE(replace_literals_with_terminals(tree, table, false));
    out.push_back(tree.children[0].children[0].name);
  }
  return out;
}

}  // namespace

TEST(AnonymousTerminals, Names) {
  TerminalTable table;
  EXPECT_EQ(
      name_each(table, {str("("), str(")"), str("if"), EbnfNode::literal(ExprLiteralKind::String, "\"if\"i"), str("_x"),
                        str("x1"), str("1x"), str("+="), str("\\r"), str("\\r\\n"), str("\\t"), str("\xC3\x9F"),
                        str("\xC3\xA9t\xC3\xA9"), str("a b"), str("\\\\"), str("\\\""), str("if")}),
      (std::vector<std::string>{"LPAR", "RPAR", "IF", "__ANON_0", "_X", "X1", "__ANON_1", "__ANON_2", "__ANON_3",
                                "CRLF", "TAB", "SS", "\xC3\x89T\xC3\x89", "__ANON_4", "BACKSLASH", "DBLQUOTE", "IF"}));
  EXPECT_EQ(table.anon_count, 5u);
  EXPECT_EQ(table.defs.size(), 16u);
  EXPECT_EQ(table.defs[3].pattern.flags, "i");
  EXPECT_EQ(table.defs[3].pattern.raw, "\"if\"i");
}

TEST(AnonymousTerminals, GrammarTerminalsAreReused) {
  TerminalTable table;
  table.defs = {def("PLUS", "+", PatternKind::PatternStr), def("LOWER", "[a-z]", PatternKind::PatternRE),
                def("SLASHED", "\\+", PatternKind::PatternRE)};
  table.index_defs();
  EXPECT_EQ(name_each(table, {str("+"), EbnfNode::range("\"a\"", "\"z\""), re("\\+"), EbnfNode::range("\"0\"", "\"9\""),
                              re("[0-9]+"), re("[0-9]+")}),
            (std::vector<std::string>{"PLUS", "LOWER", "SLASHED", "__ANON_0", "__ANON_1", "__ANON_1"}));
  EXPECT_EQ(names(table), (std::vector<std::string>{"PLUS", "LOWER", "SLASHED", "__ANON_0", "__ANON_1"}));

  // PLUS: /\+/ instead: "+" has another key and its name is taken.
  TerminalTable other;
  other.defs = {def("PLUS", "\\+", PatternKind::PatternRE)};
  other.index_defs();
  EXPECT_EQ(name_each(other, {str("+")}), std::vector<std::string>{"__ANON_0"});
}

TEST(AnonymousTerminals, NumberedNamesSkipTakenNames) {
  TerminalTable table;
  table.declared = {"__ANON_1"};
  // "__anon_0" derives the name __ANON_0, which the next numbered name skips.
  EXPECT_EQ(name_each(table, {str("__anon_0"), str("+="), str("-=")}),
            (std::vector<std::string>{"__ANON_0", "__ANON_2", "__ANON_3"}));
  EXPECT_EQ(table.defs[1].pattern.value, "+=");
}

TEST(AnonymousTerminals, CreationOrderAndFiltering) {
  // start: "a" ("b" | "c") "d" NUM -- nested groups first, then left to right.
  TerminalTable table;
  EbnfNode tree = rule({str("a"), group({{str("b")}, {str("c")}}), str("d"), re("[0-9]")});
  ASSERT_TRUE(replace_literals_with_terminals(tree, table, false));
  EXPECT_EQ(names(table), (std::vector<std::string>{"B", "C", "A", "D", "__ANON_0"}));
  const auto& items = tree.children[0].children;
  EXPECT_TRUE(items[0].is_terminal && items[0].filter_out);
  EXPECT_FALSE(items[3].filter_out);

  EbnfNode kept = rule({str("a")});
  ASSERT_TRUE(replace_literals_with_terminals(kept, table, true));
  EXPECT_EQ(kept.children[0].children[0].name, "A");
  EXPECT_FALSE(kept.children[0].children[0].filter_out);
}

TEST(AnonymousTerminals, TemplateArgumentsAndOperandsAreReplaced) {
  TerminalTable table;
  EbnfNode tree =
      rule({EbnfNode::template_use("sep", {nt("item"), str(",")}), star(str(";")), EbnfNode::maybe(rule({str("!")}))});
  ASSERT_TRUE(replace_literals_with_terminals(tree, table, false));
  EXPECT_EQ(names(table), (std::vector<std::string>{"COMMA", "SEMICOLON", "BANG"}));
  EXPECT_EQ(tree.children[0].children[0].children[1].name, "COMMA");
}

TEST(AnonymousTerminals, LiteralErrorsPassThrough) {
  TerminalTable table;
  EbnfNode tree = rule({str("a"), str("")});
  auto done = replace_literals_with_terminals(tree, table, false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Empty terminals are not allowed (\"\")");
}
