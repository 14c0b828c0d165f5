// The rule expression tree: making nodes, comparing, hashing and counting
// them, and building the tree from a rule's GrammarExpr. See ebnf_node.h.
#include "engine/compiler/ebnf_node.h"

#include <functional>
#include <unordered_map>

#include "engine/base/common.h"
#include "engine/base/quoted.h"

namespace quenvik {

// Each child is one branch. The walks below take any child kind here, though tree_from_expr puts
// only sequences, aliased or not, directly under this kind.
EbnfNode EbnfNode::alternatives(std::vector<EbnfNode> items) {
  EbnfNode n;
  n.kind = EbnfKind::Alternatives;
  n.children = std::move(items);
  return n;
}

// An empty list is valid and stands for the empty match: expansion uses `sequence({})` as the
// second branch of `x?` and `x*`.
EbnfNode EbnfNode::sequence(std::vector<EbnfNode> items) {
  EbnfNode n;
  n.kind = EbnfKind::Sequence;
  n.children = std::move(items);
  return n;
}

// The alias goes into `name`, the field that holds the symbol name, literal text or range start
// for other kinds, so `name` can only be read after looking at `kind`.
EbnfNode EbnfNode::aliased(EbnfNode child, std::string alias) {
  EbnfNode n;
  n.kind = EbnfKind::Aliased;
  n.children.push_back(std::move(child));
  n.name = std::move(alias);
  return n;
}

EbnfNode EbnfNode::with_op(EbnfNode child, ExprOp op) {
  EbnfNode n;
  n.kind = EbnfKind::Operator;
  n.children.push_back(std::move(child));
  n.op = op;
  return n;
}

EbnfNode EbnfNode::maybe(EbnfNode child) {
  EbnfNode n;
  n.kind = EbnfKind::MaybeGroup;
  n.children.push_back(std::move(child));
  return n;
}

// `filter_out` matters only when kept symbols are counted; node_eq and node_hash both leave it
// out.
EbnfNode EbnfNode::terminal(std::string name, bool filter_out) {
  EbnfNode n;
  n.kind = EbnfKind::SymbolLeaf;
  n.name = std::move(name);
  n.is_terminal = true;
  n.filter_out = filter_out;
  return n;
}

EbnfNode EbnfNode::nonterminal(std::string name) {
  EbnfNode n;
  n.kind = EbnfKind::SymbolLeaf;
  n.name = std::move(name);
  return n;
}

EbnfNode EbnfNode::placeholder() {
  EbnfNode n;
  n.kind = EbnfKind::EmptyPlaceholder;
  return n;
}

EbnfNode EbnfNode::literal(ExprLiteralKind kind, std::string text) {
  EbnfNode n;
  n.kind = EbnfKind::LiteralLeaf;
  n.literal_kind = kind;
  n.name = std::move(text);
  return n;
}

EbnfNode EbnfNode::range(std::string start, std::string end) {
  EbnfNode n;
  n.kind = EbnfKind::RangeLeaf;
  n.name = std::move(start);
  n.range_end = std::move(end);
  return n;
}

EbnfNode EbnfNode::template_use(std::string name, std::vector<EbnfNode> args) {
  EbnfNode n;
  n.kind = EbnfKind::TemplateLeaf;
  n.name = std::move(name);
  n.children = std::move(args);
  return n;
}

// Callers may move out of the returned reference, as expansion does before it overwrites the whole
// node. A wrong child count is a programming error, so it throws instead of returning a message
// about the grammar.
EbnfNode& EbnfNode::only_child() {
  if (children.size() != 1) throw InternalError("internal error: a single-child node without its child");
  return children.front();
}

const EbnfNode& EbnfNode::only_child() const {
  if (children.size() != 1) throw InternalError("internal error: a single-child node without its child");
  return children.front();
}

std::vector<EbnfNode>& EbnfNode::list_children_mut() {
  if (!is_list()) throw InternalError("internal error: entered unreachable code: list_children_mut on a non-list node");
  return children;
}

// The node keeps its kind but loses its children, so afterwards it reads as an empty list until it
// is assigned again.
std::vector<EbnfNode> EbnfNode::take_list_children() {
  if (!is_list())
    throw InternalError("internal error: entered unreachable code: take_list_children on a non-list node");
  return std::move(children);
}

// The words end up in grammar error messages: a group repeated as `(a b)~3..1` is an Alternatives
// node, which gives "Bad Range for expansions (3..1 isn't allowed)".
std::string_view ebnf_kind_name(EbnfKind kind) {
  switch (kind) {
    case EbnfKind::Alternatives:
      return "expansions";
    case EbnfKind::Sequence:
      return "expansion";
    case EbnfKind::Aliased:
      return "alias";
    case EbnfKind::Operator:
      return "expr";
    case EbnfKind::MaybeGroup:
      return "maybe";
    default:
      return "";
  }
}

void throw_ebnf_walk_too_deep() { throw InternalError("internal error: rule expression nested too deeply to walk"); }

// Pays for nodes before they are made. Comparing before subtracting keeps the unsigned count from
// wrapping: with 10 left, spending 4 leaves 6, and spending 7 after that is refused.
std::expected<void, std::string> ExpansionBudget::spend(std::size_t nodes, std::string_view rule) {
  pauses.tick(nodes);
  if (nodes <= nodes_left) {
    nodes_left -= nodes;
    return {};
  }
  // A refusal uses up what was left, so a later, smaller charge cannot succeed after a larger one
  // failed; only a charge of 0 still passes.
  nodes_left = 0;
  return std::unexpected("Rule " + message_excerpt(rule) +
                         " grows too large when its optional parts, groups and repeats are expanded (more than " +
                         std::to_string(kMaxExpandedNodes) + " nodes); move parts of it into rules of their own");
}

namespace {

// The stack one level of these walks takes below its check, with what it
// calls that does not check (x86-64, g++ 12 -O3): comparing, hashing and
// counting, at most 0.3 KiB, which allocate nothing; building from the
// expression, a group's level 0.7 KiB and a template argument's 0.3 KiB,
// and an allocation (up to 1.5 KiB).
constexpr std::size_t kNodeWalkLevelRoom = 1024;
// The figures above add up as 0.7 + 0.3 + 1.5 = 2.5 KiB, or 2560 bytes. Larger frames in the two
// building functions need a larger value here.
constexpr std::size_t kTreeBuildLevelRoom = 2 * 1024 + 512;

// Counts are compared only for the kinds that use them. `x~3` and `x~3..3` stay unequal because
// their kinds differ, although both expand to the same three copies.
bool ops_eq(const ExprOp& a, const ExprOp& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == ExprOp::Kind::Exactly) return a.n == b.n;
  if (a.kind == ExprOp::Kind::Between) return a.n == b.n && a.m == b.m;
  return true;
}

// Structural equality, with child order significant: `a | b` differs from `b | a`. Expansion
// shares a generated rule when this returns true, so a new field that changes what a node matches
// must be compared here and mixed into node_hash.
bool node_eq(const EbnfNode& a, const EbnfNode& b, std::size_t depth) {
  check_ebnf_walk_depth(depth, kNodeWalkLevelRoom);
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case EbnfKind::EmptyPlaceholder:
      return true;
    case EbnfKind::SymbolLeaf:
      return a.is_terminal == b.is_terminal && a.name == b.name;
    case EbnfKind::LiteralLeaf:
      return a.literal_kind == b.literal_kind && a.name == b.name;
    case EbnfKind::RangeLeaf:
      return a.name == b.name && a.range_end == b.range_end;
    case EbnfKind::Operator:
      // An equal operator is not enough; the operand is still compared by the child loop below.
      if (!ops_eq(a.op, b.op)) return false;
      break;
    case EbnfKind::Aliased:
    case EbnfKind::TemplateLeaf:
      if (a.name != b.name) return false;
      break;
    default:
      break;
  }
  // Must come before the loop, which indexes both child lists by the size of the first.
  if (a.children.size() != b.children.size()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!node_eq(a.children[i], b.children[i], depth + 1)) return false;
  return true;
}

// The old value is shifted into the new one, so the order of mixing counts and `a b` normally
// hashes differently from `b a`.
void hash_mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

// Must mix in nothing that node_eq ignores: equal nodes with different hashes would never meet in
// unique_nodes, and both would be kept. The reverse is harmless, since a collision is settled by
// node_eq.
std::size_t node_hash(const EbnfNode& node, std::size_t depth) {
  check_ebnf_walk_depth(depth, kNodeWalkLevelRoom);
  std::size_t h = static_cast<std::size_t>(node.kind);
  switch (node.kind) {
    case EbnfKind::SymbolLeaf:
      hash_mix(h, node.is_terminal);
      hash_mix(h, std::hash<std::string>{}(node.name));
      break;
    case EbnfKind::LiteralLeaf:
      hash_mix(h, static_cast<std::size_t>(node.literal_kind));
      hash_mix(h, std::hash<std::string>{}(node.name));
      break;
    case EbnfKind::RangeLeaf:
      hash_mix(h, std::hash<std::string>{}(node.name));
      hash_mix(h, std::hash<std::string>{}(node.range_end));
      break;
    case EbnfKind::Operator:
      hash_mix(h, static_cast<std::size_t>(node.op.kind));
      // The same condition as in ops_eq: for `+`, `*` and `?` the counts are ignored there, so
      // they must not affect the hash.
      if (node.op.kind == ExprOp::Kind::Exactly || node.op.kind == ExprOp::Kind::Between)
        hash_mix(h, static_cast<std::size_t>(node.op.n));
      if (node.op.kind == ExprOp::Kind::Between) hash_mix(h, static_cast<std::size_t>(node.op.m));
      break;
    case EbnfKind::Aliased:
    case EbnfKind::TemplateLeaf:
      hash_mix(h, std::hash<std::string>{}(node.name));
      break;
    default:
      break;
  }
  hash_mix(h, node.children.size());
  for (const EbnfNode& child : node.children) hash_mix(h, node_hash(child, depth + 1));
  return h;
}

// Counts the node itself and everything below it: a choice with the single branch `a b` gives 1 +
// 1 + 2 = 4. Expansion multiplies this by the number of copies to know the charge before copying.
std::size_t node_count(const EbnfNode& node, std::size_t depth) {
  check_ebnf_walk_depth(depth, kNodeWalkLevelRoom);
  std::size_t n = 1;
  for (const EbnfNode& child : node.children) n += node_count(child, depth + 1);
  return n;
}

// Gives the number of placeholders for an absent `[x]`. For `[A b | _c]` the branches keep 2 and 0
// symbols, so the result is 2.
std::size_t kept_symbols(const EbnfNode& node, bool keep, std::size_t depth) {
  check_ebnf_walk_depth(depth, kNodeWalkLevelRoom);
  switch (node.kind) {
    case EbnfKind::SymbolLeaf:
      // Reads as `(keep || !filter_out) ? 1 : 0`. `keep` rescues filtered terminals only; a rule
      // whose name starts with `_` counts 0 either way.
      if (node.is_terminal) return keep || !node.filter_out ? 1 : 0;
      return node.name.starts_with('_') ? 0 : 1;
    case EbnfKind::Sequence: {
      std::size_t sum = 0;
      for (const EbnfNode& child : node.children) sum += kept_symbols(child, keep, depth + 1);
      return sum;
    }
    // The widest branch decides, since only one branch matches at a time; a sum would count
    // symbols that never occur together.
    case EbnfKind::Alternatives: {
      std::size_t most = 0;
      for (const EbnfNode& child : node.children) most = std::max(most, kept_symbols(child, keep, depth + 1));
      return most;
    }
    // Placeholders count nothing, which matters for nesting: in `[a [b]]` the inner group is
    // already a choice between `b` and one placeholder, so it counts 1 and the outer group 2.
    default:
      return 0;
  }
}

EbnfNode tree_from_expr(const GrammarExpr& expr, std::size_t depth);

EbnfNode leaf_from_value(const ExprValue& value, std::size_t depth) {
  check_ebnf_walk_depth(depth, kTreeBuildLevelRoom);
  if (const auto* sym = std::get_if<ExprValue::Symbol>(&value.value)) {
    // The leading underscore alone decides whether the terminal is filtered out.
    if (sym->kind == ExprSymbolKind::Terminal) return EbnfNode::terminal(sym->name, sym->name.starts_with('_'));
    return EbnfNode::nonterminal(sym->name);
  }
  if (const auto* lit = std::get_if<ExprValue::Literal>(&value.value)) return EbnfNode::literal(lit->kind, lit->text);
  if (const auto* range = std::get_if<ExprValue::Range>(&value.value)) return EbnfNode::range(range->start, range->end);
  // The last remaining kind. If ExprValue gains another, it lands here and std::get throws
  // std::bad_variant_access.
  const auto& use = std::get<ExprValue::TemplateUsage>(value.value);
  std::vector<EbnfNode> args;
  args.reserve(use.args.size());
  for (const ExprValue& arg : use.args) args.push_back(leaf_from_value(arg, depth + 1));
  return EbnfNode::template_use(use.name, std::move(args));
}

// The result has a fixed shape, a choice of sequences even for a single branch: `a b+ | c -> x`
// becomes Alternatives(Sequence(a, Operator(b)), Aliased(Sequence(c), x)). `depth` counts
// expression levels, not tree levels: in `((a))` the leaf is built at depth 3 but sits 6 levels
// below the root, so later walks go deeper than this one.
EbnfNode tree_from_expr(const GrammarExpr& expr, std::size_t depth) {
  check_ebnf_walk_depth(depth, kTreeBuildLevelRoom);
  std::vector<EbnfNode> alts;
  alts.reserve(expr.alternatives.size());
  for (const ExprAlternative& alt : expr.alternatives) {
    std::vector<EbnfNode> items;
    items.reserve(alt.items.size());
    for (const ExprItem& item : alt.items) {
      EbnfNode atom;
      if (const ExprValue* value = item.atom.as_value()) {
        atom = leaf_from_value(*value, depth + 1);
      } else if (const auto* group = std::get_if<Group>(&item.atom.value)) {
        atom = tree_from_expr(group->expr, depth + 1);
      } else {
        atom = EbnfNode::maybe(tree_from_expr(std::get<Maybe>(item.atom.value).expr, depth + 1));
      }
      // The operator wraps the finished atom, so in `[a]~2` the optional group is the operand and
      // is expanded before the repeat.
      if (item.op.kind != ExprOp::Kind::None) atom = EbnfNode::with_op(std::move(atom), item.op);
      items.push_back(std::move(atom));
    }
    EbnfNode seq = EbnfNode::sequence(std::move(items));
    // The alias covers the whole branch, not its last item.
    if (alt.alias) seq = EbnfNode::aliased(std::move(seq), *alt.alias);
    alts.push_back(std::move(seq));
  }
  return EbnfNode::alternatives(std::move(alts));
}

}  // namespace

bool ebnf_node_eq(const EbnfNode& a, const EbnfNode& b) { return node_eq(a, b, 0); }

std::size_t ebnf_node_hash(const EbnfNode& node) { return node_hash(node, 0); }

// A deep copy, since children are held by value; changing the copy leaves the original alone.
EbnfNode clone_ebnf_node(const EbnfNode& node) { return node; }

std::size_t ebnf_node_count(const EbnfNode& node) { return node_count(node, 0); }

// Keeps the first of equal nodes and the order of the rest: `a, b, a` gives `a, b`. The budget is
// used only for its pauses; no nodes are spent.
std::vector<EbnfNode> unique_nodes(std::vector<EbnfNode> nodes, ExpansionBudget& budget) {
  // Hash buckets hold indexes into `out`; equal nodes share a bucket, so only
  // they are compared structurally.
  std::vector<EbnfNode> out;
  out.reserve(nodes.size());
  // A multimap, because different nodes may share a hash and each needs its own entry.
  std::unordered_multimap<std::size_t, std::size_t> seen;
  seen.reserve(nodes.size());
  for (EbnfNode& node : nodes) {
    budget.pauses.tick(1);
    // Hashed before the node is moved into `out`, which would leave nothing to hash.
    const std::size_t h = ebnf_node_hash(node);
    auto [first, last] = seen.equal_range(h);
    bool repeat = false;
    for (auto it = first; it != last && !repeat; ++it) repeat = ebnf_node_eq(out[it->second], node);
    if (repeat) continue;
    // The size before the push is the index the node is about to get; after the push it would be
    // one too high.
    seen.emplace(h, out.size());
    out.push_back(std::move(node));
  }
  return out;
}

std::size_t count_kept_symbols(const EbnfNode& node, bool keep_all_tokens) {
  return kept_symbols(node, keep_all_tokens, 0);
}

EbnfNode build_ebnf_tree(const GrammarExpr& expr) { return tree_from_expr(expr, 0); }

EbnfNode ebnf_leaf_from_value(const ExprValue& value) { return leaf_from_value(value, 0); }

}  // namespace quenvik
