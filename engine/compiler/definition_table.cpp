// The definition table's operations; see definition_table.h.
#include "engine/compiler/definition_table.h"

#include "engine/base/common.h"
#include "engine/base/quoted.h"
#include "engine/base/stack_room.h"

namespace quenvik {

namespace {

// An alias replaces the name outright and gets no prefix. Otherwise a leading underscore stays in
// front, because it marks a rule as inlined: with prefix m, x becomes m__x and _x becomes _m__x.
std::string qualify_once(const ImportNamespace& ns, std::string_view name) {
  if (auto it = ns.aliases.find(std::string(name)); it != ns.aliases.end()) return it->second;
  if (name.starts_with('_')) return "_" + ns.prefix + "__" + std::string(name.substr(1));
  return ns.prefix + "__" + std::string(name);
}

}  // namespace

// Null means undefined, which callers use as an ordinary answer. The pointer leads into the table
// and lasts no longer than the entry.
const Definition* DefinitionTable::find(const std::string& name) const {
  auto it = definitions.find(name);
  return it == definitions.end() ? nullptr : &it->second;
}

Definition* DefinitionTable::find(const std::string& name) {
  auto it = definitions.find(name);
  return it == definitions.end() ? nullptr : &it->second;
}

// For names that must exist already. A miss throws InternalError, so names taken straight from
// grammar text belong with find instead.
const Definition& DefinitionTable::at(const std::string& name) const {
  const Definition* def = find(name);
  if (def == nullptr) throw InternalError("no entry found for key");
  return *def;
}

Definition& DefinitionTable::at(const std::string& name) {
  Definition* def = find(name);
  if (def == nullptr) throw InternalError("no entry found for key");
  return *def;
}

// Applies the innermost namespace first and then each enclosing one to the result. With prefix b
// nested in a, x becomes b__x and then a__b__x. An outer alias is therefore matched against the
// name as already qualified by the inner levels.
std::string ImportNamespace::rename(std::string_view name) const {
  std::string out = qualify_once(*this, name);
  for (const ImportNamespace* outer = parent.get(); outer != nullptr; outer = outer->parent.get())
    out = qualify_once(*outer, out);
  return out;
}

// Without a namespace the names stay as written. Literals and ranges carry no names and fall
// through untouched.
void rename_atom_symbols(ExprValue& value, const ImportNamespace* ns) {
  if (ns == nullptr) return;
  if (auto* symbol = value.as_symbol()) {
    symbol->name = ns->rename(symbol->name);
  } else if (auto* usage = std::get_if<ExprValue::TemplateUsage>(&value.value)) {
    // Arguments can themselves be template uses, so this is the one branch that recurses, and the
    // stack is checked here before each further level.
    require_stack_room(kTemplateUseTooDeepForStack, kTemplateArgLevelRoom);
    usage->name = ns->rename(usage->name);
    for (ExprValue& arg : usage->args) rename_atom_symbols(arg, ns);
  }
}

void rename_tree_symbols(GrammarExpr& tree, const ImportNamespace* ns) {
  if (ns == nullptr) return;
  for_each_item(
      tree,
      [&](ExprAlternative& alt) {
        // An alias is renamed like any other name, so that it stays within the import's namespace.
        if (alt.alias) alt.alias = ns->rename(*alt.alias);
      },
      [&](ExprItem& item) {
        // An atom without a value holds nested alternatives; the walk descends into those, so
        // their symbols are renamed as well.
        if (ExprValue* v = item.atom.as_value()) rename_atom_symbols(*v, ns);
        return WalkStep::Descend;
      });
}

// Takes the statement by value and moves its parts out, so trees are not copied. The kind of
// options stored here later decides whether compile_grammar treats the definition as a terminal or
// a rule.
std::expected<UnpackedDefinition, std::string> unpack_definition(RuleOrTerm statement, const ImportNamespace* ns) {
  UnpackedDefinition out;
  if (auto* term = std::get_if<TermStatement>(&statement)) {
    out.name = ns != nullptr ? ns->rename(term->name) : std::move(term->name);
    rename_tree_symbols(term->expansions, ns);
    out.is_term = true;
    out.tree = std::move(term->expansions);
    out.options.value = DefinitionOptions::Terminal{term->priority.value_or(0)};
    return out;
  }
  auto& rule = std::get<RuleStatement>(statement);
  // Looks at the name as written, before any import prefix or alias is applied.
  if (rule.expand1 && rule.name.starts_with('_'))
    return std::unexpected(std::string("Inlined rules (_rule) cannot use the ?rule modifier."));
  DefinitionOptions::Rule options;
  // Keeps the bare template name, without import prefix. It has to be copied before the branch
  // below, which may move the name away.
  if (!rule.params.empty()) options.template_source = rule.name;
  options.priority = rule.priority;
  options.keep_all_tokens = rule.keep_all_tokens;
  options.expand1 = rule.expand1;
  if (ns != nullptr) {
    out.name = ns->rename(rule.name);
    // Parameters go through the same renaming as the body. With prefix m, parameter p and its uses
    // both become m__p and still match; renaming only one side would leave the uses undefined.
    for (std::string& p : rule.params) p = ns->rename(p);
    rename_tree_symbols(rule.expansions, ns);
  } else {
    out.name = std::move(rule.name);
  }
  out.is_term = false;
  out.tree = std::move(rule.expansions);
  out.params = std::move(rule.params);
  out.options.value = std::move(options);
  return out;
}

// Walks the tree until the first failure, which the visitor leaves in `failure` before it stops
// the walk. After a failure `dependencies` may already hold the names found so far. A terminal
// referenced twice is listed twice.
std::expected<void, std::string> check_terminal_references(const GrammarExpr& tree, const std::string& terminal,
                                                           const DefinitionTable& table,
                                                           std::vector<std::string>& dependencies) {
  std::string failure;
  for_each_item(
      tree, [](const ExprAlternative&) {},
      [&](const ExprItem& item) {
        const ExprValue* value = item.atom.as_value();
        if (value == nullptr) return WalkStep::Descend;
        const ExprValue::Symbol* symbol = value->as_symbol();
        // Literals, ranges and template uses refer to no terminal, so they add no dependency.
        if (symbol == nullptr) return WalkStep::Skip;
        if (symbol->kind == ExprValue::SymbolKind::Nonterminal) {
          failure = "Rules aren't allowed inside terminals (NonTerminal('" + message_excerpt(symbol->name) + "') in " +
                    message_excerpt(terminal) + ")";
          return WalkStep::Stop;
        }
        const Definition* def = table.find(symbol->name);
        // A declared terminal is refused too: it has no tree whose pattern could be put in place
        // of the reference.
        if (def == nullptr || !def->is_term || !def->tree) {
          failure = "Terminal used but not defined: " + message_excerpt(symbol->name);
          return WalkStep::Stop;
        }
        dependencies.push_back(symbol->name);
        return WalkStep::Skip;
      });
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return {};
}

// Estimates the pattern text of this tree alone: a reference to another terminal adds just the
// item overhead, not the size of its target. Two alternatives holding one literal each, of 2 and 1
// bytes, give 2 for the alternatives, 12 for the items and 3 for the text, 17 in all.
std::uint64_t own_pattern_text_size(const GrammarExpr& tree) {
  // "(?:" and ")" with a quantifier around an item, "|" between alternatives.
  constexpr std::uint64_t kItemOverhead = 6;
  std::uint64_t size = 0;
  for_each_item(
      tree, [&](const ExprAlternative&) { size = saturating_add(size, 1); },
      [&](const ExprItem& item) {
        size = saturating_add(size, kItemOverhead);
        const ExprValue* value = item.atom.as_value();
        if (value == nullptr) return WalkStep::Descend;
        if (const auto* lit = std::get_if<ExprValue::Literal>(&value->value)) {
          size = saturating_add(size, lit->text.size());
        } else if (const auto* range = std::get_if<ExprValue::Range>(&value->value)) {
          size = saturating_add(size, range->start.size() + range->end.size());
        }
        return WalkStep::Skip;
      });
  return size;
}

// Replaces references to the terminals in `trees` and tells whether anything changed. References
// to other terminals stay as they are.
bool inline_terminal_references(GrammarExpr& tree, const TerminalTrees& trees) {
  if (trees.empty()) return false;
  bool changed = false;
  for_each_item(
      tree, [](ExprAlternative&) {},
      [&](ExprItem& item) {
        const ExprValue* value = item.atom.as_value();
        if (value == nullptr) return WalkStep::Descend;
        const ExprValue::Symbol* symbol = value->as_symbol();
        if (symbol == nullptr || symbol->kind != ExprValue::SymbolKind::Terminal) return WalkStep::Skip;
        auto it = trees.find(symbol->name);
        if (it == trees.end()) return WalkStep::Skip;
        // Each reference gets its own copy, as one terminal may be used in many places. The group
        // keeps alternatives together: with A: "x" | "y", the sequence A B becomes ("x" | "y") B.
        // `value` and `symbol` point into the atom being replaced and must not be used after this.
        item.atom.value = Group{clone_definition_tree(it->second)};
        changed = true;
        // The inserted copy is not walked, so references inside it stay unless its tree had them
        // replaced beforehand.
        return WalkStep::Skip;
      });
  return changed;
}

// The caller keeps the cursor between calls, and it moves past rules as well as the terminal
// returned. Being an index, it stays usable if `order` grows in between. Once at the end, further
// calls keep returning nothing.
std::optional<std::string> next_terminal_name(const DefinitionTable& table, std::size_t& cursor) {
  while (cursor < table.order.size()) {
    const std::string& name = table.order[cursor++];
    if (table.at(name).is_term) return name;
  }
  return std::nullopt;
}

// Uses up its own table and returns the definitions in the order of `order`, which the map alone
// does not keep.
std::vector<std::pair<std::string, Definition>> ordered_definitions(DefinitionTable table) {
  std::vector<std::pair<std::string, Definition>> out;
  out.reserve(table.order.size());
  for (std::string& name : table.order) {
    // Extracting the node lets the definition be moved out without a copy. Each name can be
    // extracted only once, so a repeat in `order` would come back empty and throw.
    auto node = table.definitions.extract(name);
    if (node.empty()) throw InternalError("ordered def");
    out.emplace_back(std::move(name), std::move(node.mapped()));
  }
  return out;
}

}  // namespace quenvik
