// A rule's or terminal's right-hand side as the grammar text gives it, before
// any expansion: alternatives of items, each item an atom (a symbol, a
// literal, a range, a template use, a parenthesised group or an optional
// group) with its operator. The meta-AST walk builds these from the meta
// parse, the definition table stores and renames them, terminals are inlined
// into one another on them, and the later compile steps (terminal patterns,
// EBNF expansion) read them. Literal and range texts stay raw (quotes, slashes
// and flag letters included); decoding them belongs to the literal step.
//
// Trees can get deep: inlining one terminal into another nests groups without
// a bound. Every walk here is therefore iterative (for_each_item), and so is
// the destructor; copies are explicit (clone_definition_tree). Template uses
// nest in their arguments, as deep as the meta-AST walk lets them (40
// levels): what follows them recurses, and checks the stack's room at each
// level (stack_room.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace quenvik {

// What a walk of the compiler says when the thread's stack has no room for
// its next level (StackExhausted).
inline constexpr const char* kRuleTooDeepForStack = "rule nested too deeply for this thread's stack";
inline constexpr const char* kTerminalTooDeepForStack = "terminal nested too deeply for this thread's stack";
inline constexpr const char* kTemplateUseTooDeepForStack = "template use nested too deeply for this thread's stack";

// The stack one level of template arguments takes below a check, in a copy
// (of the use, its argument list and the variant: 0.5 KiB, x86-64 with g++
// 12 -O3) or a walk (collecting or renaming the uses: 0.6 KiB), and an
// allocation below it (up to 1.5 KiB).
inline constexpr std::size_t kTemplateArgLevelRoom = 2 * 1024 + 512;

struct ExprAlternative;

// The alternatives of one rule or terminal, or of a group, in source order.
// Move-only; owns everything below it.
struct GrammarExpr {
  std::vector<ExprAlternative> alternatives;

  GrammarExpr() = default;
  explicit GrammarExpr(std::vector<ExprAlternative> alts);
  GrammarExpr(GrammarExpr&&) noexcept = default;
  GrammarExpr& operator=(GrammarExpr&& other) noexcept;
  GrammarExpr(const GrammarExpr&) = delete;
  GrammarExpr& operator=(const GrammarExpr&) = delete;
  // Releases nested groups one level at a time.
  ~GrammarExpr();
};

struct ExprValue;

enum class ExprSymbolKind : std::uint8_t { Terminal, Nonterminal };
enum class ExprLiteralKind : std::uint8_t { String, Regexp };

// A rule or terminal name.
struct ExprSymbol {
  ExprSymbolKind kind = ExprSymbolKind::Nonterminal;
  std::string name;
  friend bool operator==(const ExprSymbol&, const ExprSymbol&) = default;
};
// The token's full text: `"if"i`, `/[0-9]+/x`.
struct ExprLiteral {
  ExprLiteralKind kind = ExprLiteralKind::String;
  std::string text;
  friend bool operator==(const ExprLiteral&, const ExprLiteral&) = default;
};
// `"a".."z"`: both endpoints with their quotes.
struct ExprRange {
  std::string start;
  std::string end;
  friend bool operator==(const ExprRange&, const ExprRange&) = default;
};
// `name{arg, ...}`. Arguments nest no deeper than the walk's nesting limit.
// A copy (of a terminal's tree, inlined into another) checks the stack's room
// at each level of arguments, so it is written out; destroying needs no
// check, as a use dies no deeper than the walk that built it or a copy made
// it (1.0 and 0.5 KiB a level, where its destructor takes 0.2 KiB).
struct ExprTemplateUsage {
  std::string name;
  std::vector<ExprValue> args;

  ExprTemplateUsage() = default;
  ExprTemplateUsage(const ExprTemplateUsage& other);
  ExprTemplateUsage(ExprTemplateUsage&&) noexcept = default;
  ExprTemplateUsage& operator=(const ExprTemplateUsage& other);
  ExprTemplateUsage& operator=(ExprTemplateUsage&&) noexcept = default;
  friend bool operator==(const ExprTemplateUsage&, const ExprTemplateUsage&);
};

struct ExprValue {
  using SymbolKind = ExprSymbolKind;
  using LiteralKind = ExprLiteralKind;
  using Symbol = ExprSymbol;
  using Literal = ExprLiteral;
  using Range = ExprRange;
  using TemplateUsage = ExprTemplateUsage;

  std::variant<Symbol, Literal, Range, TemplateUsage> value;

  static ExprValue symbol(SymbolKind kind, std::string name) { return {Symbol{kind, std::move(name)}}; }
  const Symbol* as_symbol() const { return std::get_if<Symbol>(&value); }
  Symbol* as_symbol() { return std::get_if<Symbol>(&value); }
  friend bool operator==(const ExprValue&, const ExprValue&) = default;
};

inline bool operator==(const ExprTemplateUsage& a, const ExprTemplateUsage& b) {
  return a.name == b.name && a.args == b.args;
}

// `( ... )`
struct Group {
  GrammarExpr expr;
};
// `[ ... ]`
struct Maybe {
  GrammarExpr expr;
};

struct ExprAtom {
  std::variant<ExprValue, Group, Maybe> value;

  const ExprValue* as_value() const { return std::get_if<ExprValue>(&value); }
  ExprValue* as_value() { return std::get_if<ExprValue>(&value); }
  // The group or optional group's expression, or null for a value.
  const GrammarExpr* nested() const;
  GrammarExpr* nested();
};

struct ExprOp {
  enum class Kind : std::uint8_t { None, Optional, Star, Plus, Exactly, Between };
  Kind kind = Kind::None;
  // Exactly: n; Between: n..m, as written (unchecked).
  std::int64_t n = 0;
  std::int64_t m = 0;

  static ExprOp none() { return {}; }
  static ExprOp exactly(std::int64_t count) { return {Kind::Exactly, count, 0}; }
  static ExprOp between(std::int64_t lo, std::int64_t hi) { return {Kind::Between, lo, hi}; }
  friend bool operator==(const ExprOp&, const ExprOp&) = default;
};

struct ExprItem {
  ExprAtom atom;
  ExprOp op;
};

struct ExprAlternative {
  std::vector<ExprItem> items;       // empty for an empty alternative
  std::optional<std::string> alias;  // the rule name after `->`
};

// A rule statement: `!?name{p, q}.prio: expansions`.
struct RuleStatement {
  std::string name;
  GrammarExpr expansions;
  std::vector<std::string> params;
  std::optional<std::int32_t> priority;
  bool keep_all_tokens = false;  // `!`
  bool expand1 = false;          // `?`
};

// A terminal statement: `NAME.prio: expansions`.
struct TermStatement {
  std::string name;
  GrammarExpr expansions;
  std::optional<std::int32_t> priority;
};

using RuleOrTerm = std::variant<RuleStatement, TermStatement>;

// Deep copies.
GrammarExpr clone_definition_tree(const GrammarExpr& tree);
ExprValue clone_atom(const ExprValue& value);

// What for_each_item does after visiting an item.
enum class WalkStep : std::uint8_t {
  Descend,  // walk into the item's group or optional group, if it has one
  Skip,     // go on with the next item without walking into it
  Stop,     // end the walk
};

// Depth-first, in source order: for each alternative, `on_alternative(alt)`,
// then each of its items `on_item(item) -> WalkStep`, walking into a group's
// alternatives right after the item that holds it. Returns false when a
// callback stopped the walk. The tree must not be restructured above the
// current item during the walk; `on_item` may replace the item's own atom.
template <class Expr, class OnAlternative, class OnItem>
bool for_each_item(Expr& tree, OnAlternative&& on_alternative, OnItem&& on_item);

// Every template use of the tree, in tree order, with its argument count; a
// use nested in another's arguments follows it.
std::vector<std::pair<std::string, std::size_t>> collect_template_usages(const GrammarExpr& tree);

// Adds the names of every symbol and template use (template arguments
// included) to `names`.
void collect_used_symbols(const GrammarExpr& tree, std::unordered_set<std::string>& names);

// ---------------------------------------------------------------------------

template <class Expr, class OnAlternative, class OnItem>
bool for_each_item(Expr& tree, OnAlternative&& on_alternative, OnItem&& on_item) {
  struct Frame {
    Expr* expr;
    std::size_t alt;
    std::size_t item;
  };
  std::vector<Frame> stack{{&tree, 0, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.alt == f.expr->alternatives.size()) {
      stack.pop_back();
      continue;
    }
    auto& alt = f.expr->alternatives[f.alt];
    if (f.item == 0) on_alternative(alt);
    if (f.item >= alt.items.size()) {
      ++f.alt;
      f.item = 0;
      continue;
    }
    auto& item = alt.items[f.item];
    // Bumped past 0 before the callback so that on_alternative runs once.
    ++f.item;
    const WalkStep step = on_item(item);
    if (step == WalkStep::Stop) return false;
    if (step == WalkStep::Descend) {
      if (auto* nested = item.atom.nested()) stack.push_back({nested, 0, 0});
    }
  }
  return true;
}

}  // namespace quenvik
