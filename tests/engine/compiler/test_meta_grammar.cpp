// The meta-grammar: one MetaParser per process however many threads ask for
// it first (and none from a first build refused for want of stack), the
// table that the builder made from the static rule and terminal tables, and
// the shape of meta parse trees that the walk relies on (inline
// rules, always-present rule parts, the tokens the lexer picks).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/compiler/meta_grammar.h"
#include "tests/engine/support/small_stack.h"

using namespace quenvik;

namespace {

// First in this file, before anything has built the MetaParser of this
// process: the build checks the stack's room first (its lexer's compile of
// the look-ahead terminals goes some 30 KiB deep), and a build refused for
// want of room leaves the parser for the next caller to build.
TEST(MetaGrammar, ABuildOnAStackWithoutRoomIsRefusedAndLeftForTheNextCaller) {
  const std::string refused = "this thread's stack has no room left to build the grammar language's own parser";
  const auto first_build = [] { return ensure_meta_parser().table ? std::string("<built>") : std::string(); };
  EXPECT_EQ(quenvik::testing::outcome_on_stack_of(32 << 10, first_build), "StackExhausted: " + refused);
  const auto build = [] { return bootstrap_meta_grammar().table ? std::string("<built>") : std::string(); };
  quenvik::testing::expect_result_or_no_room(build, "<built>", refused, "a build of the parser");
}

// Next in this file, so that it makes the first build of the MetaParser of
// this process.
TEST(MetaGrammar, ThreadsRacingForTheFirstBuildShareOneParser) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<const MetaParser*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      seen[i] = &ensure_meta_parser();
    });
  }
  for (auto& t : threads) t.join();
  for (const MetaParser* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(&ensure_meta_parser(), seen[0]);
}

TEST(MetaGrammar, TableFromTheStaticRows) {
  const ParseTable& table = *ensure_meta_parser().table;
  EXPECT_EQ(table.rules.size(), 76u);
  ASSERT_EQ(table.id_to_token.size(), 31u);
  EXPECT_EQ(table.id_to_token.front(), "_LPAR");
  EXPECT_EQ(table.id_to_token[29], "NUMBER");
  EXPECT_EQ(table.id_to_token.back(), "$END");
  ASSERT_EQ(table.nonterm_names.size(), 38u);
  EXPECT_EQ(table.nonterm_names, table.display_names);
  EXPECT_EQ(table.nonterm_names.front(), "start");
  EXPECT_EQ(table.nonterm_names[10], "alias");  // `?alias`: the `?` is not part of the name
  EXPECT_EQ(table.nonterm_names.back(), "literal");
  ASSERT_EQ(table.start_states.size(), 1u);
  EXPECT_EQ(table.start_states[0].first, "start");
  for (const RuleRecord& r : table.rules) {
    const bool inline_rule =
        r.origin == "alias" || r.origin == "expr" || r.origin == "atom" || r.origin == "name" || r.origin == "symbol";
    EXPECT_EQ(r.expand1, inline_rule) << r.origin;
    EXPECT_EQ(r.origin_id, r.display_id) << r.origin;
  }
}

// The meta parse of `text` (a line feed appended) as nested text: a node is
// name(children...), a token TYPE:text.
std::string meta_tree(const std::string& text) {
  const MetaParser& meta = ensure_meta_parser();
  auto result = parse_with_meta_grammar(text + "\n");
  if (!result) return "<error>";
  const TreeArena& arena = *result;
  auto render = [&](auto& self, const TreeValue& v) -> std::string {
    if (v.is(TreeValueKind::Token)) {
      const LexedToken& t = arena.tokens.at(v.token_index());
      return meta.table->id_to_token.at(t.type_id) + ":" + t.text.str();
    }
    const TreeNode& n = v.tree();
    std::string out = meta.table->display_names.at(n.data_id) + "(";
    for (std::uint32_t i = 0; i < n.children_len; ++i)
      out += (i ? " " : "") + self(self, arena.nodes.at(n.children_start + i));
    return out + ")";
  };
  return render(render, arena.root);
}

TEST(MetaGrammar, ParseTreeShapes) {
  struct Case {
    std::string text;
    std::string tree;
  };
  const Case cases[] = {
      // Inline rules vanish when they have one child; a rule node always has
      // its five parts.
      {"a: b",
       "start(rule(rule_modifiers() RULE:a template_params() priority() expansions(expansion(value("
       "nonterminal(RULE:b))))))"},
      {"!?a{x}.2: b?",
       "start(rule(rule_modifiers(RULE_MODIFIERS:!?) RULE:a template_params(RULE:x) priority(NUMBER:2) expansions("
       "expansion(expr(value(nonterminal(RULE:b)) OP:?)))))"},
      {"A.-1: \"a\"..\"z\" /x/i",
       "start(term(TERMINAL:A NUMBER:-1 expansions(expansion(value(range(STRING:\"a\" STRING:\"z\")) value(literal("
       "REGEXP:/x/i))))))"},
      {"a: (b | c)~2..3 [d] -> e\n  | f",
       "start(rule(rule_modifiers() RULE:a template_params() priority() expansions(alias(expansion(expr(expansions("
       "expansion(value(nonterminal(RULE:b))) expansion(value(nonterminal(RULE:c)))) TILDE:~ NUMBER:2 NUMBER:3) "
       "maybe(expansions(expansion(value(nonterminal(RULE:d)))))) nonterminal(RULE:e)) expansion(value(nonterminal("
       "RULE:f))))))"},
      {"a: t{b, \"c\"}",
       "start(rule(rule_modifiers() RULE:a template_params() priority() expansions(expansion(value(template_usage("
       "nonterminal(RULE:t) value(nonterminal(RULE:b)) value(literal(STRING:\"c\"))))))))"},
      {"%ignore A\n%declare B c\n%override a: b\n%extend B: \"x\"",
       "start(ignore(expansions(expansion(value(terminal(TERMINAL:A))))) declare(terminal(TERMINAL:B) nonterminal("
       "RULE:c)) override(rule(rule_modifiers() RULE:a template_params() priority() expansions(expansion(value("
       "nonterminal(RULE:b)))))) extend(term(TERMINAL:B expansions(expansion(value(literal(STRING:\"x\")))))))"},
      {"%import a.b\n%import .c.D -> e\n%import f (g, H)",
       "start(import(import_lib(RULE:a RULE:b)) import(import_rel(RULE:c TERMINAL:D) RULE:e) import(import_lib("
       "RULE:f) name_list(RULE:g TERMINAL:H)))"},
      {"", "start()"},
  };
  for (const Case& c : cases) EXPECT_EQ(meta_tree(c.text), c.tree) << c.text;
}

}  // namespace
