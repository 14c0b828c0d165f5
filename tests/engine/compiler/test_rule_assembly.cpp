// Rule assembly: alternatives with their empty indices, keep-all-tokens, the
// alias and duplicate refusals, removal of unreferenced rules and unused
// terminals, the terminal hook and the priority modes, and the name lists
// that the parse table is built from.
#include <gtest/gtest.h>

#include "engine/compiler/rule_assembly.h"
#include "tests/engine/fixtures/ebnf_test_trees.h"

using namespace quenvik;
using namespace quenvik::test;

namespace {

// The remaining fields keep their defaults; a test that needs another value sets it through
// rules.back() right after the push.
BnfRule bnf(std::string name, EbnfNode tree) {
  BnfRule r;
  r.name = std::move(name);
  r.tree = std::move(tree);
  return r;
}

// Every terminal gets the same pattern, as these tests tell terminals apart by name and priority
// only.
TerminalDef term(std::string name, std::int32_t priority = 0) {
  TerminalDef d;
  d.name = std::move(name);
  d.pattern.value = "x";
  d.priority = priority;
  return d;
}

// AssemblyInput keeps a pointer to the start names, so they live at namespace scope and outlast
// every input made below.
const std::vector<std::string> kStart{"start"};

AssemblyInput input(std::vector<BnfRule> rules, std::vector<TerminalDef> terminals = {}) {
  AssemblyInput in;
  in.rules = std::move(rules);
  in.terminals = std::move(terminals);
  in.start = &kStart;
  return in;
}

// Each call gets a budget of its own, so what one assembly uses up does not count against the
// next.
std::expected<AssembledRules, std::string> assemble(AssemblyInput in) {
  ExpansionBudget budget;
  return assemble_rules(std::move(in), budget);
}

// One line per record: the origin, the symbols with `~` after those to be filtered out, the empty
// indices as bits if there are any, and the order of the alternative within its rule.
std::string records_text(const AssembledRules& out) {
  std::string text;
  for (const RuleRecord& r : out.rules) {
    text += r.origin + ":";
    for (const Symbol& s : r.expansion) text += " " + s.name + (s.filter_out ? "~" : "");
    if (!r.empty_indices.empty()) {
      text += " [";
      for (bool e : r.empty_indices) text += e ? '1' : '0';
      text += "]";
    }
    text += " #" + std::to_string(r.order) + "\n";
  }
  return text;
}

std::vector<std::string> terminal_names(const AssembledRules& out) {
  std::vector<std::string> names;
  for (const auto& t : out.terminals) names.push_back(t.name);
  return names;
}

}  // namespace

// Placeholders leave the expansion but keep their position in the empty indices: placeholder, a,
// placeholder, _B gives 1010, while an alternative without placeholders has no indices at all. The
// same _B is filtered out in start and kept in a, because only a sets keep_all_tokens.
TEST(RuleAssembly, AlternativesPlaceholdersAndKeepAllTokens) {
  std::vector<BnfRule> rules;
  rules.push_back(bnf("start", alts({seq({EbnfNode::placeholder(), nt("a"), EbnfNode::placeholder(), t("_B")}),
                                     seq({nt("a"), t("C")})})));
  rules.push_back(bnf("a", rule({t("_B"), t("C")})));
  rules.back().keep_all_tokens = true;
  auto out = assemble(input(std::move(rules), {term("_B"), term("C")}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(records_text(*out),
            "start: a _B~ [1010] #0\n"
            "start: a C #1\n"
            "a: _B C #0\n");
}

TEST(RuleAssembly, Refusals) {
  struct Case {
    const char* what;
    std::vector<BnfRule> rules;
    std::string error;
  };
  std::vector<Case> cases;
  {
    // a: [c] b | b, expanded
    std::vector<BnfRule> r;
    r.push_back(bnf("start", rule({nt("a")})));
    // Without its placeholder the second alternative is just `b`, the same as the third. The
    // indices differ, but only origin and symbols are compared, so the two collide; `c b` stays
    // out of the message.
    r.push_back(bnf("a", alts({seq({nt("c"), nt("b")}), seq({EbnfNode::placeholder(), nt("b")}), seq({nt("b")})})));
    cases.push_back({"placeholder collides", std::move(r),
                     "Rules defined twice: \n  * <a : b>\n  * <a : b>\n\n(Might happen due to colliding expansion "
                     "of optionals: [] or ?)"});
  }
  {
    std::vector<BnfRule> r;
    // Each repeated expansion is listed once per occurrence, grouped by expansion: both `x y`,
    // then both `z`. It makes no difference whether the aliased alternative comes first or second,
    // and the message leaves the aliases out.
    r.push_back(bnf("start", alts({EbnfNode::aliased(seq({nt("x"), nt("y")}), "p"), seq({nt("x"), nt("y")}),
                                   seq({nt("z")}), EbnfNode::aliased(seq({nt("z")}), "q")})));
    cases.push_back({"aliases do not tell rules apart", std::move(r),
                     "Rules defined twice: \n  * <start : x y>\n  * <start : x y>\n  * <start : z>\n  * <start : z>"
                     "\n\n(Might happen due to colliding expansion of optionals: [] or ?)"});
  }
  {
    std::vector<BnfRule> r;
    r.push_back(bnf("start", rule({nt("_item")})));
    r.push_back(bnf("_item", alts({EbnfNode::aliased(seq({nt("x")}), "named")})));
    cases.push_back({"alias on an inlined rule", std::move(r),
                     "Rule _item is marked for expansion (it starts with an underscore) and isn't allowed to have "
                     "aliases (alias=named)"});
  }
  // The loop variable is not const because the rules are moved out of each case.
  for (Case& c : cases) {
    auto out = assemble(input(std::move(c.rules)));
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), c.error) << c.what;
  }
}

TEST(RuleAssembly, EmptyAlternativesMayRepeat) {
  std::vector<BnfRule> rules;
  // All three alternatives are empty once the placeholders are gone. Such repeats are dropped
  // rather than refused, and the first one stays with its indices, hence `[1]`.
  rules.push_back(bnf("start", alts({seq({EbnfNode::placeholder()}),
                                     seq({EbnfNode::placeholder(), EbnfNode::placeholder()}), seq({})})));
  auto out = assemble(input(std::move(rules)));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(records_text(*out), "start: [1] #0\n");
}

TEST(RuleAssembly, UnreferencedRulesAndTerminalsArePruned) {
  std::vector<BnfRule> rules;
  rules.push_back(bnf("start", rule({nt("a"), t("A")})));
  rules.push_back(bnf("a", alts({seq({nt("a"), t("B")}), seq({})})));
  // Removing orphan takes away the only use of only_orphan, so pruning has to go on until nothing
  // more falls out. A rule's use of itself does not count, which removes self, whereas ping and
  // pong each have another rule that uses them. Terminals follow the rules that are left: C, D and
  // E go with theirs.
  rules.push_back(bnf("orphan", rule({nt("only_orphan"), t("C")})));  // nothing uses it
  rules.push_back(bnf("only_orphan", rule({t("D")})));                // only orphan uses it
  rules.push_back(bnf("self", rule({nt("self"), t("E")})));           // only itself
  rules.push_back(bnf("ping", rule({nt("pong")})));                   // each other: both stay
  rules.push_back(bnf("pong", rule({nt("ping"), t("F")})));
  AssemblyInput in = input(std::move(rules), {term("A"), term("B"), term("C"), term("D"), term("E"), term("F"),
                                              term("WS"), term("KEEP"), term("INNER")});
  in.ignore = {"WS"};
  // Passed by pointer, so it must outlive the assemble call. WS and KEEP appear in no rule and
  // stay only through the ignore and keep lists; INNER is in neither and goes.
  const std::vector<std::string> keep{"KEEP"};
  in.terminals_to_keep = &keep;
  auto out = assemble(std::move(in));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(records_text(*out),
            "start: a A #0\n"
            "a: a B #0\n"
            "a: #1\n"
            "ping: pong #0\n"
            "pong: ping F #0\n");
  EXPECT_EQ(terminal_names(*out), (std::vector<std::string>{"A", "B", "F", "WS", "KEEP"}));
  EXPECT_EQ(out->nonterm_names, (std::vector<std::string>{"start", "a", "ping", "pong"}));
}

TEST(RuleAssembly, HookThenPriorityModes) {
  struct Case {
    PriorityMode mode;
    std::optional<std::int32_t> rule_priority;
    std::int32_t terminal_priority;
  };
  // The hook runs before the mode is applied: 1 + 10 = 11, which Invert turns into -11. The other
  // way round, Invert would give -1 + 10 = 9 and None would leave 10 instead of 0.
  const Case cases[] = {
      {PriorityMode::Auto, 2, 11},
      {PriorityMode::Normal, 2, 11},
      {PriorityMode::Invert, -2, -11},
      {PriorityMode::None, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    std::vector<BnfRule> rules;
    rules.push_back(bnf("start", rule({t("A"), nt("b")})));
    rules.back().priority = 2;
    rules.push_back(bnf("b", rule({t("A")})));
    AssemblyInput in = input(std::move(rules), {term("A", 1)});
    in.priority = c.mode;
    const std::function<void(TerminalDef&)> hook = [](TerminalDef& d) { d.priority += 10; };
    in.edit_terminals = &hook;
    auto out = assemble(std::move(in));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->rules[0].priority, c.rule_priority);
    // Rule b sets no priority, and no mode may give it one, so nullopt is expected in every case.
    EXPECT_EQ(out->rules[1].priority, c.mode == PriorityMode::None ? std::nullopt : std::optional<std::int32_t>{});
    EXPECT_EQ(out->terminals[0].priority, c.terminal_priority);
  }
}

TEST(RuleAssembly, DisplayNamesAndTokenIds) {
  std::vector<BnfRule> rules;
  // An alias gets a display id of its own, and a template instance is shown under its
  // template_source. The third alternative has no alias and goes back to the id of start, hence 0,
  // 1, 0, 2, 3.
  rules.push_back(bnf("start", alts({seq({nt("sep{x,COMMA}"), t("DECLARED")}),
                                     EbnfNode::aliased(seq({nt("sep{x,COMMA}"), t("UNDEFINED")}), "aliased"),
                                     seq({t("A"), t("$END")})})));
  rules.push_back(bnf("sep{x,COMMA}", rule({nt("x")})));
  rules.back().template_source = "sep";
  rules.push_back(bnf("x", rule({t("A")})));
  AssemblyInput in = input(std::move(rules), {term("A"), term("UNUSED")});
  in.declared = {"ZED", "DECLARED", "$END"};
  auto out = assemble(std::move(in));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->display_names, (std::vector<std::string>{"start", "aliased", "sep", "x"}));
  EXPECT_EQ(out->nonterm_names, (std::vector<std::string>{"start", "sep{x,COMMA}", "x"}));
  std::vector<DisplayId> display_ids;
  for (const auto& r : out->rules) display_ids.push_back(r.display_id);
  EXPECT_EQ(display_ids, (std::vector<DisplayId>{0, 1, 0, 2, 3}));
  // UNUSED is defined but not used and gets no id, while ZED gets one merely for being declared.
  // UNDEFINED, used without definition or declaration, gets one too. $END is both declared and
  // used, yet appears once, at the end.
  EXPECT_EQ(out->id_to_token, (std::vector<std::string>{"A", "DECLARED", "UNDEFINED", "ZED", "$END"}));
}

TEST(RuleAssembly, MultiplyingOutIsBudgeted) {
  std::vector<EbnfNode> items;
  // Each item is either x or nothing, so 24 of them multiply out to 2^24 = 16,777,216
  // alternatives. The budget has to end this with an error that names the rule.
  for (int i = 0; i < 24; ++i) items.push_back(group({{nt("x")}, {}}));
  std::vector<BnfRule> rules;
  rules.push_back(bnf("start", rule(std::move(items))));
  auto out = assemble(input(std::move(rules)));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("Rule start grows too large")) << out.error();
}
