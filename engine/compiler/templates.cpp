// Template application and instantiation. See templates.h.
#include "engine/compiler/templates.h"

#include "engine/base/quoted.h"

namespace quenvik {

namespace {

// The stack one level of these walks takes below its check (x86-64, g++ 12
// -O3): applying 0.3 KiB down to the next level, 1.5 KiB down to the checks
// of an instance (its template tree's copy, its substitution), substituting
// 0.3 KiB, and an allocation below them (up to 1.5 KiB).
constexpr std::size_t kApplyLevelRoom = 3 * 1024;
constexpr std::size_t kSubstituteLevelRoom = 2 * 1024;

// A template use, its arguments applied, becomes a reference to its
// instance. Out of line, so that the recursion's frame stays small.
[[gnu::noinline]] std::expected<void, std::string> apply_use(EbnfNode& node, const TemplateTable& templates,
                                                             TemplateInstances& instances,
                                                             std::vector<RuleSource>& sources) {
  // The returned name is a string of its own, so the node whose name and children were passed by
  // reference can be overwritten afterwards.
  auto instance = instantiate_template(node.name, node.children, templates, instances, sources);
  if (!instance) return std::unexpected(instance.error());
  node = EbnfNode::nonterminal(std::move(*instance));
  return {};
}

// Children go first, so a nested use is already a plain reference when the use around it is named:
// in sep{sep{A,B},C} the inner use becomes "sep{A,B}", then the outer one "sep{sep{A,B},C}". An
// error stops the walk and leaves the tree partly rewritten.
std::expected<void, std::string> apply(EbnfNode& node, const TemplateTable& templates, TemplateInstances& instances,
                                       std::vector<RuleSource>& sources, std::size_t depth) {
  check_ebnf_walk_depth(depth, kApplyLevelRoom);
  for (EbnfNode& child : node.children)
    if (auto done = apply(child, templates, instances, sources, depth + 1); !done) return done;
  if (node.kind != EbnfKind::TemplateLeaf) return {};
  return apply_use(node, templates, instances, sources);
}

// Each leaf is looked up once, after its children, and a copied argument is not walked again.
// Replacement is therefore simultaneous: with parameters x, y and arguments y, x the two swap
// instead of collapsing into one.
void substitute(EbnfNode& node, const std::unordered_map<std::string, EbnfNode>& substitution, std::size_t depth) {
  check_ebnf_walk_depth(depth, kSubstituteLevelRoom);
  for (EbnfNode& child : node.children) substitute(child, substitution, depth + 1);
  if (node.kind != EbnfKind::SymbolLeaf && node.kind != EbnfKind::TemplateLeaf) return;
  auto it = substitution.find(node.name);
  if (it == substitution.end()) return;
  if (node.kind == EbnfKind::SymbolLeaf)
    node = it->second;
  else if (it->second.kind == EbnfKind::SymbolLeaf)
    node.name = it->second.name;
}

}  // namespace

// The node must not be an element of `sources`: a new instance is appended there during the walk,
// and the vector may move its elements.
std::expected<void, std::string> apply_templates(EbnfNode& node, const TemplateTable& templates,
                                                 TemplateInstances& instances, std::vector<RuleSource>& sources) {
  return apply(node, templates, instances, sources, 0);
}

std::expected<std::string, std::string> instantiate_template(const std::string& name, const std::vector<EbnfNode>& args,
                                                             const TemplateTable& templates,
                                                             TemplateInstances& instances,
                                                             std::vector<RuleSource>& sources) {
  // Counts both braces and one comma per argument, which is never less than the real length:
  // sep{value,COMMA} counts 17 for 16 bytes. Summing first means an oversized name is refused
  // before it is built.
  std::size_t length = name.size() + args.size() + 2;
  for (const EbnfNode& arg : args) {
    if (arg.kind != EbnfKind::SymbolLeaf)
      return std::unexpected("template argument to " + message_excerpt(name) + " is not a symbol");
    length += arg.name.size();
  }
  if (length > kMaxTemplateInstanceName)
    return std::unexpected("Template instance name too long (more than " + std::to_string(kMaxTemplateInstanceName) +
                           " bytes, in a use of " + message_excerpt(name) +
                           "); a template may be instantiating itself without end");
  std::string instance = name + "{";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) instance += ',';
    instance += args[i].name;
  }
  instance += '}';
  // The finished name is the identity of an instance, so a repeated use ends here without counting
  // against the cap. This also ends plain recursion, where an instance refers to itself with the
  // same arguments.
  if (instances.known.contains(instance)) return instance;
  if (instances.names.size() >= kMaxTemplateInstances)
    return std::unexpected("Too many template instances (more than " + std::to_string(kMaxTemplateInstances) +
                           ", the last one " + message_excerpt(instance) +
                           "); a template may be instantiating itself without end");
  // The name is registered before the template is looked up, so an error below must end the
  // compile: a later call with the same arguments would be answered from `known`.
  instances.names.push_back(instance);
  instances.known.insert(instance);

  auto it = templates.find(name);
  if (it == templates.end())
    return std::unexpected("template usage " + message_excerpt(name) + " references undefined template");
  const TemplateEntry& tmpl = it->second;
  // Equal counts keep the parameter index in the substitution loop within range.
  if (tmpl.params.size() != args.size())
    return std::unexpected("template " + message_excerpt(name) + " expects " + std::to_string(tmpl.params.size()) +
                           " args, got " + std::to_string(args.size()));

  std::unordered_map<std::string, EbnfNode> substitution;
  for (std::size_t i = 0; i < args.size(); ++i) substitution.insert_or_assign(tmpl.params[i], args[i]);
  RuleSource source;
  source.name = instance;
  source.template_source = tmpl.template_source;
  source.priority = tmpl.priority;
  source.keep_all_tokens = tmpl.keep_all_tokens;
  source.expand1 = tmpl.expand1;
  // Works on a copy, because the table's tree serves the other instances of the template too.
  source.tree = tmpl.tree;
  // Uses inside the copied tree only get their arguments filled in here. They are not
  // instantiated, so this function does not recurse.
  substitute_template_params(source.tree, substitution);
  sources.push_back(std::move(source));
  return instance;
}

void substitute_template_params(EbnfNode& node, const std::unordered_map<std::string, EbnfNode>& substitution) {
  substitute(node, substitution, 0);
}

}  // namespace quenvik
