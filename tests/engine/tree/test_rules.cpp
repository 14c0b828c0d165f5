// Rule shapes: kept children, placeholders carried across filtered tokens,
// splices, expand1 and inline, and the one shape error.
#include <gtest/gtest.h>

#include "engine/tree/rules.h"

using namespace quenvik;

namespace {
// The true passed for COMMA marks a terminal that is filtered out of the tree unless
// keep_all_tokens is on.
Symbol A() { return Symbol::nonterminal("a"); }
Symbol B() { return Symbol::nonterminal("b"); }
Symbol F() { return Symbol::terminal("COMMA", true); }
}  // namespace

TEST(RuleShape, Cases) {
  // In empty, each false stands for one symbol of the expansion and each true for a placeholder at
  // that point. An entry holds the symbol's index in the expansion, the number of placeholders in
  // front of it and whether it is spliced.
  struct Case {
    const char* name;
    std::string origin;
    std::vector<Symbol> expansion;
    std::vector<bool> empty;
    bool maybe, keep_all;
    std::vector<ShapeEntry> entries;
    std::uint64_t trailing;
  };
  // Take the carried case: F and A with {true, false, true, false} have one placeholder before
  // each symbol. F is filtered and leaves no slot, so its placeholder is added to A's and the
  // entry reads {1, 2, false}. With keep_all_tokens F stays and each symbol keeps its own one.
  // Placeholders with no kept child after them are counted as trailing.
  const Case cases[] = {
      {"filtered terminal leaves no slot", "r", {A(), F(), B()}, {}, false, false, {{0, 0, false}, {2, 0, false}}, 0},
      {"keep_all_tokens keeps it",
       "r",
       {A(), F(), B()},
       {},
       false,
       true,
       {{0, 0, false}, {1, 0, false}, {2, 0, false}},
       0},
      {"placeholders around one child", "r", {A()}, {true, false, true}, true, false, {{0, 1, false}}, 1},
      {"placeholders before a filtered terminal move on",
       "r",
       {A(), F()},
       {false, true, false},
       true,
       false,
       {{0, 0, false}},
       1},
      {"carried into the next kept child",
       "r",
       {F(), A()},
       {true, false, true, false},
       true,
       false,
       {{1, 2, false}},
       0},
      {"keep_all_tokens does not carry",
       "r",
       {F(), A()},
       {true, false, true, false},
       true,
       true,
       {{0, 1, false}, {1, 1, false}},
       0},
      {"maybe_placeholders off ignores even inconsistent indices",
       "r",
       {A(), B()},
       {true, true, false},
       false,
       false,
       {{0, 0, false}, {1, 0, false}},
       0},
      {"underscore non-terminal splices, underscore terminal does not",
       "r",
       {Symbol::nonterminal("_x"), Symbol::terminal("_Y")},
       {},
       false,
       false,
       {{0, 0, true}, {1, 0, false}},
       0},
  };
  for (const Case& c : cases) {
    auto s = build_rule_shape(c.origin, false, c.expansion, false, c.keep_all, c.empty, c.maybe, 7);
    // The result may hold an error instead of a shape, so it has to be checked before it is
    // dereferenced.
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->entries, c.entries) << c.name;
    EXPECT_EQ(s->trailing_placeholders, c.trailing) << c.name;
    EXPECT_EQ(s->display_id, 7u) << c.name;
  }
}

TEST(RuleShape, FalseCountMismatch) {
  // Two false entries face three symbols. The mismatch comes back as an error value that names the
  // rule, and nothing is thrown.
  auto s = build_rule_shape("r", false, {A(), B(), F()}, false, false, {false, true, false}, true, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().origin, "r");
  EXPECT_EQ(s.error().message, "empty_indices False-count 2 != expansion length 3");
}

TEST(RuleShape, Expand1AndInline) {
  struct Case {
    std::string origin;
    bool alias, expand1, want_expand1, want_inline;
  };
  // An alias switches expand1 off, and a leading underscore in the origin makes the rule inline.
  // The empty origin has no first character to look at and must simply count as not inline.
  const Case cases[] = {
      {"r", false, true, true, false},
      {"r", true, true, false, false},
      {"_r", false, false, false, true},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    auto s = build_rule_shape(c.origin, c.alias, {A()}, c.expand1, false, {}, false, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->expand1, c.want_expand1) << c.origin << c.alias;
    EXPECT_EQ(s->inline_, c.want_inline) << c.origin;
  }
}

TEST(RuleRecord, CopiesTheDefinitionAndKeepsTheOption) {
  RuleDef d;
  d.origin = "r";
  d.expansion = {A(), F()};
  // One false per symbol and no placeholder, which satisfies the count check.
  d.empty_indices = {false, false};
  d.alias = "named";
  d.template_source = "tmpl";
  d.priority = -3;
  d.order = 9;
  d.expand1 = true;
  auto r = build_rule_record(d, 4, 5, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->origin, "r");
  EXPECT_EQ(r->expansion, d.expansion);
  EXPECT_EQ(r->empty_indices, d.empty_indices);
  EXPECT_EQ(r->alias, std::optional<std::string>("named"));
  EXPECT_EQ(r->priority, std::optional<std::int32_t>(-3));
  EXPECT_EQ(r->order, 9u);
  EXPECT_EQ(r->origin_id, 4u);
  EXPECT_EQ(r->display_id, 5u);
  EXPECT_TRUE(r->expand1);         // the record keeps the option
  EXPECT_FALSE(r->shape.expand1);  // the alias clears it in the shape
  EXPECT_EQ(r->shape.display_id, 5u);
  // This list has no false at all for two symbols. The last argument must stay true, since the
  // indices are ignored when placeholders are off.
  d.empty_indices = {true};
  auto bad = build_rule_record(d, 0, 0, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "empty_indices False-count 0 != expansion length 2");
}
