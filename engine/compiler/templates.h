// Templates: a rule with parameters (`sep{item, delim}: item (delim item)*`)
// is never compiled itself; each use with arguments (`sep{value, COMMA}`)
// names one instance rule, "sep{value,COMMA}", whose tree is the template's
// with the parameters replaced. An instance is made once per compile and
// appended to the driver's list of rules, where the driver expands it in its
// turn; template uses inside it make further instances then.
//
// A template can instantiate itself with ever longer arguments
// (`t{x}: x | t{w{x}}`, or `t{x, y}: t{w{x, y}, w{y, x}}` whose names double
// at each step), so both the instances of one compile and the length of an
// instance name are capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/compiler/ebnf_node.h"

namespace quenvik {

// Far more than any real grammar instantiates; a runaway template reaches it
// within milliseconds.
inline constexpr std::size_t kMaxTemplateInstances = 10000;
inline constexpr std::size_t kMaxTemplateInstanceName = 4096;

// One rule, template or template instance as the driver expands it.
struct RuleSource {
  std::string name;
  std::vector<std::string> params;
  std::optional<std::string> template_source;
  std::optional<std::int32_t> priority;
  bool keep_all_tokens = false;
  bool expand1 = false;
  EbnfNode tree;
  bool is_template = false;  // params not empty
};

struct TemplateEntry {
  std::vector<std::string> params;
  EbnfNode tree;
  std::optional<std::string> template_source;
  std::optional<std::int32_t> priority;
  bool keep_all_tokens = false;
  bool expand1 = false;
};

using TemplateTable = std::unordered_map<std::string, TemplateEntry>;

// The names of the instances made so far, in creation order.
struct TemplateInstances {
  std::vector<std::string> names;
  std::unordered_set<std::string> known;
};

// Replaces every template use of the tree (arguments first) by a reference
// to its instance, appending new instances to `sources`.
std::expected<void, std::string> apply_templates(EbnfNode& node, const TemplateTable& templates,
                                                 TemplateInstances& instances, std::vector<RuleSource>& sources);

// The instance's name, made and appended to `sources` when it is new.
std::expected<std::string, std::string> instantiate_template(const std::string& name, const std::vector<EbnfNode>& args,
                                                             const TemplateTable& templates,
                                                             TemplateInstances& instances,
                                                             std::vector<RuleSource>& sources);

// Parameter references become copies of their arguments; a template use named
// by a parameter takes the argument's name.
void substitute_template_params(EbnfNode& node, const std::unordered_map<std::string, EbnfNode>& substitution);

}  // namespace quenvik
