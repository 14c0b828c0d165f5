// The grammar instance: one compiled grammar ready to parse. It holds the
// shared parse table, the lexers its resolved lexer kind needs (the basic
// lexer always), the effective options and the transformer hook, and it is
// the entry of every whole-text parse. The Python `Tolm` object owns one
// behind a shared pointer; parses, interactive parsers and results share its
// tables.
//
// Building: from_grammar compiles grammar text (from_grammar.cpp), from_json
// loads a saved grammar (saved_instance.cpp); assemble_lexers finishes an instance from a
// compiled or loaded grammar (tolm.cpp). Saving: to_canonical_json
// (saved_instance.cpp). Parsing: parse and parse_custom (parse_dispatch.cpp).
//
// An instance is immutable after its build. The only state that changes
// later is shared-safe: the contextual lexer's per-state lexers and the basic
// lexer's scratch pool (built on first use in the lexing layer's once-cells),
// the Earley parses' scratch pool and the transformer hook's mutexes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/compiler/compiled_grammar.h"
#include "engine/earley/driver.h"
#include "engine/instance/build_error.h"
#include "engine/instance/instance_options.h"
#include "engine/instance/json_saver.h"
#include "engine/instance/on_error_hook.h"
#include "engine/instance/saved_document.h"
#include "engine/instance/transformer_hook.h"
#include "engine/lalr/run.h"
#include "engine/lex/contextual.h"
#include "engine/lex/dynamic_matchers.h"
#include "engine/lex/lexer.h"

namespace quenvik {

// A successful whole-text parse: the result and a new share of the tables
// its ids refer to.
struct InstanceParse {
  std::shared_ptr<TreeArena> result;
  std::shared_ptr<const ParseTable> tables;
};

inline constexpr std::string_view kOnErrorLalrOnlyMessage =
    "The on_error option is only implemented for the LALR(1) parser.";
inline constexpr std::string_view kUseParseCustomMessage =
    "this instance is configured for a custom token source; use parse_custom";
inline constexpr std::string_view kNotCustomMessage =
    "this instance is not configured for a custom token source (construct with lexer=custom)";

class TolmInstance {
 public:
  // Present exactly when the instance was built with a transformer.
  std::unique_ptr<TransformerHook> transformer_hook;
  std::vector<std::string> ignore;                          // the %ignore names
  std::vector<TerminalDef> terminals;                       // compiled order, after the escaped-string rewrite
  std::vector<std::string> starts;                          // the start symbols parses may use
  std::shared_ptr<const ContextualLexer> contextual_lexer;  // Contextual only
  std::shared_ptr<const DynamicMatchers> dynamic_matchers;  // Dynamic and DynamicComplete only
  std::optional<LexerConf> custom_lexer_conf;               // Custom only
  std::optional<std::vector<UsedFile>> used_files;          // when collect_used_files was set
  std::shared_ptr<const ParseTable> tables;
  std::shared_ptr<const BasicLexer> basic_lexer;  // always
  // The storage Earley parses keep for the next (Earley instances only).
  std::unique_ptr<EarleyScratchPool> earley_scratch;
  std::shared_ptr<const PostLex> postlex;
  std::uint32_t g_regex_flags = 0;  // effective
  PriorityMode priority = PriorityMode::Auto;
  bool keep_all_tokens = false;
  bool maybe_placeholders = true;
  bool ordered_sets = true;
  bool use_bytes = false;
  bool translate_python_regex = false;  // effective
  ParserKind parser = ParserKind::Lalr;
  Ambiguity ambiguity = Ambiguity::Resolve;
  bool propagate_positions = false;
  ResolvedLexer lexer = ResolvedLexer::Contextual;

  // Resolves the lexer, compiles the grammar text and assembles the lexers.
  // The options are consumed, whatever the outcome.
  static std::expected<TolmInstance, BuildError> from_grammar(const std::string& text, InstanceOptions options);

  // Loads a saved grammar (the text of to_canonical_json) with the saved
  // options merged into `options`, and builds only the lexers. The options
  // are consumed, whatever the outcome.
  static std::expected<TolmInstance, BuildError> from_json(std::string_view text, InstanceOptions options);
  // A grammar loaded from a saved document (load_saved_grammar), its table
  // behind a shared reference, with the maybe_placeholders it was loaded
  // with.
  struct LoadedSavedGrammar {
    std::shared_ptr<const ParseTable> tables;
    LexerConf lexer_conf;
    std::vector<std::string> start;
    bool maybe_placeholders = true;
  };
  // The same from a document that the caller has opened already
  // (open_saved_document: read, format version checked), so that a caller
  // with a pass of its own over the document reads it once; and, when the
  // caller loaded it too, with that grammar, which the instance takes
  // instead of loading it again when the merged options ask for the same
  // maybe_placeholders.
  static std::expected<TolmInstance, BuildError> from_json(const SavedDocument& document, InstanceOptions options,
                                                           std::optional<LoadedSavedGrammar> loaded = std::nullopt);

  // The settings a save records, from this instance.
  SaveOptions save_options() const;
  // The saved-grammar text of this instance, or the writer's refusal (an
  // Earley instance cannot be saved).
  std::expected<std::string, std::string> to_canonical_json() const;

  // Merges the options into `conf` and builds the lexers `lexer` needs, then
  // the basic lexer. `always_accept`: the post-lexer's names, accepted in
  // every contextual state. The instance has no used files.
  static std::expected<TolmInstance, BuildError> assemble_lexers(std::shared_ptr<const ParseTable> tables,
                                                                 LexerConf conf, std::vector<std::string> start,
                                                                 ResolvedLexer lexer,
                                                                 std::vector<std::string> always_accept,
                                                                 InstanceOptions options);

  // The declared start equal to `start`, or the only declared start when
  // none is given; else a configuration error listing the declared starts.
  std::expected<std::string, ParseError> resolve_start(std::optional<std::string_view> start) const;

  // A whole-text parse with the instance's own lexers. `text` must be UTF-8.
  std::expected<InstanceParse, ParseError> parse(std::string_view text, std::optional<std::string_view> start,
                                                 OnErrorHook* on_error) const;
  // A parse of the tokens of a caller's source (instances built with
  // lexer=custom only).
  std::expected<InstanceParse, ParseError> parse_custom(std::shared_ptr<GuardedCustomSource> source,
                                                        std::optional<std::string_view> start,
                                                        OnErrorHook* on_error) const;

  // The LALR run under the transformer hook, with on_error recovery when a
  // hook is given.
  std::expected<TreeArena, ParseError> parse_lalr(TokenSource source, std::string_view text, const std::string& start,
                                                  OnErrorHook* on_error) const;

  // The Earley run under the transformer hook.
  std::expected<TreeArena, ParseError> parse_earley(EarleyScanSource source, std::string_view text,
                                                    const std::string& start) const;
  // The run configuration of an Earley parse.
  EarleyRunConfig earley_run_config(EarleyScanSource source, std::string_view text, std::string start) const;
  // The scan source of the resolved lexer for an Earley parse over text
  // (Basic, Dynamic or DynamicComplete).
  EarleyScanSource earley_scan_source() const;

  // The run configuration of an LALR parse or interactive parser.
  LalrRunConfig run_config(TokenSource source, std::string_view text, std::string start) const;
  // The token source of the resolved lexer for an LALR parse over text
  // (Basic or Contextual).
  TokenSource lalr_token_source() const;
};

// The configuration error of a start symbol that is not among a grammar's
// `declared` starts (a parse's, or find_grammar_errors' over the grammar
// language).
ParseError unknown_start_error(std::string_view start, std::span<const std::string> declared);

inline std::expected<TransformerHookGuard, ParseError> acquire_transformer_hook(const TolmInstance& instance) {
  return acquire_transformer_hook(instance.transformer_hook.get());
}
inline bool holds_transformer_hook(const TolmInstance& instance) {
  return holds_transformer_hook(instance.transformer_hook.get());
}

}  // namespace quenvik
