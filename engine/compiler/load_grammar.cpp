// GrammarBuilder::load_grammar: one grammar text into the builder's table
// (see grammar_builder.h). The order is fixed: parse, walk every statement
// (the builder stays untouched until the whole text has been read), imports,
// the other statements in source order, then the terminal checks: references,
// recursion between terminals, and inlining.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/base/common.h"
#include "engine/base/quoted.h"
#include "engine/compiler/grammar_builder.h"
#include "engine/compiler/meta_grammar.h"
#include "engine/compiler/meta_walk.h"
#include "engine/tree/debug_forms.h"

namespace quenvik {

namespace {

// The message of a syntax error in grammar text. Line and column count over
// the parsed text (the grammar plus its appended line feed).
std::string describe_syntax_error(const ParseError& error) {
  if (auto* e = error.get_if<ParseError::UnexpectedToken>()) {
    // The end of the token stream arrived too early.
    if (e->token_type == "$END") return "Unexpected end-of-input";
    std::string where;
    if (e->line && e->column) where = " at line " + std::to_string(*e->line) + " column " + std::to_string(*e->column);
    return "Unexpected token " + debug_quoted(e->token_value) + " (" + e->token_type + ")" + where;
  }
  if (auto* e = error.get_if<ParseError::UnexpectedCharacters>()) {
    return "Unexpected character " + debug_quoted_char(e->char_) + " at line " + std::to_string(e->line) + " column " +
           std::to_string(e->column);
  }
  if (error.get_if<ParseError::UnexpectedEof>() != nullptr) return "Unexpected end-of-input";
  return std::string(parse_error_message(error).value_or(""));
}

template <class T>
std::unexpected<std::string> fail(WalkResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// One top-level statement node of the meta parse.
WalkResult<GrammarStatement> walk_statement(MetaWalkContext& ctx, const TreeValue& value) {
  auto node = expect_tree(ctx, value, "top-level statement");
  if (!node) return fail(node);
  const std::string_view name = node->name;
  if (name == "rule") {
    auto rule = walk_rule(ctx, node->children);
    if (!rule) return fail(rule);
    return GrammarStatement{GrammarStatement::Define{std::move(*rule)}};
  }
  if (name == "term") {
    auto term = walk_term(ctx, node->children);
    if (!term) return fail(term);
    return GrammarStatement{GrammarStatement::Define{std::move(*term)}};
  }
  if (name == "override" || name == "extend") {
    const std::string label(name);
    auto child = expect_one_child(node->children, label);
    if (!child) return fail(child);
    auto inner = expect_tree(ctx, **child, label);
    if (!inner) return fail(inner);
    auto statement = walk_rule_or_term(ctx, **child);
    if (!statement) return fail(statement);
    if (name == "override") return GrammarStatement{GrammarStatement::Override{std::move(*statement)}};
    return GrammarStatement{GrammarStatement::Extend{std::move(*statement)}};
  }
  if (name == "ignore") {
    auto child = expect_one_child(node->children, "ignore");
    if (!child) return fail(child);
    auto inner = expect_tree(ctx, **child, "ignore");
    if (!inner) return fail(inner);
    // What %ignore names becomes a terminal.
    ctx.too_deep_for_stack = kTerminalTooDeepForStack;
    auto expansions = walk_expansions(ctx, inner->children);
    if (!expansions) return fail(expansions);
    return GrammarStatement{GrammarStatement::Ignore{std::move(*expansions)}};
  }
  if (name == "declare") {
    GrammarStatement::Declare declare;
    for (const TreeValue& child : node->children) {
      auto symbol_node = expect_tree(ctx, child, "declare symbol");
      if (!symbol_node) return fail(symbol_node);
      auto symbol = walk_symbol(ctx, child);
      if (!symbol) return fail(symbol);
      declare.symbols.push_back(std::move(*symbol));
    }
    return GrammarStatement{std::move(declare)};
  }
  if (name == "import") {
    auto statement = walk_import(ctx, node->children);
    if (!statement) return fail(statement);
    return GrammarStatement{std::move(*statement)};
  }
  return std::unexpected(wrap_walk_error("unknown statement node `" + std::string(name) + "`"));
}

// The single terminal that `%ignore NAME` names, or null when the expression
// is anything else.
const std::string* single_terminal(const GrammarExpr& expr) {
  if (expr.alternatives.size() != 1) return nullptr;
  const ExprAlternative& alt = expr.alternatives.front();
  if (alt.alias || alt.items.size() != 1 || alt.items.front().op.kind != ExprOp::Kind::None) return nullptr;
  const ExprValue* value = alt.items.front().atom.as_value();
  const ExprValue::Symbol* symbol = value != nullptr ? value->as_symbol() : nullptr;
  if (symbol == nullptr || symbol->kind != ExprValue::SymbolKind::Terminal) return nullptr;
  return &symbol->name;
}

using Dependencies = std::unordered_map<std::string, std::vector<std::string>>;

// The first terminal, in definition order, that reaches itself through its
// references. A terminal reaches itself exactly when it lies on a cycle: its
// strongly connected component has more than one member, or it uses itself.
// The components are found in one pass (Tarjan's algorithm, iteratively), so
// a long chain of terminals costs its length, not its square.
std::expected<void, std::string> check_terminal_recursion(const std::vector<std::string>& terminals,
                                                          const Dependencies& deps) {
  constexpr std::uint32_t kUnvisited = ~std::uint32_t{0};
  const std::size_t n = terminals.size();
  std::unordered_map<std::string_view, std::uint32_t> id;
  id.reserve(n);
  for (std::size_t i = 0; i < n; ++i) id.emplace(terminals[i], static_cast<std::uint32_t>(i));
  std::vector<std::vector<std::uint32_t>> uses(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto it = deps.find(terminals[i]);
    if (it == deps.end()) continue;
    for (const std::string& d : it->second)
      if (auto found = id.find(d); found != id.end()) uses[i].push_back(found->second);
  }

  std::vector<std::uint32_t> index(n, kUnvisited), low(n, 0);
  std::vector<bool> on_stack(n, false), cyclic(n, false);
  std::vector<std::uint32_t> component_stack;
  struct Frame {
    std::uint32_t node;
    std::size_t next;
  };
  std::vector<Frame> calls;
  std::uint32_t counter = 0;
  const auto enter = [&](std::uint32_t v) {
    index[v] = low[v] = counter++;
    component_stack.push_back(v);
    on_stack[v] = true;
    calls.push_back({v, 0});
  };
  for (std::uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    enter(root);
    while (!calls.empty()) {
      Frame& f = calls.back();
      const std::uint32_t v = f.node;
      if (f.next < uses[v].size()) {
        const std::uint32_t w = uses[v][f.next++];
        if (index[w] == kUnvisited) {
          enter(w);  // `f` is not used past this point
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        const std::size_t first =
            component_stack.size() - 1 -
            static_cast<std::size_t>(std::find(component_stack.rbegin(), component_stack.rend(), v) -
                                     component_stack.rbegin());
        const bool on_cycle =
            component_stack.size() - first > 1 || std::find(uses[v].begin(), uses[v].end(), v) != uses[v].end();
        for (std::size_t k = first; k < component_stack.size(); ++k) {
          on_stack[component_stack[k]] = false;
          cyclic[component_stack[k]] = on_cycle;
        }
        component_stack.resize(first);
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().node] = std::min(low[calls.back().node], low[v]);
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    if (cyclic[i])
      return std::unexpected("Recursion in terminal '" + message_excerpt(terminals[i]) +
                             "' (recursion is only allowed in rules, not terminals)");
  return {};
}

// Replaces every reference between terminals by a copy of the referenced
// terminal's tree, until no terminal refers to another. Terminals are inlined
// dependencies first, so one pass over each gives the fixed point that
// repeated passes in definition order would reach, without their repeated
// copying; the recursion check has made the references acyclic. The size of
// every inlined terminal is known from its dependencies' before any copy is
// made, so a grammar whose terminals would grow past the budget costs nothing.
std::expected<void, std::string> inline_terminals(DefinitionTable& table, const std::vector<std::string>& terminals,
                                                  const Dependencies& deps) {
  TerminalTrees trees;
  for (const std::string& name : terminals) {
    Definition& def = table.at(name);
    if (def.tree) trees.emplace(name, std::move(*def.tree));
  }
  // Post-order over the dependency graph, started from each terminal in
  // definition order.
  std::vector<std::string_view> order;
  std::unordered_set<std::string_view> visited;
  struct Frame {
    std::string_view name;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  for (const std::string& root : terminals) {
    if (!trees.contains(root) || !visited.insert(root).second) continue;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      auto it = deps.find(std::string(f.name));
      const std::vector<std::string>* children = it == deps.end() ? nullptr : &it->second;
      if (children != nullptr && f.next < children->size()) {
        const std::string& child = (*children)[f.next++];
        if (visited.insert(child).second) stack.push_back({child, 0});
        continue;
      }
      order.push_back(f.name);
      stack.pop_back();
    }
  }
  std::unordered_map<std::string_view, std::uint64_t> inlined_size;
  std::uint64_t total = 0;
  for (std::string_view name : order) {
    const std::string key(name);
    std::uint64_t size = own_pattern_text_size(trees.at(key));
    if (auto it = deps.find(key); it != deps.end())
      for (const std::string& d : it->second) size = saturating_add(size, inlined_size.at(d));
    inlined_size.emplace(name, size);
    total = saturating_add(total, size);
    if (total > kMaxInlinedTerminalText)
      return std::unexpected(
          "Terminal '" + message_excerpt(key) + "' grows too large when the terminals it uses are written into it " +
          "(the grammar's terminals would hold more than " + std::to_string(kMaxInlinedTerminalText) +
          " bytes of pattern text); terminals that each use the one before them several times "
          "double in size at every level");
  }
  for (std::string_view name : order) {
    auto node = trees.extract(std::string(name));
    inline_terminal_references(node.mapped(), trees);
    trees.insert(std::move(node));
  }
  for (auto& [name, tree] : trees) table.at(name).tree = std::move(tree);
  return {};
}

}  // namespace

std::expected<ReadStatements, std::string> read_statements(const TreeArena& parse) {
  const MetaParser& meta = ensure_meta_parser();
  MetaWalkContext ctx{parse, *meta.table, 0};
  if (!parse.root.is(TreeValueKind::Tree))
    return std::unexpected(wrap_walk_error("meta root is not a Tree: " + debug_string(parse.root)));
  auto root = expect_tree(ctx, parse.root, "meta root");
  if (!root) return fail(root);
  ReadStatements read;
  read.statements.reserve(root->children.size());
  for (const TreeValue& child : root->children) {
    auto statement = walk_statement(ctx, child);
    if (!statement) return fail(statement);
    if (auto* import = std::get_if<ImportStatement>(&statement->value)) {
      read.imports.push_back(std::move(*import));
    } else {
      read.statements.push_back(std::move(*statement));
    }
  }
  return read;
}

std::expected<void, std::string> GrammarBuilder::load_grammar(std::string_view text, const std::string& source_path,
                                                              std::shared_ptr<const ImportNamespace> ns) {
  std::string parsed;
  parsed.reserve(text.size() + 1);
  parsed.append(text);
  parsed.push_back('\n');
  auto result = parse_with_meta_grammar(parsed);
  if (!result) return std::unexpected(describe_syntax_error(result.error()));

  auto read = read_statements(*result);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<GrammarStatement>& statements = read->statements;
  std::vector<ImportStatement>& imports = read->imports;

  if (!imports.empty()) {
    auto imported = load_imports(*this, std::move(imports), source_path, ns);
    if (!imported) return imported;
  }

  for (GrammarStatement& statement : statements) {
    std::expected<void, std::string> done;
    if (auto* define = std::get_if<GrammarStatement::Define>(&statement.value)) {
      auto def = unpack_definition(std::move(define->statement), ns.get());
      done = def ? this->define(std::move(*def), false) : std::unexpected(std::move(def.error()));
    } else if (auto* override_ = std::get_if<GrammarStatement::Override>(&statement.value)) {
      auto def = unpack_definition(std::move(override_->statement), ns.get());
      done = def ? this->define(std::move(*def), true) : std::unexpected(std::move(def.error()));
    } else if (auto* extend_ = std::get_if<GrammarStatement::Extend>(&statement.value)) {
      auto def = unpack_definition(std::move(extend_->statement), ns.get());
      done = def ? extend(std::move(*def)) : std::unexpected(std::move(def.error()));
    } else if (auto* ignore_ = std::get_if<GrammarStatement::Ignore>(&statement.value)) {
      // %ignore acts only in the grammar that the compile started from.
      if (ns) continue;
      if (const std::string* name = single_terminal(ignore_->expansions)) {
        ignore.push_back(*name);
        continue;
      }
      std::string name = "__IGNORE_" + std::to_string(ignore.size());
      ignore.push_back(name);
      Definition def;
      def.tree = std::move(ignore_->expansions);
      def.options.value = DefinitionOptions::Terminal{0};
      def.is_term = true;
      insert_definition(std::move(name), std::move(def));
    } else if (auto* declare = std::get_if<GrammarStatement::Declare>(&statement.value)) {
      for (ExprValue::Symbol& symbol : declare->symbols) {
        if (symbol.kind != ExprValue::SymbolKind::Terminal) {
          done = std::unexpected("Expecting terminal name to follow %declare, but got rule name '" +
                                 message_excerpt(symbol.name) + "'");
          break;
        }
        UnpackedDefinition def;
        def.name = ns ? ns->rename(symbol.name) : std::move(symbol.name);
        def.is_term = true;
        def.options.value = DefinitionOptions::Terminal{1};
        done = this->define(std::move(def), false);
        if (!done) break;
      }
    }
    if (!done) return done;
  }

  // References between terminals: checked, then inlined.
  std::vector<std::string> terminals;
  std::size_t cursor = 0;
  while (auto name = next_terminal_name(table, cursor)) terminals.push_back(std::move(*name));
  Dependencies deps;
  for (const std::string& name : terminals) {
    const Definition& def = table.at(name);
    if (!def.tree) continue;
    std::vector<std::string> list;
    auto checked = check_terminal_references(*def.tree, name, table, list);
    if (!checked) return checked;
    deps.emplace(name, std::move(list));
  }
  auto acyclic = check_terminal_recursion(terminals, deps);
  if (!acyclic) return acyclic;
  return inline_terminals(table, terminals, deps);
}

}  // namespace quenvik
