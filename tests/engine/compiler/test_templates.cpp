// Templates: instance names and sharing, substitution (parameters used as
// symbols and as templates), what an instance inherits, the refusals, and
// the cap on instances that stops a template instantiating itself forever.
#include <gtest/gtest.h>

#include "engine/compiler/templates.h"
#include "tests/engine/fixtures/ebnf_test_trees.h"

using namespace quenvik;
using namespace quenvik::test;

namespace {

EbnfNode use(std::string name, std::vector<EbnfNode> args) {
  return EbnfNode::template_use(std::move(name), std::move(args));
}

TemplateEntry make_template(std::vector<std::string> params, EbnfNode tree, std::string source) {
  TemplateEntry e;
  e.params = std::move(params);
  e.tree = std::move(tree);
  e.template_source = std::move(source);
  return e;
}

// sep{item, delim}: item (delim item)*
TemplateTable sep_table() {
  TemplateTable table;
  table["sep"] = make_template({"item", "delim"}, rule({nt("item"), star(group({{nt("delim"), nt("item")}}))}), "sep");
  return table;
}

// Applies templates to `start`, then, as the driver walks its rules, to each
// new instance in turn; gives the first failure.
std::expected<void, std::string> apply_from(EbnfNode start, const TemplateTable& templates,
                                            TemplateInstances& instances) {
  std::vector<RuleSource> sources;
  auto done = apply_templates(start, templates, instances, sources);
  for (std::size_t i = 0; done && i < sources.size(); ++i) {
    EbnfNode tree = sources[i].tree;  // applying appends to `sources`
    done = apply_templates(tree, templates, instances, sources);
  }
  return done;
}

}  // namespace

TEST(Templates, InstancesAreNamedAndShared) {
  TemplateTable templates = sep_table();
  templates["sep"].priority = 3;
  templates["sep"].keep_all_tokens = true;
  templates["sep"].expand1 = true;
  TemplateInstances instances;
  std::vector<RuleSource> sources;

  EbnfNode a = rule({use("sep", {nt("item"), t("COMMA")})});
  EbnfNode b = rule({nt("x"), use("sep", {nt("item"), t("COMMA")})});
  ASSERT_TRUE(apply_templates(a, templates, instances, sources));
  ASSERT_TRUE(apply_templates(b, templates, instances, sources));
  EXPECT_TRUE(ebnf_node_eq(a, rule({nt("sep{item,COMMA}")})));
  EXPECT_TRUE(ebnf_node_eq(b, rule({nt("x"), nt("sep{item,COMMA}")})));
  ASSERT_EQ(sources.size(), 1u);
  const RuleSource& inst = sources[0];
  EXPECT_EQ(inst.name, "sep{item,COMMA}");
  EXPECT_TRUE(inst.params.empty());
  EXPECT_FALSE(inst.is_template);
  EXPECT_EQ(inst.template_source, "sep");
  EXPECT_EQ(inst.priority, 3);
  EXPECT_TRUE(inst.keep_all_tokens);
  EXPECT_TRUE(inst.expand1);
  EXPECT_TRUE(ebnf_node_eq(inst.tree, rule({nt("item"), star(group({{t("COMMA"), nt("item")}}))})));
  EXPECT_EQ(instances.names, std::vector<std::string>{"sep{item,COMMA}"});
}

TEST(Templates, ArgumentsAreAppliedFirst) {
  TemplateTable templates = sep_table();
  templates["pair"] = make_template({"x"}, rule({nt("x"), nt("x")}), "pair");
  TemplateInstances instances;
  std::vector<RuleSource> sources;
  EbnfNode tree = rule({use("sep", {use("pair", {nt("a")}), t("COMMA")})});
  ASSERT_TRUE(apply_templates(tree, templates, instances, sources));
  EXPECT_TRUE(ebnf_node_eq(tree, rule({nt("sep{pair{a},COMMA}")})));
  EXPECT_EQ(instances.names, (std::vector<std::string>{"pair{a}", "sep{pair{a},COMMA}"}));
}

TEST(Templates, TemplatesPassedAsArguments) {
  // t{f}: f{a} -- the parameter f names a template.
  TemplateTable templates;
  templates["t"] = make_template({"f"}, rule({use("f", {nt("a")})}), "t");
  templates["u"] = make_template({"y"}, rule({nt("y")}), "u");
  TemplateInstances instances;
  std::vector<RuleSource> sources;
  EbnfNode good = rule({use("t", {nt("u")})});
  ASSERT_TRUE(apply_templates(good, templates, instances, sources));
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_TRUE(ebnf_node_eq(sources[0].tree, rule({use("u", {nt("a")})})));
  // The instance's own use is applied when the driver reaches it.
  // (on a copy: applying may append to `sources`).
  EbnfNode instance = sources[0].tree;
  ASSERT_TRUE(apply_templates(instance, templates, instances, sources));
  EXPECT_TRUE(ebnf_node_eq(instance, rule({nt("u{a}")})));

  EbnfNode bad = rule({use("t", {nt("v")})});
  ASSERT_TRUE(apply_templates(bad, templates, instances, sources));
  EbnfNode bad_instance = sources.back().tree;
  auto failed = apply_templates(bad_instance, templates, instances, sources);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "template usage v references undefined template");
}

TEST(Templates, Refusals) {
  TemplateTable templates = sep_table();
  templates["t"] = make_template({"f"}, rule({use("f", {nt("a")})}), "t");
  struct Case {
    EbnfNode tree;
    std::string error;
    std::size_t instances_after;
  };
  Case cases[] = {
      {rule({use("sep", {maybe({nt("x")}), t("COMMA")})}), "template argument to sep is not a symbol", 0},
      {rule({use("nothing", {nt("x")})}), "template usage nothing references undefined template", 1},
      {rule({use("sep", {nt("x")})}), "template sep expects 2 args, got 1", 1},
  };
  for (Case& c : cases) {
    TemplateInstances instances;
    std::vector<RuleSource> sources;
    auto done = apply_templates(c.tree, templates, instances, sources);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(instances.names.size(), c.instances_after) << c.error;
  }
}

TEST(Templates, SelfInstantiationIsCapped) {
  // t{x}: x | t{w{x}} with w{y}: y -- every instance asks for a new one.
  TemplateTable templates;
  templates["t"] = make_template({"x"}, alts({seq({nt("x")}), seq({use("t", {use("w", {nt("x")})})})}), "t");
  templates["w"] = make_template({"y"}, rule({nt("y")}), "w");
  TemplateInstances instances;
  auto done = apply_from(rule({use("t", {nt("a")})}), templates, instances);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Template instance name too long (more than 4096 bytes, in a use of t); a template may be "
            "instantiating itself without end");
}

TEST(Templates, InstanceCountIsCapped) {
  // t{x}: t{w0{x}} | ... | t{w9{x}} | x: each instance asks for ten more,
  // whose names grow slowly, so the count is what stops it.
  TemplateTable templates;
  std::vector<EbnfNode> branches;
  for (int i = 0; i < 10; ++i) {
    const std::string w = "w" + std::to_string(i);
    templates[w] = make_template({"y"}, rule({nt("y")}), w);
    branches.push_back(seq({use("t", {use(w, {nt("x")})})}));
  }
  branches.push_back(seq({nt("x")}));
  templates["t"] = make_template({"x"}, alts(std::move(branches)), "t");
  TemplateInstances instances;
  auto done = apply_from(rule({use("t", {nt("a")})}), templates, instances);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Too many template instances (more than 10000, the last one ")) << done.error();
  EXPECT_EQ(instances.names.size(), kMaxTemplateInstances);
}
