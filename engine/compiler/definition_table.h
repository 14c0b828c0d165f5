// The definitions of a grammar being loaded: every rule and terminal by name,
// in first-definition order, with the operations that loading runs on them.
// A statement from the walk is unpacked into a definition (its names
// qualified when it comes from an imported grammar), terminals are checked
// for what they may reference and then inlined into one another, and the
// finished table is read in definition order by the compile.
//
// Defining, overriding and extending names are GrammarBuilder's
// (grammar_builder.h), which owns the table.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/compiler/grammar_expr.h"

namespace quenvik {

// The options of a rule definition; the field names are those of a rule's
// options in a saved grammar.
struct RuleOptions {
  // The rule's name as written in its own grammar file; present exactly when
  // the rule has template parameters.
  std::optional<std::string> template_source;
  std::optional<std::int32_t> priority;
  bool keep_all_tokens = false;  // `!`
  bool expand1 = false;          // `?`
};

struct TerminalOptions {
  std::int32_t priority = 0;
};

struct DefinitionOptions {
  using Rule = RuleOptions;
  using Terminal = TerminalOptions;
  std::variant<Rule, Terminal> value;

  const Rule* rule() const { return std::get_if<Rule>(&value); }
  const Terminal* terminal() const { return std::get_if<Terminal>(&value); }
};

struct Definition {
  std::vector<std::string> params;  // template parameters; empty for terminals
  // Absent only for a terminal made by `%declare` (an abstract one).
  std::optional<GrammarExpr> tree;
  DefinitionOptions options;
  bool is_term = false;
};

struct DefinitionTable {
  std::vector<std::string> order;  // each name once, in first-definition order
  std::unordered_map<std::string, Definition> definitions;

  const Definition* find(const std::string& name) const;
  Definition* find(const std::string& name);
  // The definition of a name of the order list; a missing one is a broken
  // invariant ("no entry found for key").
  const Definition& at(const std::string& name) const;
  Definition& at(const std::string& name);
};

// The naming context of one `%import`: the imported grammar's names are
// qualified with the import's prefix, except those the import lists, which
// take their listed (or aliased) names; an import inside an imported grammar
// is qualified again by the outer one. Never changed once made.
struct ImportNamespace {
  std::string prefix;  // the import path's components joined with "__"
  std::unordered_map<std::string, std::string> aliases;
  std::shared_ptr<const ImportNamespace> parent;

  // "prefix__name", "_prefix__name" for a name with a leading `_`, or the
  // alias; then through every parent out to the outermost one.
  std::string rename(std::string_view name) const;
};

// A rule or terminal statement ready to be defined.
struct UnpackedDefinition {
  std::string name;
  bool is_term = false;
  std::optional<GrammarExpr> tree;
  std::vector<std::string> params;
  DefinitionOptions options;
};

// Consumes the statement; with a namespace, the name, the parameters and
// every symbol of the tree are qualified.
std::expected<UnpackedDefinition, std::string> unpack_definition(RuleOrTerm statement, const ImportNamespace* ns);

// Qualify in place; nothing happens without a namespace.
void rename_tree_symbols(GrammarExpr& tree, const ImportNamespace* ns);
void rename_atom_symbols(ExprValue& value, const ImportNamespace* ns);

// A terminal may reference only terminals that have a pattern. Appends every
// referenced terminal (repeats included, in tree order) to `dependencies`.
std::expected<void, std::string> check_terminal_references(const GrammarExpr& tree, const std::string& terminal,
                                                           const DefinitionTable& table,
                                                           std::vector<std::string>& dependencies);

using TerminalTrees = std::unordered_map<std::string, GrammarExpr>;

// Inlining writes a copy of every terminal that a terminal uses into it, so a
// chain of terminals costs the square of its length and terminals that each
// use the one below them twice double at every level. Once inlined, the
// grammar's terminals together may hold this much pattern text (16 MiB, far
// beyond any sensible grammar); past it the grammar is refused before
// anything is copied.
inline constexpr std::uint64_t kMaxInlinedTerminalText = std::uint64_t{16} << 20;

// An estimate of the pattern text that the tree writes by itself, references
// to other terminals not counted: its literal and range texts, and a few
// bytes per item and alternative for groups, quantifiers and separators.
std::uint64_t own_pattern_text_size(const GrammarExpr& tree);

// One pass: each reference to a terminal of `trees` becomes a group holding a
// copy of that terminal's tree (the item keeps its operator). Copies placed
// by this pass are not walked by it. Returns whether anything was replaced.
bool inline_terminal_references(GrammarExpr& tree, const TerminalTrees& trees);

// The next terminal's name in definition order at or after `cursor` (an index
// into the order list), which moves past it; none at the end.
std::optional<std::string> next_terminal_name(const DefinitionTable& table, std::size_t& cursor);

// Consumes the table: its entries in definition order.
std::vector<std::pair<std::string, Definition>> ordered_definitions(DefinitionTable table);

}  // namespace quenvik
