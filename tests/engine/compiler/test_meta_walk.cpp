// The meta-AST walk over trees that the meta-grammar never produces: every
// shape check ends in its internal message instead of a crash. Trees are
// assembled by hand over the meta table's names. Also: number literals, and
// the depth counter back at its entry value after a failure.
#include <gtest/gtest.h>

#include <functional>

#include "engine/compiler/meta_grammar.h"
#include "engine/compiler/meta_walk.h"

using namespace quenvik;

namespace {

// Builds a tree in the arena bottom-up: a node's children are appended as one
// contiguous slice when the node is made.
class HandTree {
 public:
  // The table is held by reference: it belongs to the parser shared by the whole process, so
  // building a HandTree copies no table and its ids are the ones a real parse uses.
  HandTree() : table_(*ensure_meta_parser().table) {}

  // Appends the token to the arena and gives a value that refers to it by index, so the first
  // token of a fresh tree is TokenArenaIdx(0). The type must be a name in the table, but the text
  // is not checked against what the lexer would match, which lets a case pair OP with `!`.
  TreeValue tok(const std::string& type, const std::string& text) {
    LexedToken t;
    t.text = TokenText(text);
    t.type_id = id_of(table_.id_to_token, type);
    arena.tokens.push_back(std::move(t));
    return TreeValue::token(static_cast<TokenArenaIdx>(arena.tokens.size() - 1));
  }

  // Nested node() calls are arguments, so they have appended their own children before this body
  // runs; that keeps the slice of direct children in one piece. C++ does not fix the order in
  // which sibling arguments are evaluated, so a case whose message holds an index must not depend
  // on it.
  template <class... Children>
  TreeValue node(const std::string& name, Children&&... children) {
    // Read before the pushes, since it is the index the first child will get. A node without
    // children appends nothing and has length 0 at whatever size the arena has then.
    const auto start = static_cast<ArenaIdx>(arena.nodes.size());
    (arena.nodes.push_back(std::forward<Children>(children)), ...);
    return TreeValue::tree(id_of(table_.display_names, name), start, sizeof...(Children));
  }

  // The children of a node made by node().
  NodeChildren children(const TreeValue& v) const {
    // The result points into arena.nodes instead of copying. A later node() can make that storage
    // grow and move, so the cases call this only once their last node is made.
    const TreeNode& n = v.tree();
    return NodeChildren(arena.nodes.data() + n.children_start, n.children_len);
  }

  MetaWalkContext context() const { return MetaWalkContext{arena, table_, 0}; }

  TreeArena arena;

 private:
  // Ids are positions in the name list. An unknown name throws, so a misspelt name in a case, or
  // one renamed in the grammar, stops the test instead of building a tree with a wrong id.
  static std::uint32_t id_of(const std::vector<std::string>& names, const std::string& name) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<std::uint32_t>(i);
    throw std::runtime_error("no meta name " + name);
  }
  const ParseTable& table_;
};

// A walk that succeeds gives `<ok>`, which matches none of the expected messages, so a missing
// shape check shows up as a plain string mismatch.
template <class T>
std::string error_of(const WalkResult<T>& r) {
  return r ? "<ok>" : r.error();
}

struct Case {
  std::string what;
  // Builds the tree and walks it; gives the error text.
  std::function<std::string(HandTree&)> run;
  std::string message;  // without the internal wrapper
};

TEST(MetaWalk, MalformedTreesGiveInternalMessages) {
  // The debug text of a childless `terminal` node; 16 is the position of that name in
  // display_names, so reordering the meta rules changes it. The start is 0 because its siblings in
  // the case below are childless too and append nothing, in whatever order they are built.
  const std::string tree_dbg =
      "Tree(Tree { data_id: DisplayId(16), children_start: ArenaIdx(0), children_len: 0, "
      "meta: MetaIdx(4294967295) })";
  const Case cases[] = {
      {"rule with four parts",
       [](HandTree& h) {
         // The walk functions for a known kind take the children, not the node, so the count and
         // the kind of each part are all that walk_rule can check here.
         auto n = h.node("rule", h.node("rule_modifiers"), h.tok("RULE", "a"), h.node("template_params"),
                         h.node("priority"));
         auto ctx = h.context();
         return error_of(walk_rule(ctx, h.children(n)));
       },
       "rule node expected 5 children, got 4"},
      {"rule whose modifiers are a token",
       [](HandTree& h) {
         // Made in a statement of its own so that it is certain to be token 0, the index in the
         // expected message. As an argument next to the other tok() call it could come second.
         auto modifiers = h.tok("RULE", "a");
         auto n = h.node("rule", std::move(modifiers), h.tok("RULE", "a"), h.node("template_params"),
                         h.node("priority"), h.node("expansions"));
         auto ctx = h.context();
         return error_of(walk_rule(ctx, h.children(n)));
       },
       "expected a rule_modifiers tree, got Token(TokenArenaIdx(0))"},
      {"rule whose name is a tree",
       [](HandTree& h) {
         auto n = h.node("rule", h.node("rule_modifiers"), h.node("terminal"), h.node("template_params"),
                         h.node("priority"), h.node("expansions"));
         auto ctx = h.context();
         return error_of(walk_rule(ctx, h.children(n)));
       },
       "expected a token, got " + tree_dbg},
      {"term with one part",
       [](HandTree& h) {
         // Unlike a rule, a term leaves out a missing priority: it is a name and expansions, or a
         // name, a number and expansions.
         auto n = h.node("term", h.tok("TERMINAL", "A"));
         auto ctx = h.context();
         return error_of(walk_term(ctx, h.children(n)));
       },
       "term node expected 2 or 3 children, got 1"},
      {"two rule modifiers",
       [](HandTree& h) {
         // The lexer reads `!?` as one RULE_MODIFIERS token, so a parsed node holds at most one
         // child.
         auto n = h.node("rule_modifiers", h.tok("RULE_MODIFIERS", "!"), h.tok("RULE_MODIFIERS", "?"));
         auto ctx = h.context();
         return error_of(walk_rule_modifiers(ctx, h.children(n)));
       },
       "rule_modifiers has 2 children"},
      {"two priorities",
       [](HandTree& h) {
         auto n = h.node("priority", h.tok("NUMBER", "1"), h.tok("NUMBER", "2"));
         auto ctx = h.context();
         return error_of(walk_priority(ctx, h.children(n)));
       },
       "priority has 2 children"},
      {"alternative of another kind",
       [](HandTree& h) {
         auto n = h.node("expansions", h.node("value"));
         auto ctx = h.context();
         return error_of(walk_expansions(ctx, h.children(n)));
       },
       "expected alias/expansion, got `value`"},
      {"alias without target",
       [](HandTree& h) {
         // `alias` is an inline rule: with a single child the parser puts that child in its place,
         // so an alias node of one child can only be made by hand.
         auto n = h.node("expansions", h.node("alias", h.node("expansion")));
         auto ctx = h.context();
         return error_of(walk_expansions(ctx, h.children(n)));
       },
       "alias has 1 children"},
      {"alias target with two names",
       [](HandTree& h) {
         // The target is a nonterminal node that wraps its name token, so its own child count is
         // checked apart from that of the alias.
         auto n = h.node("expansions", h.node("alias", h.node("expansion"),
                                              h.node("nonterminal", h.tok("RULE", "a"), h.tok("RULE", "b"))));
         auto ctx = h.context();
         return error_of(walk_expansions(ctx, h.children(n)));
       },
       "alias name expected 1 child, got 2"},
      {"empty expr",
       [](HandTree& h) {
         auto n = h.node("expansion", h.node("expr"));
         auto ctx = h.context();
         return error_of(walk_expansion(ctx, h.children(n)));
       },
       "expr node with no children"},
      {"expr with four operator tokens",
       [](HandTree& h) {
         // The count in the message leaves out the operand: five children, less the value, give 4
         // tokens. The longest valid form has three, as in `~2..3`.
         auto n = h.node("expansion",
                         h.node("expr", h.node("value", h.node("nonterminal", h.tok("RULE", "a"))), h.tok("TILDE", "~"),
                                h.tok("NUMBER", "1"), h.tok("NUMBER", "2"), h.tok("NUMBER", "3")));
         auto ctx = h.context();
         return error_of(walk_expansion(ctx, h.children(n)));
       },
       "unexpected expr operator: 4 tokens"},
      {"expr with a number where OP belongs",
       [](HandTree& h) {
         // One token after the operand is a valid count, so this case gets as far as the check of
         // the token's type, which must be OP.
         auto n = h.node("expansion", h.node("expr", h.node("value", h.node("nonterminal", h.tok("RULE", "a"))),
                                             h.tok("NUMBER", "1")));
         auto ctx = h.context();
         return error_of(walk_expansion(ctx, h.children(n)));
       },
       "unexpected expr operator: 1 tokens"},
      {"unknown operator text",
       [](HandTree& h) {
         auto n = h.node("expansion",
                         h.node("expr", h.node("value", h.node("nonterminal", h.tok("RULE", "a"))), h.tok("OP", "!")));
         auto ctx = h.context();
         return error_of(walk_expansion(ctx, h.children(n)));
       },
       "unknown OP `!`"},
      {"atom of another kind",
       [](HandTree& h) {
         auto n = h.node("expansion", h.node("rule"));
         auto ctx = h.context();
         return error_of(walk_expansion(ctx, h.children(n)));
       },
       "unexpected atom node `rule`"},
      {"maybe with two children",
       [](HandTree& h) {
         auto n = h.node("expansion", h.node("maybe", h.node("expansions"), h.node("expansions")));
         auto ctx = h.context();
         return error_of(walk_expansion(ctx, h.children(n)));
       },
       "maybe expected 1 child, got 2"},
      {"value of another kind",
       [](HandTree& h) {
         auto n = h.node("value", h.node("rule"));
         auto ctx = h.context();
         return error_of(walk_value(ctx, h.children(n)));
       },
       "unexpected value node `rule`"},
      {"range with one end",
       [](HandTree& h) {
         auto n = h.node("value", h.node("range", h.tok("STRING", "\"a\"")));
         auto ctx = h.context();
         return error_of(walk_value(ctx, h.children(n)));
       },
       "range has 1 children"},
      {"symbol of another kind",
       [](HandTree& h) {
         // walk_symbol takes the node itself because the node's kind tells a terminal from a
         // nonterminal. The kind is reported even though the node has no child to read a name
         // from.
         auto n = h.node("value");
         auto ctx = h.context();
         return error_of(walk_symbol(ctx, n));
       },
       "expected terminal/nonterminal, got `value`"},
      {"literal of a rule name",
       [](HandTree& h) {
         auto n = h.node("literal", h.tok("RULE", "a"));
         auto ctx = h.context();
         return error_of(walk_literal(ctx, h.children(n)));
       },
       "literal token is `RULE`"},
      {"template use without a name",
       [](HandTree& h) {
         // The empty list is passed directly, so no node is needed; the first child would be the
         // name of the template.
         auto ctx = h.context();
         return error_of(walk_template_usage(ctx, {}));
       },
       "template_usage with no children"},
      {"statement of another kind",
       [](HandTree& h) {
         auto n = h.node("value");
         auto ctx = h.context();
         return error_of(walk_rule_or_term(ctx, n));
       },
       "expected rule/term, got `value`"},
      {"import with three parts",
       [](HandTree& h) {
         // A parsed import has its path and at most one more part, either a new name or a
         // name_list.
         auto n = h.node("import", h.node("import_lib"), h.tok("RULE", "a"), h.tok("RULE", "b"));
         auto ctx = h.context();
         return error_of(walk_import(ctx, h.children(n)));
       },
       "import node has 3 children"},
      {"import path of another kind",
       [](HandTree& h) {
         auto n = h.node("import", h.node("value"));
         auto ctx = h.context();
         return error_of(walk_import(ctx, h.children(n)));
       },
       "import path is `value`"},
      {"import argument of another kind",
       [](HandTree& h) {
         // Built first, while the arena has no nodes, so that its children_start is the 0 in the
         // message. Built inside the call below, it could come after import_lib has stored its
         // RULE child and start at 1.
         auto arg = h.node("value");
         auto n = h.node("import", h.node("import_lib", h.tok("RULE", "a")), std::move(arg));
         auto ctx = h.context();
         return error_of(walk_import(ctx, h.children(n)));
       },
       "import arg is Tree(Tree { data_id: DisplayId(15), children_start: ArenaIdx(0), children_len: 0, meta: "
       "MetaIdx(4294967295) })"},
  };
  for (const Case& c : cases) {
    // A fresh arena for each case keeps the indices in the messages independent of the cases
    // before it.
    HandTree h;
    EXPECT_EQ(c.run(h), "internal meta-AST walk error: " + c.message) << c.what;
  }
}

TEST(MetaWalk, NumberLiterals) {
  // The two int64 limits must be read exactly and the values one past them refused, not wrapped or
  // clamped. INT64_MIN has no positive counterpart, so reading the digits first and negating
  // afterwards would overflow. A sign needs a digit after it and may not be doubled, and nothing
  // may stand before or after the number.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"007", 7},
      {"+5", 5},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit: \d matches it, the number does not
  };
  for (const auto& [text, value] : cases) {
    auto n = parse_number_literal(text);
    if (value) {
      EXPECT_EQ(n, *value) << text;
    } else {
      // The message quotes the literal unchanged; for the empty text the two backquotes stand side
      // by side.
      EXPECT_EQ(error_of(n), "invalid number literal `" + text + "`") << text;
    }
  }
}

TEST(MetaWalk, DepthIsRestoredAfterEveryCall) {
  const MetaParser& meta = ensure_meta_parser();
  // Parses one rule and walks it with a counter that starts at 0. The counter is checked before
  // the result is looked at, so an early return that skips its decrement fails here even where an
  // error is the expected outcome.
  auto walk_first = [&](const std::string& text) {
    auto result = parse_with_meta_grammar(text + "\n");
    EXPECT_TRUE(result);
    MetaWalkContext ctx{*result, *meta.table, 0};
    auto root = expect_tree(ctx, result->root, "root");
    auto rule = walk_rule_or_term(ctx, root->children[0]);
    EXPECT_EQ(ctx.depth, 0u) << text;
    return rule ? std::string("<ok>") : rule.error();
  };
  // The 45 groups parse without trouble; it is the walk that refuses them, and it does so with
  // many levels still open, the hardest case for the counter.
  EXPECT_EQ(walk_first("r: " + std::string(45, '(') + "x" + std::string(45, ')')), kNestingTooDeep);
  EXPECT_EQ(walk_first("r: (x t{y}) [z]"), "<ok>");
  // Groups and template arguments nest in one text: 30 groups around three levels of braces pass,
  // while 37 around the same braces are refused.
  EXPECT_EQ(walk_first("r: " + std::string(30, '(') + "t{u{v{x}}}" + std::string(30, ')')), "<ok>");
  EXPECT_EQ(walk_first("r: " + std::string(37, '(') + "t{u{v{x}}}" + std::string(37, ')')), kNestingTooDeep);
}

}  // namespace
