// The meta-AST walk; see meta_walk.h. Recursion follows the nesting of groups
// and template uses, which kMaxGrammarNesting bounds; each level checks the
// stack's room first (40 levels take 45 KiB, more than a small thread has).
#include "engine/compiler/meta_walk.h"

#include <charconv>
#include <limits>

#include "engine/base/quoted.h"
#include "engine/base/stack_room.h"
#include "engine/tree/debug_forms.h"

namespace quenvik {

namespace {

// The prefix goes on once, where the mismatch is found; callers hand the error up unchanged, so it
// does not pile up level by level. Messages that grammar text can cause (nesting, number,
// priority) bypass this helper and stay plain.
std::unexpected<std::string> internal(const std::string& message) { return std::unexpected(wrap_walk_error(message)); }

std::string quoted_name(std::string_view name) { return "`" + std::string(name) + "`"; }

// Sets the walk's depth for one call and puts it back on every exit.
class DepthLevel {
 public:
  // The initializer list reads the old depth before the body raises it: entered at depth 3, saved_
  // holds 3 and the context says 4 until the destructor runs.
  explicit DepthLevel(MetaWalkContext& ctx) : ctx_(ctx), saved_(ctx.depth) { ++ctx_.depth; }
  ~DepthLevel() { ctx_.depth = saved_; }
  // A copy would have a destructor of its own and write the saved depth back at the wrong moment.
  DepthLevel(const DepthLevel&) = delete;
  DepthLevel& operator=(const DepthLevel&) = delete;

 private:
  MetaWalkContext& ctx_;
  std::uint32_t saved_;
};

// Asks whether one more level would pass the limit, so it must run before DepthLevel raises the
// depth. At depth 39 the next level is the 40th and is allowed; at depth 40 it is refused.
bool nesting_full(const MetaWalkContext& ctx) { return ctx.depth + 1 > kMaxGrammarNesting; }

// Null means that the value is not a token, which the callers turn into their own message. An
// index outside the arena throws instead, since no tree that belongs to this arena can hold one.
// The pointer borrows from ctx.result.
const LexedToken* token_of(const MetaWalkContext& ctx, const TreeValue& value) {
  if (!value.is(TreeValueKind::Token)) return nullptr;
  const TokenArenaIdx idx = value.token_index();
  if (idx >= ctx.result.tokens.size()) throw InternalError("token index outside the meta parse's token arena");
  return &ctx.result.tokens[idx];
}

// Priorities are signed 32-bit without the smallest value.
WalkResult<std::int32_t> priority_from(std::string_view text) {
  // The literal is read in 64 bits first, so a value such as 3000000000 gets the range message
  // below, while text that is no 64-bit number gets the invalid literal message.
  auto n = parse_number_literal(text);
  if (!n) return std::unexpected(std::move(n.error()));
  // The range is symmetric: -2147483647 passes and -2147483648 is refused, so an accepted priority
  // can be negated without overflow.
  if (*n < -std::numeric_limits<std::int32_t>::max() || *n > std::numeric_limits<std::int32_t>::max())
    return std::unexpected("priority out of range `" + message_excerpt(text) + "`");
  return static_cast<std::int32_t>(*n);
}

// The walk's failures for a node of the wrong kind or size. Out of line,
// like the helpers below: the strings they build would otherwise take room
// in the frames of the recursion, at every level of a nested group.
[[gnu::cold, gnu::noinline]] std::unexpected<std::string> unexpected_node(std::string_view what,
                                                                          std::string_view name) {
  // The views are copied into the message here, so the caller may pass a name that lives in the
  // parse table.
  return internal(std::string(what) + quoted_name(name));
}

[[gnu::cold, gnu::noinline]] std::unexpected<std::string> wrong_count(std::string_view what, std::size_t count,
                                                                      std::string_view tail) {
  return internal(std::string(what) + std::to_string(count) + std::string(tail));
}

}  // namespace

// Public so that code outside this walk can word a mismatch of its own in the same form as
// internal() does.
std::string wrap_walk_error(const std::string& message) { return "internal meta-AST walk error: " + message; }

// Checks that the value is a tree and resolves its name and children. The role serves the message
// alone: the node's name is not compared with it, so a caller for which the name matters tests it
// on the result. Both members of the result are views into the context's table and arena and must
// not outlive them.
WalkResult<MetaNode> expect_tree(const MetaWalkContext& ctx, const TreeValue& value, std::string_view role) {
  if (!value.is(TreeValueKind::Tree))
    return internal("expected a " + std::string(role) + " tree, got " + debug_string(value));
  const TreeNode& node = value.tree();
  const auto& names = ctx.names.display_names;
  // A bad index throws rather than returning an error: it means that the tree and the table do not
  // belong together, not that a node has an unexpected shape.
  if (node.data_id >= names.size()) throw InternalError("node name outside the meta table's display names");
  const auto& nodes = ctx.result.nodes;
  // The start is tested first so that the unsigned subtraction cannot wrap, and the length is
  // compared with what remains so that start plus length cannot overflow. With 10 nodes, start 8
  // and length 2 pass; start 8 and length 3 throw.
  if (node.children_start > nodes.size() || node.children_len > nodes.size() - node.children_start)
    throw InternalError("children outside the meta parse's node arena");
  return MetaNode{names[node.data_id], NodeChildren(nodes.data() + node.children_start, node.children_len)};
}

// Returns a pointer into the arena instead of a copy of the value, which is why callers write
// **child: once for the expected, once for the pointer.
WalkResult<const TreeValue*> expect_one_child(NodeChildren children, std::string_view role) {
  if (children.size() != 1)
    return internal(std::string(role) + " expected 1 child, got " + std::to_string(children.size()));
  return &children[0];
}

// The result is an owned string, so the statements built from it do not depend on the parse's text
// or arena.
WalkResult<std::string> token_text(const MetaWalkContext& ctx, const TreeValue& value) {
  const LexedToken* token = token_of(ctx, value);
  if (token == nullptr) return internal("expected a token, got " + debug_string(value));
  return token->text.str();
}

// Gives the name of the token's terminal, such as STRING or OP, not its text. Callers use it where
// the kind of token decides the case.
WalkResult<std::string> token_type_name(const MetaWalkContext& ctx, const TreeValue& value) {
  const LexedToken* token = token_of(ctx, value);
  if (token == nullptr) return internal("expected a token, got " + debug_string(value));
  // Type ids index the names of the same table that produced the tokens; an id past its end means
  // a mismatched table and throws.
  if (token->type_id >= ctx.names.id_to_token.size())
    throw InternalError("token type outside the meta table's terminal names");
  return ctx.names.id_to_token[token->type_id];
}

// All or nothing: the first child that is not a token ends the loop with its error, and the texts
// read so far are dropped. No children give an empty vector, which is how a rule without template
// parameters comes out.
WalkResult<std::vector<std::string>> token_texts(const MetaWalkContext& ctx, NodeChildren children) {
  std::vector<std::string> out;
  out.reserve(children.size());
  for (const TreeValue& child : children) {
    auto text = token_text(ctx, child);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// Accepts one sign at most, then digits to the end. "+5" gives 5 and "-0" gives 0, while "-",
// "--5" and "1 " are invalid. The messages quote the whole text, sign included.
WalkResult<std::int64_t> parse_number_literal(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  auto invalid = [&] { return std::unexpected("invalid number literal `" + message_excerpt(text) + "`"); };
  // An empty text and a lone sign both end here, before from_chars sees them.
  if (digits.empty()) return invalid();
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
  }
  // Read the magnitude unsigned, so that the smallest value has no special path.
  std::uint64_t magnitude = 0;
  // A magnitude past the unsigned 64-bit range is reported through ec; the sign's own limits are
  // applied afterwards.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // Negative numbers reach one further than positive ones: 9223372036854775808 is valid with a
    // minus sign and invalid without it.
    if (magnitude > kMax + 1) return invalid();
    // The magnitude kMax + 1 has no positive signed counterpart to negate, so the minimum is
    // returned directly; smaller magnitudes fit and are negated after the cast.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return invalid();
  return static_cast<std::int64_t>(magnitude);
}

// Dispatches on the node's name; a statement of another kind, such as an import, is a mismatch
// here, so the caller must have sorted those out before.
WalkResult<RuleOrTerm> walk_rule_or_term(MetaWalkContext& ctx, const TreeValue& node) {
  auto tree = expect_tree(ctx, node, "rule/term");
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (tree->name == "rule") {
    auto rule = walk_rule(ctx, tree->children);
    if (!rule) return std::unexpected(std::move(rule.error()));
    return RuleOrTerm(std::move(*rule));
  }
  if (tree->name == "term") {
    auto term = walk_term(ctx, tree->children);
    if (!term) return std::unexpected(std::move(term.error()));
    return RuleOrTerm(std::move(*term));
  }
  return internal("expected rule/term, got " + quoted_name(tree->name));
}

WalkResult<RuleStatement> walk_rule(MetaWalkContext& ctx, NodeChildren children) {
  // The children stand in a fixed order: modifiers, name, template parameters, priority,
  // expansions. An absent part is still present as a node without children, so the count does not
  // vary.
  if (children.size() != 5) return internal("rule node expected 5 children, got " + std::to_string(children.size()));
  auto modifiers = expect_tree(ctx, children[0], "rule_modifiers");
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  auto name = token_text(ctx, children[1]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto params_node = expect_tree(ctx, children[2], "template_params");
  if (!params_node) return std::unexpected(std::move(params_node.error()));
  auto priority_node = expect_tree(ctx, children[3], "priority");
  if (!priority_node) return std::unexpected(std::move(priority_node.error()));
  auto expansions_node = expect_tree(ctx, children[4], "expansions");
  if (!expansions_node) return std::unexpected(std::move(expansions_node.error()));

  // Must be set before walk_expansions, which reads it when it checks the stack. It is not
  // restored afterwards: each rule or terminal sets its own text.
  ctx.too_deep_for_stack = kRuleTooDeepForStack;
  // The body is walked before the modifiers, parameters and priority are read, so a rule with both
  // a nesting error and a bad priority reports the nesting. walk_term does it the other way round.
  auto expansions = walk_expansions(ctx, expansions_node->children);
  if (!expansions) return std::unexpected(std::move(expansions.error()));
  auto flags = walk_rule_modifiers(ctx, modifiers->children);
  if (!flags) return std::unexpected(std::move(flags.error()));
  auto params = token_texts(ctx, params_node->children);
  if (!params) return std::unexpected(std::move(params.error()));
  auto priority = walk_priority(ctx, priority_node->children);
  if (!priority) return std::unexpected(std::move(priority.error()));

  // The record is filled once each part has been read, so a failure above never yields a
  // half-built rule.
  RuleStatement rule;
  rule.name = std::move(*name);
  rule.expansions = std::move(*expansions);
  rule.params = std::move(*params);
  rule.priority = *priority;
  rule.keep_all_tokens = flags->first;
  rule.expand1 = flags->second;
  return rule;
}

WalkResult<TermStatement> walk_term(MetaWalkContext& ctx, NodeChildren children) {
  // Unlike a rule, a terminal has no node for an absent priority: two children are name and
  // expansions, three are name, priority token and expansions.
  if (children.size() != 2 && children.size() != 3)
    return internal("term node expected 2 or 3 children, got " + std::to_string(children.size()));
  auto name = token_text(ctx, children[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  TermStatement term;
  term.name = std::move(*name);
  // Without a priority child, term.priority keeps the value that TermStatement starts with.
  if (children.size() == 3) {
    auto text = token_text(ctx, children[1]);
    if (!text) return std::unexpected(std::move(text.error()));
    auto priority = priority_from(*text);
    if (!priority) return std::unexpected(std::move(priority.error()));
    term.priority = *priority;
  }
  // The expansions come last in both shapes, so back() finds them with or without a priority.
  auto expansions_node = expect_tree(ctx, children.back(), "expansions");
  if (!expansions_node) return std::unexpected(std::move(expansions_node.error()));
  ctx.too_deep_for_stack = kTerminalTooDeepForStack;
  auto expansions = walk_expansions(ctx, expansions_node->children);
  if (!expansions) return std::unexpected(std::move(expansions.error()));
  term.expansions = std::move(*expansions);
  return term;
}

WalkResult<std::pair<bool, bool>> walk_rule_modifiers(MetaWalkContext& ctx, NodeChildren children) {
  if (children.empty()) return std::pair{false, false};
  if (children.size() != 1) return internal("rule_modifiers has " + std::to_string(children.size()) + " children");
  auto text = token_text(ctx, children[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  // The two marks share one token and may come in either order: "!" gives {true, false}, "?" gives
  // {false, true}, and "?!" or "!?" gives {true, true}.
  return std::pair{text->find('!') != std::string::npos, text->find('?') != std::string::npos};
}

WalkResult<std::optional<std::int32_t>> walk_priority(MetaWalkContext& ctx, NodeChildren children) {
  // No priority stays distinct from a written 0: rule assembly negates the priorities that are set
  // and leaves the others unset.
  if (children.empty()) return std::optional<std::int32_t>{};
  if (children.size() != 1) return internal("priority has " + std::to_string(children.size()) + " children");
  auto text = token_text(ctx, children[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  auto priority = priority_from(*text);
  if (!priority) return std::unexpected(std::move(priority.error()));
  return std::optional<std::int32_t>(*priority);
}

namespace {

// The expansion of an `alias` node (an expansion and its target).
[[gnu::noinline]] WalkResult<NodeChildren> alias_expansion(MetaWalkContext& ctx, NodeChildren alias) {
  // The count is checked here on behalf of walk_expansions too, which later takes the alias node's
  // second child without a check of its own.
  if (alias.size() != 2) return wrong_count("alias has ", alias.size(), " children");
  auto expansion = expect_tree(ctx, alias[0], "expansion");
  if (!expansion) return std::unexpected(std::move(expansion.error()));
  return expansion->children;
}

// The name of an alias target, as the alternative's alias.
[[gnu::noinline]] WalkResult<void> read_alias_name(MetaWalkContext& ctx, const TreeValue& target_node,
                                                   ExprAlternative& alt) {
  auto target = expect_tree(ctx, target_node, "alias target");
  if (!target) return std::unexpected(std::move(target.error()));
  // The target is a node that wraps a single name token, so it is unwrapped twice: to the node,
  // then to the token.
  auto name_token = expect_one_child(target->children, "alias name");
  if (!name_token) return std::unexpected(std::move(name_token.error()));
  auto name = token_text(ctx, **name_token);
  if (!name) return std::unexpected(std::move(name.error()));
  alt.alias = std::move(*name);
  return {};
}

// The operator of an `expr` node: its tokens after the atom.
[[gnu::noinline]] WalkResult<ExprOp> walk_operator(MetaWalkContext& ctx, NodeChildren parts) {
  // parts[0] is the atom and k counts what follows it. The caller has refused an empty node; were
  // one to arrive, k would wrap to a huge value and fail the range test below.
  const std::size_t k = parts.size() - 1;
  auto bad_operator = [&] { return wrong_count("unexpected expr operator: ", k, " tokens"); };
  // The upper bound also keeps the counts array in range: with at most three operator tokens, i -
  // 2 in the loop below is 0 or 1.
  if (k < 1 || k > 3) return bad_operator();
  auto op_name = token_type_name(ctx, parts[1]);
  if (!op_name) return std::unexpected(std::move(op_name.error()));
  // One token must be an OP; a TILDE without a count is a mismatch.
  if (k == 1) {
    if (*op_name != "OP") return bad_operator();
    auto text = token_text(ctx, parts[1]);
    if (!text) return std::unexpected(std::move(text.error()));
    ExprOp op;
    if (*text == "?") {
      op.kind = ExprOp::Kind::Optional;
    } else if (*text == "*") {
      op.kind = ExprOp::Kind::Star;
    } else if (*text == "+") {
      op.kind = ExprOp::Kind::Plus;
    } else {
      return internal("unknown OP " + quoted_name(*text));
    }
    return op;
  }
  if (*op_name != "TILDE") return bad_operator();
  // After the TILDE come one or two numbers. A tilde with 3 has k == 2 and becomes exactly(3); a
  // tilde with 2 and 5 has k == 3, fills counts with {2, 5} and becomes between(2, 5).
  std::int64_t counts[2] = {0, 0};
  for (std::size_t i = 2; i < parts.size(); ++i) {
    auto text = token_text(ctx, parts[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    auto n = parse_number_literal(*text);
    if (!n) return std::unexpected(std::move(n.error()));
    counts[i - 2] = *n;
  }
  return k == 2 ? ExprOp::exactly(counts[0]) : ExprOp::between(counts[0], counts[1]);
}

}  // namespace

// Walks a list of alternatives: the body of a rule or terminal, or that of a group. It recurses
// through walk_expansion and walk_atom, and a level of depth is taken here once per list. For a
// rule with two groups inside each other, the body is level 1, the outer group 2 and the inner one
// 3.
WalkResult<GrammarExpr> walk_expansions(MetaWalkContext& ctx, NodeChildren children) {
  // The nesting limit comes before the stack check, so a grammar that is too deep gets the same
  // message on a large stack as on a small one that still has room. The limit returns an error;
  // the stack check throws.
  if (nesting_full(ctx)) return std::unexpected(std::string(kNestingTooDeep));
  require_stack_room(ctx.too_deep_for_stack, kMetaWalkLevelRoom);
  DepthLevel level(ctx);
  GrammarExpr out;
  out.alternatives.reserve(children.size());
  for (const TreeValue& child : children) {
    auto alt_node = expect_tree(ctx, child, "alternative");
    if (!alt_node) return std::unexpected(std::move(alt_node.error()));
    // An alternative is either a plain `expansion` or an `alias` that wraps one. The alias is
    // peeled off first, so the items are walked by the same call in both cases.
    const bool aliased = alt_node->name == "alias";
    NodeChildren item_nodes = alt_node->children;
    if (aliased) {
      auto expansion = alias_expansion(ctx, alt_node->children);
      if (!expansion) return std::unexpected(std::move(expansion.error()));
      item_nodes = *expansion;
    } else if (alt_node->name != "expansion") {
      return unexpected_node("expected alias/expansion, got ", alt_node->name);
    }
    auto walked = walk_expansion(ctx, item_nodes);
    if (!walked) return std::unexpected(std::move(walked.error()));
    // The reference stays valid while the alias is read, since the next alternative is added in
    // the next round.
    ExprAlternative& alt = out.alternatives.emplace_back();
    alt.items = std::move(*walked);
    if (aliased) {
      // The target is child 1 of the alias node, which alias_expansion has shown to have exactly
      // two children.
      if (auto named = read_alias_name(ctx, alt_node->children[1], alt); !named)
        return std::unexpected(std::move(named.error()));
    }
  }
  return out;
}

WalkResult<std::vector<ExprItem>> walk_expansion(MetaWalkContext& ctx, NodeChildren children) {
  std::vector<ExprItem> items;
  items.reserve(children.size());
  for (const TreeValue& child : children) {
    auto node = expect_tree(ctx, child, "expansion item");
    if (!node) return std::unexpected(std::move(node.error()));
    // An `expr` is an atom with its operator; anything else, an atom alone.
    const bool with_op = node->name == "expr";
    const NodeChildren parts = node->children;
    if (with_op) {
      if (parts.empty()) return internal("expr node with no children");
      auto atom_node = expect_tree(ctx, parts[0], "atom");
      if (!atom_node) return std::unexpected(std::move(atom_node.error()));
    }
    // For an `expr` the atom is its first child; otherwise the child is the atom itself. A symbol
    // with a star gives one item with the operator Star, a bare symbol one item whose ExprOp is as
    // constructed.
    auto atom = walk_atom(ctx, with_op ? parts[0] : child);
    if (!atom) return std::unexpected(std::move(atom.error()));
    ExprOp op;
    if (with_op) {
      auto read = walk_operator(ctx, parts);
      if (!read) return std::unexpected(std::move(read.error()));
      op = *read;
    }
    items.emplace_back(std::move(*atom), op);
  }
  return items;
}

namespace {

// A `value` atom.
[[gnu::noinline]] WalkResult<ExprAtom> value_atom(MetaWalkContext& ctx, NodeChildren children) {
  auto value = walk_value(ctx, children);
  if (!value) return std::unexpected(std::move(value.error()));
  return ExprAtom{std::move(*value)};
}

}  // namespace

// Tells the three kinds of atom apart by node name: a `value`, a group (`expansions`) and an
// optional group (`maybe`). Both groups lead back into walk_expansions, which applies the limits.
WalkResult<ExprAtom> walk_atom(MetaWalkContext& ctx, const TreeValue& node) {
  auto tree = expect_tree(ctx, node, "atom");
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (tree->name == "value") return value_atom(ctx, tree->children);
  const bool maybe = tree->name == "maybe";
  if (!maybe && tree->name != "expansions") return unexpected_node("unexpected atom node ", tree->name);
  NodeChildren group = tree->children;
  // A `maybe` wraps one node whose children are the alternatives; a plain group is that node
  // itself. Once unwrapped, both look the same to walk_expansions, and just the resulting type,
  // Maybe or Group, tells them apart.
  if (maybe) {
    auto child = expect_one_child(tree->children, "maybe");
    if (!child) return std::unexpected(std::move(child.error()));
    auto inner = expect_tree(ctx, **child, "maybe");
    if (!inner) return std::unexpected(std::move(inner.error()));
    group = inner->children;
  }
  auto expr = walk_expansions(ctx, group);
  if (!expr) return std::unexpected(std::move(expr.error()));
  if (maybe) return ExprAtom{Maybe{std::move(*expr)}};
  return ExprAtom{Group{std::move(*expr)}};
}

// Takes the children of a `value` node, of which there must be one, and picks the kind of value by
// that child's name. Template arguments come through here as well, so a use inside an argument
// recurses.
WalkResult<ExprValue> walk_value(MetaWalkContext& ctx, NodeChildren children) {
  auto child = expect_one_child(children, "value");
  if (!child) return std::unexpected(std::move(child.error()));
  auto inner = expect_tree(ctx, **child, "value inner");
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (inner->name == "range") {
    // The two ends are kept as the texts of their tokens; they are not unquoted or compared here.
    if (inner->children.size() != 2)
      return internal("range has " + std::to_string(inner->children.size()) + " children");
    auto start = token_text(ctx, inner->children[0]);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = token_text(ctx, inner->children[1]);
    if (!end) return std::unexpected(std::move(end.error()));
    return ExprValue{ExprValue::Range{std::move(*start), std::move(*end)}};
  }
  if (inner->name == "literal") {
    auto literal = walk_literal(ctx, inner->children);
    if (!literal) return std::unexpected(std::move(literal.error()));
    return ExprValue{std::move(*literal)};
  }
  if (inner->name == "terminal" || inner->name == "nonterminal") {
    // The node is passed on, not its children, because walk_symbol reads the kind of symbol from
    // the node's name.
    auto symbol = walk_symbol(ctx, **child);
    if (!symbol) return std::unexpected(std::move(symbol.error()));
    return ExprValue{std::move(*symbol)};
  }
  if (inner->name == "template_usage") {
    // A template use takes a level just as a group does, with its own text for a full stack. One
    // use inside another takes two levels; a plain symbol or literal takes none.
    if (nesting_full(ctx)) return std::unexpected(std::string(kNestingTooDeep));
    require_stack_room(kTemplateUseTooDeepForStack, kMetaWalkLevelRoom);
    DepthLevel level(ctx);
    auto usage = walk_template_usage(ctx, inner->children);
    if (!usage) return std::unexpected(std::move(usage.error()));
    return ExprValue{std::move(*usage)};
  }
  return internal("unexpected value node " + quoted_name(inner->name));
}

WalkResult<ExprValue::Symbol> walk_symbol(MetaWalkContext& ctx, const TreeValue& node) {
  auto tree = expect_tree(ctx, node, "symbol");
  if (!tree) return std::unexpected(std::move(tree.error()));
  ExprValue::Symbol symbol;
  if (tree->name == "terminal") {
    symbol.kind = ExprValue::SymbolKind::Terminal;
  } else if (tree->name == "nonterminal") {
    symbol.kind = ExprValue::SymbolKind::Nonterminal;
  } else {
    return internal("expected terminal/nonterminal, got " + quoted_name(tree->name));
  }
  // The node's name doubles as the role, so a wrong child count is reported as that of a terminal
  // or a nonterminal.
  auto child = expect_one_child(tree->children, tree->name);
  if (!child) return std::unexpected(std::move(child.error()));
  auto name = token_text(ctx, **child);
  if (!name) return std::unexpected(std::move(name.error()));
  symbol.name = std::move(*name);
  return symbol;
}

WalkResult<ExprValue::Literal> walk_literal(MetaWalkContext& ctx, NodeChildren children) {
  auto child = expect_one_child(children, "literal");
  if (!child) return std::unexpected(std::move(child.error()));
  // The kind comes from the terminal that the lexer matched, not from looking at the quotes or
  // slashes in the text.
  auto type = token_type_name(ctx, **child);
  if (!type) return std::unexpected(std::move(type.error()));
  ExprValue::Literal literal;
  if (*type == "STRING") {
    literal.kind = ExprValue::LiteralKind::String;
  } else if (*type == "REGEXP") {
    literal.kind = ExprValue::LiteralKind::Regexp;
  } else {
    return internal("literal token is " + quoted_name(*type));
  }
  auto text = token_text(ctx, **child);
  if (!text) return std::unexpected(std::move(text.error()));
  literal.text = std::move(*text);
  return literal;
}

// Takes no depth level itself: walk_value has checked the limits and raised the depth before it
// calls. Another caller would have to do the same.
WalkResult<ExprValue::TemplateUsage> walk_template_usage(MetaWalkContext& ctx, NodeChildren children) {
  if (children.empty()) return internal("template_usage with no children");
  auto head = expect_tree(ctx, children[0], "template head");
  if (!head) return std::unexpected(std::move(head.error()));
  // The head is a node around the name token, while the remaining children are the arguments.
  auto name_token = expect_one_child(head->children, "template name");
  if (!name_token) return std::unexpected(std::move(name_token.error()));
  auto name = token_text(ctx, **name_token);
  if (!name) return std::unexpected(std::move(name.error()));
  ExprValue::TemplateUsage usage;
  usage.name = std::move(*name);
  // The subtraction cannot wrap, as an empty node has been refused above. A node with just the
  // head gives no arguments.
  usage.args.reserve(children.size() - 1);
  for (const TreeValue& arg : children.subspan(1)) {
    auto arg_node = expect_tree(ctx, arg, "template arg");
    if (!arg_node) return std::unexpected(std::move(arg_node.error()));
    // An argument's children must have the shape of a `value` node's, so a bare group is refused
    // as an unexpected value node.
    auto value = walk_value(ctx, arg_node->children);
    if (!value) return std::unexpected(std::move(value.error()));
    usage.args.push_back(std::move(*value));
  }
  return usage;
}

WalkResult<ImportStatement> walk_import(MetaWalkContext& ctx, NodeChildren children) {
  if (children.size() != 1 && children.size() != 2)
    return internal("import node has " + std::to_string(children.size()) + " children");
  auto path = expect_tree(ctx, children[0], "import path");
  if (!path) return std::unexpected(std::move(path.error()));
  if (path->name != "import_lib" && path->name != "import_rel")
    return internal("import path is " + quoted_name(path->name));
  auto components = token_texts(ctx, path->children);
  if (!components) return std::unexpected(std::move(components.error()));
  ImportStatement statement;
  statement.components = std::move(*components);
  // The path node's name carries the difference between a library and a relative import; the
  // components themselves look the same.
  statement.relative = path->name == "import_rel";
  // The optional second child decides the form: a token renames the import, a `name_list` tree
  // names several. With one child, the argument stays as ImportStatement constructs it.
  if (children.size() == 2) {
    const TreeValue& arg = children[1];
    if (arg.is(TreeValueKind::Token)) {
      auto alias = token_text(ctx, arg);
      if (!alias) return std::unexpected(std::move(alias.error()));
      statement.argument = ImportStatement::Alias{std::move(*alias)};
    } else {
      // Tested ahead of expect_tree so that a value that is neither token nor tree gets the
      // import's own message.
      if (!arg.is(TreeValueKind::Tree)) return internal("import arg is " + debug_string(arg));
      auto list = expect_tree(ctx, arg, "import arg");
      if (!list) return std::unexpected(std::move(list.error()));
      if (list->name != "name_list") return internal("import arg is " + debug_string(arg));
      auto names = token_texts(ctx, list->children);
      if (!names) return std::unexpected(std::move(names.error()));
      statement.argument = ImportStatement::NameList{std::move(*names)};
    }
  }
  return statement;
}

}  // namespace quenvik
