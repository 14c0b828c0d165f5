// The definition table and the expression tree: names qualified by import
// namespaces (grammars loaded under a namespace, as an import loads them),
// one inlining pass, copies, the collections over a tree, the iteration
// helpers over the table, and trees far deeper than any walk limit or than a
// small stack holds.
#include <gtest/gtest.h>

#include <functional>

#include "tests/engine/support/grammar_expr_text.h"
#include "tests/engine/support/small_stack.h"

using namespace compiler_test;
using namespace quenvik;

namespace {

std::shared_ptr<const ImportNamespace> make_ns(std::string prefix,
                                               std::unordered_map<std::string, std::string> aliases = {},
                                               std::shared_ptr<const ImportNamespace> parent = nullptr) {
  auto ns = std::make_shared<ImportNamespace>();
  ns->prefix = std::move(prefix);
  ns->aliases = std::move(aliases);
  ns->parent = std::move(parent);
  return ns;
}

GrammarExpr tree_from(const std::string& body) {
  auto b = load("r: " + body);
  EXPECT_TRUE(b) << body;
  return std::move(*b->table.find("r")->tree);
}

TEST(ImportNamespace, Rename) {
  auto common = make_ns("common", {{"NUMBER", "NUM"}});
  auto b = make_ns("b");
  auto c = make_ns("c", {{"y", "why"}}, b);
  auto dotted = make_ns("a__b");
  const std::tuple<const ImportNamespace*, std::string, std::string> cases[] = {
      {common.get(), "INT", "common__INT"},
      {common.get(), "_SEP", "_common__SEP"},
      {common.get(), "NUMBER", "NUM"},
      {common.get(), "_", "_common__"},
      {c.get(), "x", "b__c__x"},
      {c.get(), "_x", "_b__c__x"},
      // An alias goes through the outer namespaces too.
      {c.get(), "y", "b__why"},
      {dotted.get(), "x", "a__b__x"},
  };
  for (const auto& [ns, name, want] : cases) EXPECT_EQ(ns->rename(name), want) << name;
}

TEST(ImportNamespace, GrammarLoadedUnderANamespace) {
  GrammarBuilder b;
  auto ns = make_ns("lib", {{"start", "start"}, {"NUMBER", "NUM"}});
  auto loaded = b.load_grammar(
      "start: item+ -> items\n"
      "item{x}: x _sep{x} NUMBER\n"
      "_sep{y}: \",\" y\n"
      "NUMBER: DIGIT+\n"
      "DIGIT: \"0\"..\"9\"\n"
      "_WS: \" \"\n"
      "%declare TOKEN\n"
      "%ignore _WS\n"
      "%extend start: NUMBER\n"
      "%override _WS: \"\\t\"\n",
      "lib.tolm", ns);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(b.table.order, (std::vector<std::string>{"start", "lib__item", "_lib__sep", "NUM", "lib__DIGIT", "_lib__WS",
                                                     "lib__TOKEN"}));
  EXPECT_EQ(tree_of(b, "start"), "NUM | lib__item+ -> lib__items");
  EXPECT_EQ(tree_of(b, "lib__item"), "lib__x _lib__sep{lib__x} NUM");
  EXPECT_EQ(b.table.find("lib__item")->params, (std::vector<std::string>{"lib__x"}));
  // The template keeps the name it has in its own file.
  EXPECT_EQ(std::get<RuleOptions>(b.table.find("_lib__sep")->options.value).template_source, "_sep");
  EXPECT_EQ(tree_of(b, "NUM"), "(\"0\"..\"9\")+");
  EXPECT_EQ(tree_of(b, "_lib__WS"), "\"\\t\"");
  // %ignore acts only in the grammar that the compile started from.
  EXPECT_TRUE(b.ignore.empty());

  // The reserved-name test sees the qualified name: __x (which grammar text
  // cannot spell, but a caller can) is accepted under a prefix, and a
  // prefix with a leading `_` can make a name reserved.
  RuleStatement dunder;
  dunder.name = "__x";
  auto unpacked = unpack_definition(std::move(dunder), ns.get());
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->name, "_lib___x");
  EXPECT_TRUE(b.define(std::move(*unpacked), false));
  RuleStatement plain;
  plain.name = "__x";
  EXPECT_EQ(b.define(std::move(*unpack_definition(std::move(plain), nullptr)), false).error(),
            "Names starting with double-underscore are reserved (Error at __x)");
  GrammarBuilder reserved;
  EXPECT_EQ(reserved.load_grammar("_y: \"y\"", "x.tolm", make_ns("_lib")).error(),
            "Names starting with double-underscore are reserved (Error at __lib__y)");
}

// Expressions parsed as a rule body name rules in lower case; makes every
// symbol a terminal reference, as in a terminal's tree.
void as_terminals(GrammarExpr& e) {
  for_each_item(
      e, [](ExprAlternative&) {},
      [](ExprItem& item) {
        if (ExprValue* v = item.atom.as_value())
          if (ExprSymbol* s = v->as_symbol()) s->kind = ExprSymbolKind::Terminal;
        return WalkStep::Descend;
      });
}

TEST(DefinitionTable, InliningPass) {
  GrammarExpr a = tree_from("B \"x\" | (B)");
  TerminalTrees trees;
  trees.emplace("B", tree_from("C+"));
  trees.emplace("C", tree_from("\"c\""));
  as_terminals(a);
  EXPECT_TRUE(inline_terminal_references(a, trees));
  // The copy of B still refers to C: copies are not walked in the same pass.
  EXPECT_EQ(expr_text(a), "(C+) \"x\" | ((C+))");
  EXPECT_TRUE(inline_terminal_references(a, trees));
  EXPECT_EQ(expr_text(a), "((\"c\")+) \"x\" | (((\"c\")+))");
  EXPECT_FALSE(inline_terminal_references(a, trees));
  EXPECT_FALSE(inline_terminal_references(a, {}));
}

TEST(DefinitionTable, CheckTerminalReferencesListsEveryUse) {
  auto b = load("A: B (C | B)? \"x\" t{D}\nB: \"b\"\nC: \"c\"");
  ASSERT_TRUE(b) << b.error();
  GrammarExpr a = tree_from("B (C | B)? \"x\"");
  as_terminals(a);
  std::vector<std::string> deps;
  ASSERT_TRUE(check_terminal_references(a, "A", b->table, deps));
  EXPECT_EQ(deps, (std::vector<std::string>{"B", "C", "B"}));
}

TEST(GrammarExpr, CollectionsAndCopies) {
  GrammarExpr e = tree_from("a t{b, u{C, \"s\"}} (v{d} | [E w{x}]) -> al | \"a\"..\"z\" /re/");
  EXPECT_EQ(collect_template_usages(e),
            (std::vector<std::pair<std::string, std::size_t>>{{"t", 2}, {"u", 2}, {"v", 1}, {"w", 1}}));
  std::unordered_set<std::string> names;
  collect_used_symbols(e, names);
  EXPECT_EQ(names, (std::unordered_set<std::string>{"a", "t", "b", "u", "C", "v", "d", "E", "w", "x"}));
  GrammarExpr copy = clone_definition_tree(e);
  EXPECT_EQ(expr_text(copy), expr_text(e));
  EXPECT_EQ(expr_text(copy), "a t{b, u{C, \"s\"}} (v{d} | [E w{x}]) -> al | \"a\"..\"z\" /re/");
}

TEST(GrammarExpr, VeryDeepTreesAreCopiedAndReleasedWithoutRecursion) {
  constexpr int kDepth = 200'000;
  GrammarExpr root;
  GrammarExpr* at = &root;
  for (int i = 0; i < kDepth; ++i) {
    at->alternatives.emplace_back();
    ExprItem item;
    item.atom.value = (i % 2) ? ExprAtom{Group{}}.value : ExprAtom{Maybe{}}.value;
    at->alternatives.back().items.push_back(std::move(item));
    at = at->alternatives.back().items.back().atom.nested();
  }
  at->alternatives.emplace_back().items.push_back(
      ExprItem{ExprAtom{ExprValue::symbol(ExprSymbolKind::Terminal, "X")}, {}});
  GrammarExpr copy = clone_definition_tree(root);
  int depth = 0;
  std::string leaf;
  for_each_item(
      copy, [](const ExprAlternative&) {},
      [&](const ExprItem& item) {
        if (item.atom.nested()) ++depth;
        if (const ExprValue* v = item.atom.as_value()) leaf = v->as_symbol()->name;
        return WalkStep::Descend;
      });
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(leaf, "X");
  GrammarExpr moved;
  moved = std::move(copy);  // releases nothing deep; the old `moved` was empty
  copy = std::move(root);   // the assignment releases the moved-from copy
}

// Template uses nest in their arguments, and what follows them (copies, the
// collections, renaming) recurses, checking the stack's room at each level:
// arguments nested far past the walk's limit end on any stack in the result
// or in StackExhausted.
TEST(GrammarExpr, NestedTemplateArgumentsEndInAResultOrStackExhaustedOnAnyStack) {
  constexpr int kDepth = 1000;
  ExprValue value = ExprValue::symbol(ExprSymbolKind::Nonterminal, "x");
  for (int i = 0; i < kDepth; ++i) {
    ExprTemplateUsage use;
    use.name = "t";
    use.args.push_back(std::move(value));
    value = ExprValue{std::move(use)};
  }
  GrammarExpr tree;
  tree.alternatives.emplace_back().items.push_back(ExprItem{ExprAtom{value}, {}});
  const auto innermost = [](const ExprValue& v) {
    const ExprValue* at = &v;
    int depth = 0;
    while (const auto* use = std::get_if<ExprTemplateUsage>(&at->value)) {
      at = &use->args.front();
      ++depth;
    }
    return std::to_string(depth) + " " + at->as_symbol()->name;
  };
  auto ns = make_ns("m");
  struct Row {
    const char* what;
    std::function<std::string()> run;
    std::string result;  // on the default stack
  };
  const Row rows[] = {
      {"a copy", [&] { return innermost(clone_atom(value)); }, "1000 x"},
      {"a copy by assignment",
       [&] {
         ExprValue copy = ExprValue::symbol(ExprSymbolKind::Nonterminal, "y");
         copy = value;
         return innermost(copy);
       },
       "1000 x"},
      {"the template uses", [&] { return std::to_string(collect_template_usages(tree).size()); }, "1000"},
      {"the symbols",
       [&] {
         std::unordered_set<std::string> names;
         collect_used_symbols(tree, names);
         return std::to_string(names.size());
       },
       "2"},
      {"renaming",
       [&] {
         ExprValue copy = clone_atom(value);
         rename_atom_symbols(copy, ns.get());
         return innermost(copy);
       },
       "1000 m__x"},
  };
  for (const Row& row : rows)
    quenvik::testing::expect_result_or_no_room(row.run, row.result,
                                               "template use nested too deeply for this thread's stack", row.what);
}

TEST(DefinitionTable, OrderHelpers) {
  auto b = load("a: B\nB: \"b\"\nc: a\n%declare D\nE: \"e\"");
  ASSERT_TRUE(b) << b.error();
  std::vector<std::string> terminals;
  std::size_t cursor = 0;
  while (auto name = next_terminal_name(b->table, cursor)) terminals.push_back(*name);
  EXPECT_EQ(terminals, (std::vector<std::string>{"B", "D", "E"}));
  auto entries = ordered_definitions(std::move(b->table));
  std::vector<std::string> names;
  for (auto& [name, def] : entries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "c", "D", "E"}));
  EXPECT_FALSE(entries[3].second.tree);

  // A name of the order list without an entry is a broken invariant.
  DefinitionTable broken;
  broken.order.push_back("ghost");
  cursor = 0;
  EXPECT_THROW(next_terminal_name(broken, cursor), InternalError);
  EXPECT_THROW(ordered_definitions(std::move(broken)), InternalError);
}

}  // namespace
