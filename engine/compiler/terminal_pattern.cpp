// Terminal compilation. See terminal_pattern.h.
#include "engine/compiler/terminal_pattern.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/base/quoted.h"
#include "engine/compiler/literals.h"
#include "engine/lex/lexed_token.h"
#include "engine/pattern/terminal_regexp.h"
#include "engine/pattern/width.h"

namespace quenvik {

namespace {

using Built = std::expected<Pattern, std::string>;

// Flags stay at their default; a caller that has flags to carry over sets them afterwards.
Pattern regexp_pattern(std::string value) {
  Pattern p;
  p.value = std::move(value);
  p.kind = PatternKind::PatternRE;
  return p;
}

// Only literals and ranges give a pattern. A symbol of either sort ends in an error, the sort
// deciding just the message.
Built value_pattern(const ExprValue& value) {
  if (const auto* lit = std::get_if<ExprValue::Literal>(&value.value)) return literal_to_pattern(lit->kind, lit->text);
  if (const auto* range = std::get_if<ExprValue::Range>(&value.value))
    return range_to_pattern(range->start, range->end);
  if (const auto* use = std::get_if<ExprValue::TemplateUsage>(&value.value))
    return std::unexpected("Templates cannot be used inside terminals (" + message_excerpt(use->name) + ")");
  const auto& sym = std::get<ExprValue::Symbol>(value.value);
  if (sym.kind == ExprSymbolKind::Nonterminal)
    return std::unexpected("Rules aren't allowed inside terminals (" + message_excerpt(sym.name) + ")");
  return std::unexpected("Terminal used but not defined: " + message_excerpt(sym.name));
}

// Shows the bounds as given: 3 and 1 read "(3..1 isn't allowed)". An exact count passes its number
// twice.
Built bad_range(const Pattern& atom, std::int64_t n, std::int64_t m) {
  return std::unexpected("Bad Range for " + message_excerpt(pattern_to_regexp(atom)) + "(" + std::to_string(n) + ".." +
                         std::to_string(m) + " isn't allowed)");
}

// Without an operator the atom comes back untouched, so a lone literal stays a string pattern.
// Zero counts and equal bounds are accepted: 2 to 2 gives the suffix {2,2}; a negative or
// descending range is refused.
Built apply_op(Pattern atom, const ExprOp& op) {
  switch (op.kind) {
    case ExprOp::Kind::None:
      return atom;
    case ExprOp::Kind::Optional:
      return quantify_pattern(atom, "?");
    case ExprOp::Kind::Star:
      return quantify_pattern(atom, "*");
    case ExprOp::Kind::Plus:
      return quantify_pattern(atom, "+");
    case ExprOp::Kind::Exactly:
      if (op.n < 0) return bad_range(atom, op.n, op.n);
      return quantify_pattern(atom, "{" + std::to_string(op.n) + "}");
    case ExprOp::Kind::Between:
      if (op.n < 0 || op.m < op.n) return bad_range(atom, op.n, op.m);
      return quantify_pattern(atom, "{" + std::to_string(op.n) + "," + std::to_string(op.m) + "}");
  }
  return atom;
}

// A single item passes through with its kind and flags. Several items always become one regexp,
// even when all of them are literals, and an alternative without items gives a default pattern.
Pattern join_items(std::vector<Pattern> items) {
  if (items.empty()) return Pattern{};
  if (items.size() == 1) return std::move(items.front());
  std::string value;
  for (const Pattern& p : items) value += pattern_to_regexp(p);
  return regexp_pattern(std::move(value));
}

// The pointer refers into the vector of alternatives being joined, which must stay unchanged until
// the sorted text has been built.
struct SortKey {
  std::uint64_t max = 0;
  std::uint64_t min = 0;
  std::uint64_t length = 0;
  Pattern* pattern = nullptr;
};

// A single alternative passes through unchanged, so no group is added and no width is needed.
// Otherwise "a" | "abc" | "ab" gets widths 1, 3 and 2 and becomes (?:abc|ab|a); in the written
// order a leftmost-first engine would stop at "a".
Built join_alternatives(std::vector<Pattern> alts) {
  if (alts.size() == 1) return std::move(alts.front());
  std::vector<SortKey> keys;
  keys.reserve(alts.size());
  for (Pattern& p : alts) {
    SortKey key{0, 0, count_chars(p.value), &p};
    // A literal matches exactly its own characters, so its length is both bounds. For a regexp the
    // length is that of its source text and serves only to break ties.
    if (p.kind == PatternKind::PatternStr) {
      key.max = key.min = key.length;
    } else {
      const std::string regexp = pattern_to_regexp(p);
      auto width = pattern_width(regexp);
      if (!width) return std::unexpected("cannot compute width of " + message_excerpt(regexp) + ": " + width.error());
      key.max = width->max;
      key.min = width->min;
    }
    keys.push_back(key);
  }
  // Wider maximum first, then wider minimum, then longer text. The sort must be stable, so that
  // full ties keep the order of the grammar.
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.max != b.max) return a.max > b.max;
    if (a.min != b.min) return a.min > b.min;
    return a.length > b.length;
  });
  std::string value = "(?:";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) value += '|';
    value += pattern_to_regexp(*keys[i].pattern);
  }
  value += ')';
  return regexp_pattern(std::move(value));
}

// One expression being compiled: where the walk is in it, and what its
// finished alternatives and the current alternative's items gave.
struct Frame {
  explicit Frame(const GrammarExpr* e) : expr(e) {}
  // Not owned: the expression tree must outlive the walk.
  const GrammarExpr* expr;
  std::size_t alt = 0;
  std::size_t item = 0;
  std::vector<Pattern> alternatives;
  std::vector<Pattern> items;
};

}  // namespace

// The group makes the suffix apply to the whole text: ab with + becomes (?:ab)+, where ab+ would
// repeat only the b.
Pattern quantify_pattern(const Pattern& pattern, const std::string& suffix) {
  Pattern p = regexp_pattern("(?:" + pattern_to_regexp(pattern) + ")" + suffix);
  p.flags = pattern.flags;
  return p;
}

// Each frame is one expression, and a finished group hands its pattern to the frame below through
// `nested`. For ("a" | "bc") "d" the group's frame yields (?:bc|a), the outer frame takes it as
// its first item, and the result is (?:bc|a)d.
std::expected<Pattern, std::string> terminal_tree_to_pattern(const GrammarExpr& tree) {
  std::vector<Frame> stack;
  stack.emplace_back(&tree);
  std::optional<Pattern> nested;  // the pattern of a group just finished
  for (;;) {
    Frame& f = stack.back();
    const auto& alternatives = f.expr->alternatives;
    // Must come before the other cases: the item index still points at the group, which would
    // otherwise be entered again without end.
    if (nested) {
      const ExprItem& item = alternatives[f.alt].items[f.item];
      Pattern atom = std::move(*nested);
      nested.reset();
      // The optional of a Maybe goes inside the item's own operator, so a starred Maybe around x
      // becomes (?:(?:x)?)*.
      if (std::holds_alternative<Maybe>(item.atom.value)) atom = quantify_pattern(atom, "?");
      auto p = apply_op(std::move(atom), item.op);
      if (!p) return p;
      f.items.push_back(std::move(*p));
      ++f.item;
      continue;
    }
    // The result is held outside the frame, since popping destroys the frame that `f` refers to.
    if (f.alt == alternatives.size()) {
      auto done = join_alternatives(std::move(f.alternatives));
      if (!done) return done;
      stack.pop_back();
      if (stack.empty()) return done;
      nested = std::move(*done);
      continue;
    }
    const ExprAlternative& alt = alternatives[f.alt];
    // Checked on entering an alternative and before the test for its end, so an alias on an empty
    // alternative is refused too.
    if (f.item == 0 && f.items.empty() && alt.alias)
      return std::unexpected("Aliasing not allowed in terminals (You used -> in the wrong place)");
    if (f.item == alt.items.size()) {
      f.alternatives.push_back(join_items(std::move(f.items)));
      // A moved-from vector has no guaranteed content; the next alternative must start empty, and
      // the alias check relies on that.
      f.items.clear();
      ++f.alt;
      f.item = 0;
      continue;
    }
    const ExprItem& item = alt.items[f.item];
    if (const GrammarExpr* inner = item.atom.nested()) {
      stack.emplace_back(inner);  // `f` is not used past this point
      continue;
    }
    auto atom = value_pattern(*item.atom.as_value());
    if (!atom) return atom;
    auto p = apply_op(std::move(*atom), item.op);
    if (!p) return p;
    f.items.push_back(std::move(*p));
    ++f.item;
  }
}

bool contains_template_usage(const GrammarExpr& tree) {
  bool found = false;
  for_each_item(
      tree, [](const ExprAlternative&) {},
      [&](const ExprItem& item) {
        const ExprValue* value = item.atom.as_value();
        if (value != nullptr && std::holds_alternative<ExprValue::TemplateUsage>(value->value)) {
          found = true;
          return WalkStep::Stop;
        }
        return WalkStep::Descend;
      });
  return found;
}

}  // namespace quenvik
