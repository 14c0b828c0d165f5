// The grammar being loaded: its definition table, its `%ignore` names, and
// what imports need (the caller's loaders, the shared record of served files).
// load_grammar fills a fresh builder from one grammar text: it parses the text
// with the meta-grammar, walks the tree into statements, loads the imports,
// runs the other statements in source order, and checks and inlines the
// references between terminals. The compile then takes the table and the
// ignore list; an import takes the nested builder's table apart.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/compiler/compiled_grammar.h"
#include "engine/compiler/definition_table.h"
#include "engine/compiler/imports.h"
#include "engine/tree/model.h"

namespace quenvik {

// The record of grammar files served to imports, shared by every builder of
// one compile (used_files.h).
class UsedFileCollector;

// One top-level statement after the walk.
struct GrammarStatement {
  struct Define {
    RuleOrTerm statement;
  };
  struct Ignore {
    GrammarExpr expansions;
  };
  struct Declare {
    std::vector<ExprValue::Symbol> symbols;  // in source order
  };
  struct Override {
    RuleOrTerm statement;
  };
  struct Extend {
    RuleOrTerm statement;
  };
  std::variant<Define, Ignore, Declare, ImportStatement, Override, Extend> value;
};

// A grammar text's statements as the walk reads them from its meta parse:
// the imports apart, the others in source order.
struct ReadStatements {
  std::vector<GrammarStatement> statements;
  std::vector<ImportStatement> imports;
};

// Walks the meta parse of a grammar text into its statements. A text that
// parses can still stop the reading here: at the nesting limit, or at a
// number or a priority out of range; the failure is that message.
std::expected<ReadStatements, std::string> read_statements(const TreeArena& parse);

struct GrammarBuilder {
  DefinitionTable table;
  std::vector<std::string> ignore;           // %ignore names, named or generated, in statement order
  std::vector<const ImportLoader*> loaders;  // borrowed; the built-in grammars are not among them
  std::shared_ptr<UsedFileCollector> collector;
  bool keep_all_tokens = false;  // the compile option, applied to every rule
  // The import that loads this builder's text, with the chain of imports
  // around it; null for the grammar that the compile started from.
  const LoadingImport* loading = nullptr;

  // Fills the builder from one grammar text (valid UTF-8). `source_path` is
  // the grammar's path ("<string>" for text without a file); `ns` is the
  // namespace of the import that loads it, null for the grammar that the
  // compile started from. On failure the builder may hold part of the
  // grammar; callers discard it.
  std::expected<void, std::string> load_grammar(std::string_view text, const std::string& source_path,
                                                std::shared_ptr<const ImportNamespace> ns);

  // Defines a new name, or with `override_existing` replaces an existing
  // one's whole definition at its old place in the order.
  std::expected<void, std::string> define(UnpackedDefinition def, bool override_existing);
  // Inserts or replaces without any check.
  void insert_definition(std::string name, Definition definition);
  // `%extend`: the statement's alternatives go before the existing ones.
  std::expected<void, std::string> extend(UnpackedDefinition def);
};

}  // namespace quenvik
