// Simplifying an expanded rule tree and reading off its alternatives. See
// ebnf_simplify.h.
//
// A sequence with alternatives among its items is multiplied out in one pass,
// position by position, instead of one alternatives item per recursion: the
// order comes out the same (earlier positions vary slowest) without the
// intermediate trees.
#include "engine/compiler/ebnf_simplify.h"

namespace quenvik {

namespace {

using Simplified = std::expected<void, std::string>;

// The stack one level of these walks takes below its check (x86-64, g++ 12
// -O3): splicing 0.15 KiB, reading an alternative 0.35, simplifying 0.3
// down to the next level and 0.5 down to the checks of what a level does
// (multiplying out, deduplicating), and an allocation below them (up to 1.5
// KiB).
constexpr std::size_t kSpliceLevelRoom = 2 * 1024;
constexpr std::size_t kSimplifyLevelRoom = 2 * 1024;
constexpr std::size_t kReadLevelRoom = 2 * 1024;

bool has_child_of_kind(const EbnfNode& node, EbnfKind kind) {
  for (const EbnfNode& child : node.children)
    if (child.kind == kind) return true;
  return false;
}

void append_spliced(std::vector<EbnfNode>& out, std::vector<EbnfNode>& children, EbnfKind kind, std::size_t depth) {
  check_ebnf_walk_depth(depth, kSpliceLevelRoom);
  for (EbnfNode& child : children) {
    if (child.kind == kind)
      append_spliced(out, child.children, kind, depth + 1);
    else
      out.push_back(std::move(child));
  }
}

// Children of the node's own kind give way to their children, at any depth.
void splice_same_kind_children(EbnfNode& node) {
  if (!has_child_of_kind(node, node.kind)) return;
  std::vector<EbnfNode> out;
  append_spliced(out, node.children, node.kind, 0);
  node.children = std::move(out);
}

// The items that an alternative puts in place of an alternatives item.
void append_alternative(std::vector<EbnfNode>& items, const EbnfNode& alt) {
  if (alt.kind == EbnfKind::Sequence)
    items.insert(items.end(), alt.children.begin(), alt.children.end());
  else
    items.push_back(alt);
}

Simplified multiply_out(EbnfNode& seq, ExpansionBudget& budget, std::string_view rule) {
  std::vector<std::vector<EbnfNode>> results(1);
  for (EbnfNode& item : seq.children) {
    if (item.kind != EbnfKind::Alternatives) {
      for (auto& r : results) r.push_back(item);
      continue;
    }
    const std::vector<EbnfNode> alts = unique_nodes(std::move(item.children), budget);
    std::vector<std::vector<EbnfNode>> next;
    next.reserve(results.size() * alts.size());
    for (const auto& r : results) {
      for (const EbnfNode& alt : alts) {
        std::vector<EbnfNode> items = r;
        append_alternative(items, alt);
        if (auto paid = budget.spend(items.size() + 1, rule); !paid) return paid;
        next.push_back(std::move(items));
      }
    }
    results = std::move(next);
  }
  std::vector<EbnfNode> alts;
  alts.reserve(results.size());
  for (auto& r : results) alts.push_back(EbnfNode::sequence(std::move(r)));
  seq = EbnfNode::alternatives(std::move(alts));
  return {};
}

// A list's level, its children simplified: spliced, deduplicated or
// multiplied out. Out of line, like the alias's level, so that the
// recursion's frame stays small.
[[gnu::noinline]] Simplified simplify_list_level(EbnfNode& node, ExpansionBudget& budget, std::string_view rule) {
  splice_same_kind_children(node);
  if (node.kind == EbnfKind::Alternatives) {
    node.children = unique_nodes(std::move(node.children), budget);
    return {};
  }
  if (!has_child_of_kind(node, EbnfKind::Alternatives)) return {};
  return multiply_out(node, budget, rule);
}

// An alias over alternatives goes onto each of them.
[[gnu::noinline]] void simplify_alias_level(EbnfNode& node) {
  EbnfNode& child = node.only_child();
  if (child.kind != EbnfKind::Alternatives) return;
  std::vector<EbnfNode> alts;
  alts.reserve(child.children.size());
  for (EbnfNode& alt : child.children) alts.push_back(EbnfNode::aliased(std::move(alt), node.name));
  node = EbnfNode::alternatives(std::move(alts));
}

Simplified simplify(EbnfNode& node, ExpansionBudget& budget, std::string_view rule, std::size_t depth) {
  check_ebnf_walk_depth(depth, kSimplifyLevelRoom);
  budget.pauses.tick(1);
  switch (node.kind) {
    case EbnfKind::Alternatives:
    case EbnfKind::Sequence:
      for (EbnfNode& child : node.children)
        if (auto done = simplify(child, budget, rule, depth + 1); !done) return done;
      return simplify_list_level(node, budget, rule);
    case EbnfKind::Aliased:
      if (auto done = simplify(node.only_child(), budget, rule, depth + 1); !done) return done;
      simplify_alias_level(node);
      return {};
    default:
      return {};
  }
}

std::expected<RuleAlternative, std::string> read_alternative(const EbnfNode& node, std::size_t depth) {
  check_ebnf_walk_depth(depth, kReadLevelRoom);
  if (node.kind == EbnfKind::Sequence) {
    RuleAlternative alt;
    alt.symbols.reserve(node.children.size());
    for (const EbnfNode& child : node.children) {
      if (child.kind == EbnfKind::SymbolLeaf) {
        alt.symbols.push_back({child.is_terminal ? RuleSymbol::Kind::Terminal : RuleSymbol::Kind::Nonterminal,
                               child.name, child.is_terminal && child.filter_out});
      } else if (child.kind == EbnfKind::EmptyPlaceholder) {
        alt.symbols.push_back({RuleSymbol::Kind::Placeholder, {}, false});
      } else {
        return std::unexpected("non-leaf `" + std::string(ebnf_kind_name(child.kind)) + "` survived to RuleTreeToText");
      }
    }
    return alt;
  }
  if (node.kind == EbnfKind::Aliased) {
    auto inner = read_alternative(node.only_child(), depth + 1);
    if (!inner) return inner;
    if (inner->alias) return std::unexpected("double alias in rule tree");
    inner->alias = node.name;
    return inner;
  }
  return std::unexpected("unexpected node `" + std::string(ebnf_kind_name(node.kind)) +
                         "` where an alternative was expected");
}

}  // namespace

std::expected<void, std::string> simplify_rule_tree(EbnfNode& node, ExpansionBudget& budget, std::string_view rule) {
  return simplify(node, budget, rule, 0);
}

std::expected<RuleAlternative, std::string> RuleTreeToText(const EbnfNode& node) {
  auto alt = read_alternative(node, 0);
  if (!alt) return std::unexpected("internal rule-compile error: " + alt.error());
  return alt;
}

}  // namespace quenvik
