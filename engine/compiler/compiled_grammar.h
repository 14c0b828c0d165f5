// What a grammar compile takes and gives: the compile options, the import
// loader interface through which `%import` finds grammar files, the record of
// the files that were served, and the compiled grammar that the Earley parser
// and the grammar instance build on. compile_grammar (compile.cpp) is the one
// entry point from grammar text to a CompiledGrammar.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/lalr/parse_table.h"
#include "engine/lex/lexer.h"

namespace quenvik {

// Finds the text of an imported grammar. `load` answers nothing when this
// loader does not serve the file; it never reports an error.
class ImportLoader {
 public:
  virtual ~ImportLoader() = default;
  // Gives (joined path, text).
  virtual std::optional<std::pair<std::string, std::string>> load(const std::optional<std::string>& base,
                                                                  const std::string& import_path) const = 0;
};

// A grammar file served to an import.
struct UsedFile {
  std::string path;  // the joined path that the serving loader gave
  std::string text;
  bool from_stdlib = false;  // served by the built-in grammars
};

enum class PriorityMode : std::uint8_t { Auto = 0, Normal = 1, Invert = 2, None = 3 };

struct CompileOptions {
  std::vector<std::string> start;
  std::vector<std::string> terminals_to_keep;
  std::vector<const ImportLoader*> import_loaders;  // borrowed, tried in order
  std::optional<std::string> source_path;           // absent: "<string>"
  // Called once per kept terminal; borrowed.
  const std::function<void(TerminalDef&)>* edit_terminals = nullptr;
  bool keep_all_tokens = false;
  bool maybe_placeholders = true;
  bool lalr = true;
  bool collect_used_files = false;
  PriorityMode priority = PriorityMode::Auto;
};

struct CompiledGrammar {
  LexerConf lexer_conf;
  // Without `lalr`: a table without states that still carries the rule
  // records and the three name lists.
  ParseTable parse_table;
  std::vector<std::string> start;
  std::vector<UsedFile> used_files;
};

// Compiles grammar text; a failure is one message.
std::expected<CompiledGrammar, std::string> compile_grammar(const std::string& text, CompileOptions options);

}  // namespace quenvik
