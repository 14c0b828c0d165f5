// The construction options of one grammar instance, as the Python binding
// fills them from the keyword options of `Tolm` (or of its JSON loaders), the
// names of the parser, lexer and priority kinds as options and saved grammars
// spell them, the compile options an instance's grammar is compiled with, and
// the check that turns the requested lexer into the one the instance really
// uses. Everything after resolve_lexer reads only the resolved kind.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compiler/compiled_grammar.h"
#include "engine/instance/build_error.h"
#include "engine/lalr/reduce.h"
#include "engine/lex/lexer_callback.h"
#include "engine/lex/postlex.h"
#include "engine/lex/scanner.h"

namespace quenvik {

enum class ParserKind : std::uint8_t { Lalr = 0, Earley = 1 };
// "auto" reads as Resolve.
enum class Ambiguity : std::uint8_t { Resolve = 0, Explicit = 1 };
enum class RequestedLexer : std::uint8_t {
  Auto = 0,
  Basic = 1,
  Contextual = 2,
  Dynamic = 3,
  DynamicComplete = 4,
  Custom = 5,
};
enum class ResolvedLexer : std::uint8_t { Basic = 0, Contextual = 1, Dynamic = 2, DynamicComplete = 3, Custom = 4 };

// "Basic", "Contextual", "Dynamic", "DynamicComplete" or "Custom": the
// resolved kind as messages name it.
std::string_view resolved_lexer_name(ResolvedLexer lexer);

// The kinds by their Python names, as options, saved grammars and the Tolm
// attributes spell them: "lalr", "earley"; "auto", "basic" (also
// "standard"), "contextual", "dynamic", "dynamic_complete", "custom"; "auto",
// "normal", "invert". None for any other name.
std::optional<ParserKind> parser_kind_named(std::string_view name);
std::optional<RequestedLexer> requested_lexer_named(std::string_view name);
std::optional<PriorityMode> priority_mode_named(std::string_view name);
// The Python name of a kind ("basic", not "standard"); PriorityMode::None
// has none and gives "".
std::string_view parser_kind_name(ParserKind parser);
std::string_view lexer_option_name(ResolvedLexer lexer);
std::string_view priority_mode_name(PriorityMode priority);

// A default-constructed record holds the defaults. Move-only: it owns the
// loaders, the post-lexer share, the transformer and the terminal hook, and
// the instance builds consume it.
struct InstanceOptions {
  std::vector<std::string> start{"start"};
  std::vector<std::unique_ptr<ImportLoader>> import_paths;  // tried in order
  std::optional<std::string> source_path;
  // When set, replaces the flags the compiled grammar carries, for every lexer.
  std::optional<std::uint32_t> g_regex_flags;
  // Moved into the lexer configuration by the build. An ordered map, like the
  // configuration's own, so no hash keys are involved.
  std::map<std::string, std::shared_ptr<LexerCallback>> lexer_callbacks;
  std::shared_ptr<const PostLex> postlex;
  std::unique_ptr<EmbeddedTransformer> transformer;
  // Lent to the compiler, which calls it on each compiled terminal; no Python
  // option sets it.
  std::function<void(TerminalDef&)> edit_terminals;
  ParserKind parser = ParserKind::Lalr;
  Ambiguity ambiguity = Ambiguity::Resolve;
  bool propagate_positions = false;
  bool keep_all_tokens = false;
  bool translate_python_regex = false;
  bool rewrite_escaped_strings = true;  // no Python option sets it
  bool ordered_sets = true;             // only stored and saved
  bool use_bytes = false;               // refused when set
  bool collect_used_files = false;
  std::optional<bool> maybe_placeholders;  // not given: treated as true
  PriorityMode priority = PriorityMode::Auto;
  // Replaces the grammar's own automaton choice (from QV_ENGINE) for the
  // basic and contextual lexers; no Python option sets it.
  std::optional<FastEngine> fast_engine_override;
  RequestedLexer lexer = RequestedLexer::Auto;

  bool effective_maybe_placeholders() const { return maybe_placeholders.value_or(true); }
};

// The options of the compile of an instance's grammar: its starts, loaders
// (borrowed from `options`), source path, terminal edit (borrowed),
// keep_all_tokens, placeholders and priority; LALR states for the LALR
// parser; used files when collected. `terminals_to_keep`: the post-lexer's
// always-accepted names.
CompileOptions instance_compile_options(const InstanceOptions& options, std::vector<std::string> terminals_to_keep);

// The lexer kind the instance will use, or the configuration refusal of the
// combination of options. Pure; the first refusal in this order wins: bytes
// input, lalr with explicit ambiguity, a post-lexer with a dynamic lexer, a
// lexer the parser does not support.
std::expected<ResolvedLexer, BuildError> resolve_lexer(const InstanceOptions& options);

}  // namespace quenvik
