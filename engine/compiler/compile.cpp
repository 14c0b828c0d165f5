// compile_grammar: grammar text to a CompiledGrammar. The order of the whole
// compile lives here: load the text and its imports, check the definitions,
// compile every terminal into one pattern, then rule by rule turn literals
// into terminals, apply templates and expand EBNF, assemble the rule records,
// and for LALR build the parse table. Every step reports its first failure as
// the compile's one message.
#include <utility>

#include "engine/base/quoted.h"
#include "engine/compiler/anonymous_terminals.h"
#include "engine/compiler/compiled_grammar.h"
#include "engine/compiler/definition_checks.h"
#include "engine/compiler/ebnf_expand.h"
#include "engine/compiler/grammar_builder.h"
#include "engine/compiler/rule_assembly.h"
#include "engine/compiler/templates.h"
#include "engine/compiler/terminal_pattern.h"
#include "engine/compiler/used_files.h"
#include "engine/lalr/build.h"
#include "engine/lex/scanner.h"

namespace quenvik {

namespace {

// The grammar's own terminals compiled into the table, in definition order;
// declared terminals only give their names.
std::expected<void, std::string> compile_terminals(std::vector<std::pair<std::string, Definition>>& terminals,
                                                   TerminalTable& table, std::vector<std::string>& declared) {
  for (auto& [name, def] : terminals) {
    // A terminal without a tree has no pattern to compile, so it never enters `defs`. Its name is
    // passed back separately for the assembly step.
    if (!def.tree) {
      declared.push_back(name);
      continue;
    }
    if (contains_template_usage(*def.tree))
      return std::unexpected("Templates cannot be used inside terminals (" + message_excerpt(name) + ")");
    const auto& alternatives = def.tree->alternatives;
    // Only a lone alternative without items counts as empty here. A terminal with an empty branch
    // beside another one passes this test and goes on to the pattern builder.
    if (alternatives.size() == 1 && alternatives.front().items.empty())
      return std::unexpected("Terminals cannot be empty (" + message_excerpt(name) + ")");
    auto pattern = terminal_tree_to_pattern(*def.tree);
    if (!pattern) return std::unexpected(pattern.error());
    const TerminalOptions* options = def.options.terminal();
    // Built with the grammar's own name and priority, 0 when the definition carries no terminal
    // options.
    table.defs.push_back({std::move(*pattern), name, options ? options->priority : 0});
  }
  // Both steps wait until the loop has seen every terminal. From here on anonymous names can be
  // chosen, and they must avoid the declared names and find the patterns of the whole grammar, not
  // just of the part read so far.
  table.declared.insert(declared.begin(), declared.end());
  table.index_defs();
  return {};
}

// Every rule that is not a template, instances included as they appear.
std::expected<std::vector<BnfRule>, std::string> expand_rules(std::vector<RuleSource>& sources,
                                                              const TemplateTable& templates, TerminalTable& terminals,
                                                              EbnfContext& ctx) {
  std::vector<BnfRule> rules;
  // Shared by all turns of the loop, so that apply_templates sees the instances made for earlier
  // rules as well.
  TemplateInstances instances;
  // Applying templates appends to `sources`: index, never hold references.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // A template's own tree still refers to its parameters, so it is never expanded directly. Its
    // instances join the end of `sources` without the flag and get their turn in this same loop,
    // which is why the size is read again on each pass.
    if (sources[i].is_template) continue;
    BnfRule rule;
    rule.name = sources[i].name;
    rule.template_source = sources[i].template_source;
    rule.priority = sources[i].priority;
    rule.keep_all_tokens = sources[i].keep_all_tokens;
    rule.expand1 = sources[i].expand1;
    // Holding the tree in a local also keeps it valid when apply_templates makes `sources` grow
    // and reallocate; the fields above are copied out for the same reason.
    EbnfNode tree = std::move(sources[i].tree);  // read once: no copy needed
    // Literals are replaced before templates are applied, so a literal given as a template
    // argument is already a terminal by then. Swapping the two steps would also change the order
    // in which anonymous terminals are numbered.
    if (auto done = replace_literals_with_terminals(tree, terminals, rule.keep_all_tokens); !done)
      return std::unexpected(done.error());
    if (auto done = apply_templates(tree, templates, instances, sources); !done) return std::unexpected(done.error());
    // The context is shared by the whole compile, so the rule's name and token setting must be set
    // afresh before each expansion. A stale value would carry over from the rule before.
    ctx.prefix = rule.name;
    ctx.keep_all_tokens = rule.keep_all_tokens;
    auto expanded = expand_ebnf_node(ctx, std::move(tree), 0);
    if (!expanded) return std::unexpected(expanded.error());
    rule.tree = std::move(*expanded);
    rules.push_back(std::move(rule));
  }
  // Rules split off during expansion follow all the written ones. They come from trees whose
  // literals and templates were already dealt with, so they are taken as they stand. Only name,
  // token setting and tree are set; the other fields keep their defaults.
  for (GeneratedRule& g : ctx.generated) {
    BnfRule rule;
    rule.name = std::move(g.name);
    rule.keep_all_tokens = g.keep_all_tokens;
    rule.tree = std::move(g.tree);
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

// The options are taken by value so that `start` can be moved into the result, but the import
// loaders and the edit_terminals callback inside them are only borrowed and must outlive the call.
std::expected<CompiledGrammar, std::string> compile_grammar(const std::string& text, CompileOptions options) {
  // Shared with the builder while files are loaded. The builder's share is dropped before
  // take_used_files receives this one.
  auto collector = std::make_shared<UsedFileCollector>(options.collect_used_files);
  GrammarBuilder builder;
  builder.loaders = options.import_loaders;
  builder.collector = collector;
  builder.keep_all_tokens = options.keep_all_tokens;
  const std::string source_path = options.source_path.value_or("<string>");
  if (auto loaded = builder.load_grammar(text, source_path, nullptr); !loaded) return std::unexpected(loaded.error());
  // Must run while the builder still owns its table and ignore list; both are moved out right
  // after. Later steps can then rely on the names used in rules and terminals being defined.
  if (auto checked = check_definitions(builder.table, builder.ignore); !checked)
    return std::unexpected(checked.error());

  std::vector<std::pair<std::string, Definition>> terminal_defs;
  std::vector<std::pair<std::string, Definition>> rule_defs;
  // Splits by the kind of options that unpack_definition stored. Terminals and rules each keep
  // their definition order, on which terminal order and anonymous numbering depend.
  for (auto& entry : ordered_definitions(std::move(builder.table)))
    (entry.second.options.terminal() ? terminal_defs : rule_defs).push_back(std::move(entry));
  std::vector<std::string> ignore = std::move(builder.ignore);
  // The nested builders of the imports have released their shares already.
  builder.collector.reset();
  std::vector<UsedFile> used_files = take_used_files(std::move(collector));

  // Terminals are compiled before any rule is read, so that with A: "x" in the grammar an inline
  // "x" in a rule becomes a reference to A and not a new terminal.
  TerminalTable terminals;
  std::vector<std::string> declared;
  if (auto done = compile_terminals(terminal_defs, terminals, declared); !done) return std::unexpected(done.error());
  terminal_defs.clear();

  std::vector<RuleSource> sources;
  TemplateTable templates;
  // Room for the written rules only; template instances are appended later and may still make the
  // vector grow.
  sources.reserve(rule_defs.size());
  for (auto& [name, def] : rule_defs) {
    if (!def.tree) throw InternalError("a rule def always has a tree (abstract rules are terminals only)");
    RuleSource source;
    source.name = name;
    source.params = std::move(def.params);
    if (const RuleOptions* rule = def.options.rule()) {
      source.template_source = rule->template_source;
      source.priority = rule->priority;
      source.keep_all_tokens = rule->keep_all_tokens;
      source.expand1 = rule->expand1;
    }
    source.tree = build_ebnf_tree(*def.tree);
    // Having parameters is what makes a rule a template.
    source.is_template = !source.params.empty();
    // The table receives copies, since the source itself is moved into `sources` next. Applying a
    // template therefore never depends on that vector, which may reallocate meanwhile.
    if (source.is_template)
      templates[name] = {source.params,          source.tree,   source.template_source, source.priority,
                         source.keep_all_tokens, source.expand1};
    sources.push_back(std::move(source));
  }
  rule_defs.clear();

  // Lives here and not inside expand_rules because its budget carries on into assemble_rules.
  EbnfContext ctx;
  auto rules = expand_rules(sources, templates, terminals, ctx);
  if (!rules) return std::unexpected(rules.error());
  sources.clear();
  templates.clear();

  AssemblyInput assembly;
  assembly.rules = std::move(*rules);
  // May be moved only after expand_rules, which appends the anonymous terminals to this same list.
  assembly.terminals = std::move(terminals.defs);
  assembly.declared = std::move(declared);
  // Copied, because the list itself goes into the lexer configuration at the end.
  assembly.ignore = ignore;
  // Plain pointers into `options`: neither list may be moved or changed until assemble_rules has
  // returned.
  assembly.start = &options.start;
  assembly.terminals_to_keep = &options.terminals_to_keep;
  assembly.edit_terminals = options.edit_terminals;
  assembly.maybe_placeholders = options.maybe_placeholders;
  assembly.priority = options.priority;
  auto assembled = assemble_rules(std::move(assembly), ctx.budget);
  if (!assembled) return std::unexpected(assembled.error());

  CompiledGrammar out;
  // Only this branch builds parser states. The other fills the same rule records and name lists
  // directly, so code that reads just those need not know which branch ran.
  if (options.lalr) {
    auto table =
        build_lalr_table(std::move(assembled->rules), std::move(assembled->id_to_token),
                         std::move(assembled->nonterm_names), std::move(assembled->display_names), options.start);
    if (!table) return std::unexpected(table.error());
    out.parse_table = std::move(*table);
  } else {
    out.parse_table.rules = std::move(assembled->rules);
    out.parse_table.id_to_token = std::move(assembled->id_to_token);
    out.parse_table.nonterm_names = std::move(assembled->nonterm_names);
    out.parse_table.display_names = std::move(assembled->display_names);
  }
  out.lexer_conf.terminals = std::move(assembled->terminals);
  out.lexer_conf.ignore = std::move(ignore);
  out.lexer_conf.rewrite_escaped_strings = true;
  out.lexer_conf.fast_engine = fast_engine_from_env();
  // Moved only now, because the assembly input pointed at this list and the LALR build read it.
  out.start = std::move(options.start);
  out.used_files = std::move(used_files);
  return out;
}

}  // namespace quenvik
