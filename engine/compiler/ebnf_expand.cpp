// EBNF expansion of one rule tree, with the generated rules it shares across
// the compile. See ebnf_expand.h.
//
// Counts are validated before any arithmetic (negative counts are refused),
// then handled as unsigned 64-bit values: `x~0..9223372036854775807` needs a
// few dozen generated rules and no count ever overflows. Every copy of a
// repeated expression is charged to the compile's node budget first.
#include "engine/compiler/ebnf_expand.h"

#include <algorithm>
#include <limits>

#include "engine/base/common.h"
#include "engine/base/quoted.h"

namespace quenvik {

namespace {

using Expanded = std::expected<EbnfNode, std::string>;

// The stack one level of the expansion takes below its check (x86-64, g++ 12
// -O3): 0.24 KiB down to the next level, 3.0 KiB down to a bounded repeat's
// generated rule, and an allocation below it (up to 1.5 KiB).
constexpr std::size_t kExpandLevelRoom = 4 * 1024 + 512;

std::expected<void, std::string> charge(EbnfContext& ctx, std::uint64_t nodes) {
  const auto capped = static_cast<std::size_t>(std::min<std::uint64_t>(nodes, std::numeric_limits<std::size_t>::max()));
  return ctx.budget.spend(capped, ctx.prefix);
}

// Sum of copies for k = from .. to - 1 of `k` copies each (to <= 50 here).
std::uint64_t triangle(std::uint64_t n) { return n == 0 ? 0 : n * (n - 1) / 2; }

void append_copies(std::vector<EbnfNode>& out, const EbnfNode& node, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(node);
}

EbnfNode register_generated_rule(EbnfContext& ctx, std::string name, EbnfNode tree) {
  ctx.generated.push_back({name, std::move(tree), ctx.keep_all_tokens});
  return EbnfNode::nonterminal(std::move(name));
}

std::string next_generated_name(EbnfContext& ctx, const std::string& what) {
  std::string name = "__" + ctx.prefix + "_" + what + "_" + std::to_string(ctx.counter);
  ++ctx.counter;
  return name;
}

Expanded make_repetition_rule(EbnfContext& ctx, const char* kind_word, EbnfNode x) {
  // The caches are looked through whole: a grammar of n repetitions reads
  // n^2 / 2 entries.
  ctx.budget.pauses.tick(ctx.repetition_cache.size());
  for (const auto& entry : ctx.repetition_cache)
    if (ebnf_node_eq(entry.node, x)) return EbnfNode::nonterminal(entry.name);
  if (auto paid = charge(ctx, saturating_mul(3, ebnf_node_count(x))); !paid) return std::unexpected(paid.error());
  std::string name = next_generated_name(ctx, kind_word);
  std::vector<EbnfNode> twice;
  twice.push_back(EbnfNode::nonterminal(name));
  twice.push_back(x);
  std::vector<EbnfNode> once;
  once.push_back(x);
  std::vector<EbnfNode> alts;
  alts.push_back(EbnfNode::sequence(std::move(once)));
  alts.push_back(EbnfNode::sequence(std::move(twice)));
  ctx.repetition_cache.push_back({std::move(x), name});
  return register_generated_rule(ctx, std::move(name), EbnfNode::alternatives(std::move(alts)));
}

const std::string* find_repeat_rule(EbnfContext& ctx, std::uint64_t a, std::uint64_t b, bool optional,
                                    const EbnfNode& target, const EbnfNode& atom) {
  ctx.budget.pauses.tick(ctx.repeat_cache.size());
  for (const auto& entry : ctx.repeat_cache) {
    if (entry.a == a && entry.b == b && entry.optional == optional && ebnf_node_eq(entry.target, target) &&
        ebnf_node_eq(entry.atom, atom))
      return &entry.name;
  }
  return nullptr;
}

// a copies of target, then b copies of atom.
Expanded make_fixed_repeat_rule(EbnfContext& ctx, std::uint64_t a, std::uint64_t b, const EbnfNode& target,
                                const EbnfNode& atom, std::size_t atom_nodes) {
  if (const std::string* name = find_repeat_rule(ctx, a, b, false, target, atom)) return EbnfNode::nonterminal(*name);
  const std::uint64_t nodes =
      saturating_add(saturating_mul(a + 1, ebnf_node_count(target)), saturating_mul(b + 1, atom_nodes));
  if (auto paid = charge(ctx, nodes); !paid) return std::unexpected(paid.error());
  std::string name = next_generated_name(ctx, "repeat_a" + std::to_string(a) + "_b" + std::to_string(b));
  std::vector<EbnfNode> items;
  append_copies(items, target, a);
  append_copies(items, atom, b);
  std::vector<EbnfNode> alts;
  alts.push_back(EbnfNode::sequence(std::move(items)));
  ctx.repeat_cache.push_back({target, atom, a, b, false, name});
  return register_generated_rule(ctx, std::move(name), EbnfNode::alternatives(std::move(alts)));
}

// Matches the atom 0 .. (a*n + b) - 1 times when target matches it n times and
// target_opt 0 .. n - 1 times.
Expanded make_optional_repeat_rule(EbnfContext& ctx, std::uint64_t a, std::uint64_t b, const EbnfNode& target,
                                   const EbnfNode& target_opt, const EbnfNode& atom, std::size_t atom_nodes) {
  if (const std::string* name = find_repeat_rule(ctx, a, b, true, target, atom)) return EbnfNode::nonterminal(*name);
  const std::uint64_t target_copies = triangle(a) + a * b + 1;
  const std::uint64_t nodes = saturating_add(saturating_add(saturating_mul(target_copies, ebnf_node_count(target)),
                                                            saturating_mul(a, ebnf_node_count(target_opt))),
                                             saturating_mul(triangle(b) + 1, atom_nodes));
  if (auto paid = charge(ctx, nodes); !paid) return std::unexpected(paid.error());
  std::string name = next_generated_name(ctx, "repeat_a" + std::to_string(a) + "_b" + std::to_string(b) + "_opt");
  std::vector<EbnfNode> alts;
  for (std::uint64_t i = 0; i < a; ++i) {
    std::vector<EbnfNode> items;
    append_copies(items, target, i);
    items.push_back(target_opt);
    alts.push_back(EbnfNode::sequence(std::move(items)));
  }
  for (std::uint64_t i = 0; i < b; ++i) {
    std::vector<EbnfNode> items;
    append_copies(items, target, a);
    append_copies(items, atom, i);
    alts.push_back(EbnfNode::sequence(std::move(items)));
  }
  ctx.repeat_cache.push_back({target, atom, a, b, true, name});
  return register_generated_rule(ctx, std::move(name), EbnfNode::alternatives(std::move(alts)));
}

// a <= b, both checked to be non-negative.
Expanded expand_bounded_repeat(EbnfContext& ctx, EbnfNode x, std::uint64_t a, std::uint64_t b) {
  const std::size_t x_nodes = ebnf_node_count(x);
  if (b < kInlineRepeatLimit) {
    const std::uint64_t copies = triangle(b + 1) - triangle(a);
    if (auto paid = charge(ctx, saturating_add(saturating_mul(copies, x_nodes), b - a + 2)); !paid)
      return std::unexpected(paid.error());
    std::vector<EbnfNode> alts;
    for (std::uint64_t count = a; count <= b; ++count) {
      std::vector<EbnfNode> items;
      append_copies(items, x, count);
      alts.push_back(EbnfNode::sequence(std::move(items)));
    }
    return EbnfNode::alternatives(std::move(alts));
  }

  if (auto paid = charge(ctx, saturating_mul(2, x_nodes)); !paid) return std::unexpected(paid.error());
  EbnfNode target = x;
  for (const auto& [f, d] : split_repeat_count(a)) {
    auto made = make_fixed_repeat_rule(ctx, f, d, target, x, x_nodes);
    if (!made) return made;
    target = std::move(*made);
  }
  if (a == b) return target;

  EbnfNode t = x;
  EbnfNode acc = EbnfNode::sequence({});
  const auto pairs = split_repeat_count(b - a + 1);  // b - a + 1 <= 2^63: no overflow
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [f, d] = pairs[i];
    auto opt = make_optional_repeat_rule(ctx, f, d, t, acc, x, x_nodes);
    if (!opt) return opt;
    acc = std::move(*opt);
    if (i + 1 < pairs.size()) {
      auto fixed = make_fixed_repeat_rule(ctx, f, d, t, x, x_nodes);
      if (!fixed) return fixed;
      t = std::move(*fixed);
    }
  }
  std::vector<EbnfNode> items;
  items.push_back(std::move(target));
  items.push_back(std::move(acc));
  std::vector<EbnfNode> alts;
  alts.push_back(EbnfNode::sequence(std::move(items)));
  return EbnfNode::alternatives(std::move(alts));
}

// What "Bad Range for {} ..." names: the symbol, or the kind of the node.
std::string range_subject(const EbnfNode& x) {
  if (x.kind == EbnfKind::SymbolLeaf) return message_excerpt(x.name);
  return std::string(ebnf_kind_name(x.kind));
}

Expanded bad_range(const EbnfNode& x, std::int64_t n, std::int64_t m) {
  return std::unexpected("Bad Range for " + range_subject(x) + " (" + std::to_string(n) + ".." + std::to_string(m) +
                         " isn't allowed)");
}

Expanded expand_operator(EbnfContext& ctx, EbnfNode x, const ExprOp& op) {
  switch (op.kind) {
    case ExprOp::Kind::Optional: {
      std::vector<EbnfNode> alts;
      alts.push_back(std::move(x));
      alts.push_back(EbnfNode::sequence({}));
      return EbnfNode::alternatives(std::move(alts));
    }
    case ExprOp::Kind::Plus:
      return make_repetition_rule(ctx, "plus", std::move(x));
    case ExprOp::Kind::Star: {
      auto rule = make_repetition_rule(ctx, "star", std::move(x));
      if (!rule) return rule;
      std::vector<EbnfNode> alts;
      alts.push_back(std::move(*rule));
      alts.push_back(EbnfNode::sequence({}));
      return EbnfNode::alternatives(std::move(alts));
    }
    case ExprOp::Kind::Exactly:
      if (op.n < 0) return bad_range(x, op.n, op.n);
      return expand_bounded_repeat(ctx, std::move(x), static_cast<std::uint64_t>(op.n),
                                   static_cast<std::uint64_t>(op.n));
    case ExprOp::Kind::Between:
      if (op.n < 0 || op.m < op.n) return bad_range(x, op.n, op.m);
      return expand_bounded_repeat(ctx, std::move(x), static_cast<std::uint64_t>(op.n),
                                   static_cast<std::uint64_t>(op.m));
    case ExprOp::Kind::None:
      break;
  }
  return x;
}

// The level of `[x]`, x expanded, in place: x, or as many placeholders as x
// keeps symbols.
[[gnu::noinline]] std::expected<void, std::string> expand_maybe(EbnfContext& ctx, EbnfNode& node) {
  EbnfNode x = std::move(node.only_child());
  const std::size_t kept = count_kept_symbols(x, ctx.keep_all_tokens);
  if (auto paid = charge(ctx, kept + 2); !paid) return paid;
  std::vector<EbnfNode> alts;
  alts.push_back(std::move(x));
  alts.push_back(EbnfNode::sequence(std::vector<EbnfNode>(kept, EbnfNode::placeholder())));
  node = EbnfNode::alternatives(std::move(alts));
  return {};
}

// The level of an operator, its operand expanded, in place.
[[gnu::noinline]] std::expected<void, std::string> expand_operator_level(EbnfContext& ctx, EbnfNode& node) {
  auto expanded = expand_operator(ctx, std::move(node.only_child()), node.op);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  node = std::move(*expanded);
  return {};
}

// Expands the tree in place. What a level does past its children runs in
// frames of its own, so that the recursion's frame stays small (0.24 KiB a
// level, where one function for all of it took 0.8).
std::expected<void, std::string> expand_in_place(EbnfContext& ctx, EbnfNode& node, std::size_t depth) {
  if (depth > kMaxEbnfExpandDepth) return std::unexpected(kNestingTooDeep);
  require_stack_room(kRuleTooDeepForStack, kExpandLevelRoom);
  ctx.budget.pauses.tick(1);
  // The leaves stay; template uses have been applied before (their
  // arguments are not expanded).
  if (node.is_leaf() || node.kind == EbnfKind::TemplateLeaf) return {};
  for (EbnfNode& child : node.children)
    if (auto done = expand_in_place(ctx, child, depth + 1); !done) return done;
  if (node.kind == EbnfKind::MaybeGroup) return expand_maybe(ctx, node);
  if (node.kind == EbnfKind::Operator) return expand_operator_level(ctx, node);
  return {};
}

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint64_t>> split_repeat_count(std::uint64_t n) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reversed;
  while (n > 5) {
    std::uint64_t factor = 0;
    std::uint64_t addend = 0;
    if (n % 5 == 0) {
      factor = 5;
    } else if (n & 2) {
      factor = 3;
      addend = n % 3;
    } else {
      factor = 4;
      addend = n % 4;
    }
    reversed.emplace_back(factor, addend);
    n /= factor;
  }
  reversed.emplace_back(n, 0);
  return {reversed.rbegin(), reversed.rend()};
}

std::expected<EbnfNode, std::string> expand_ebnf_node(EbnfContext& ctx, EbnfNode node, std::size_t depth) {
  if (auto done = expand_in_place(ctx, node, depth); !done) return std::unexpected(std::move(done.error()));
  return node;
}

}  // namespace quenvik
