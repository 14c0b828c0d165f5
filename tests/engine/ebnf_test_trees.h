// Small builders and a text form for rule expression trees, shared by the
// EBNF, template and rule-assembly tests: `alts({seq({nt("b"), t("X")})})`
// builds a tree, `alternatives_text` reads a simplified one back as
// "b X | c" with "_" for a placeholder and "-> name" for an alias.
#pragma once

#include <string>
#include <vector>

#include "engine/compiler/ebnf_node.h"
#include "engine/compiler/ebnf_simplify.h"

namespace quenvik::test {

inline EbnfNode nt(std::string name) { return EbnfNode::nonterminal(std::move(name)); }
inline EbnfNode t(std::string name) {
  const bool filtered = name.starts_with('_');
  return EbnfNode::terminal(std::move(name), filtered);
}
inline EbnfNode seq(std::vector<EbnfNode> items) { return EbnfNode::sequence(std::move(items)); }
inline EbnfNode alts(std::vector<EbnfNode> items) { return EbnfNode::alternatives(std::move(items)); }
// The tree of a rule with one alternative.
inline EbnfNode rule(std::vector<EbnfNode> items) { return alts({seq(std::move(items))}); }
inline EbnfNode group(std::vector<std::vector<EbnfNode>> alternatives) {
  std::vector<EbnfNode> out;
  for (auto& a : alternatives) out.push_back(seq(std::move(a)));
  return alts(std::move(out));
}
inline EbnfNode op(EbnfNode x, ExprOp o) { return EbnfNode::with_op(std::move(x), o); }
inline EbnfNode opt(EbnfNode x) { return op(std::move(x), {ExprOp::Kind::Optional, 0, 0}); }
inline EbnfNode star(EbnfNode x) { return op(std::move(x), {ExprOp::Kind::Star, 0, 0}); }
inline EbnfNode plus(EbnfNode x) { return op(std::move(x), {ExprOp::Kind::Plus, 0, 0}); }
inline EbnfNode repeat(EbnfNode x, std::int64_t n) { return op(std::move(x), ExprOp::exactly(n)); }
inline EbnfNode repeat(EbnfNode x, std::int64_t n, std::int64_t m) { return op(std::move(x), ExprOp::between(n, m)); }
inline EbnfNode maybe(std::vector<EbnfNode> items) { return EbnfNode::maybe(rule(std::move(items))); }

inline std::string alternative_text(const RuleAlternative& alt) {
  std::string out;
  for (const RuleSymbol& s : alt.symbols) {
    if (!out.empty()) out += ' ';
    out += s.kind == RuleSymbol::Kind::Placeholder ? "_" : s.name;
  }
  if (alt.alias) out += (out.empty() ? "-> " : " -> ") + *alt.alias;
  return out;
}

// The alternatives of a simplified rule tree, joined with " | ".
inline std::string alternatives_text(const EbnfNode& tree) {
  std::vector<const EbnfNode*> list;
  if (tree.kind == EbnfKind::Alternatives)
    for (const EbnfNode& c : tree.children) list.push_back(&c);
  else
    list.push_back(&tree);
  std::string out;
  for (const EbnfNode* n : list) {
    auto alt = RuleTreeToText(*n);
    if (n != list.front()) out += " | ";
    out += alt ? alternative_text(*alt) : "<" + alt.error() + ">";
  }
  return out;
}

}  // namespace quenvik::test
