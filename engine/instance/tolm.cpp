// Assembling an instance from a compiled or loaded grammar, and the start and
// token-source choices every parse makes (see tolm.h). The order of the
// build is the order of its errors: merged options, callbacks with a dynamic
// lexer, the kind-specific lexers, then the basic lexer, which every kind
// has (so a terminal the basic lexer refuses fails every kind); the
// contextual lexer's root lexer is that basic lexer already.
#include "engine/instance/tolm.h"

#include <utility>

#include "engine/base/quoted.h"
#include "engine/pattern/terminal_regexp.h"

namespace quenvik {

namespace {

void merge_options_into(LexerConf& conf, InstanceOptions& options) {
  conf.rewrite_escaped_strings = options.rewrite_escaped_strings;
  // The callbacks are moved out and an empty set is left behind, so from here on conf alone holds
  // them.
  conf.callbacks = std::exchange(options.lexer_callbacks, {});
  // Flags and the engine choice replace the configuration's values only when the caller gave them;
  // otherwise those of the compiled or loaded grammar stay.
  if (options.g_regex_flags) conf.g_regex_flags = *options.g_regex_flags;
  // Either side can turn this on, and neither can turn off what the other set.
  conf.translate_python_regex = conf.translate_python_regex || options.translate_python_regex;
  if (options.fast_engine_override) conf.fast_engine = *options.fast_engine_override;
}

}  // namespace

std::expected<TolmInstance, BuildError> TolmInstance::assemble_lexers(std::shared_ptr<const ParseTable> tables,
                                                                      LexerConf conf, std::vector<std::string> start,
                                                                      ResolvedLexer lexer,
                                                                      std::vector<std::string> always_accept,
                                                                      InstanceOptions options) {
  // A missing table is a caller's mistake, not a fault in the grammar, so it throws instead of
  // returning a BuildError. The contextual build below dereferences it.
  if (!tables) throw InternalError("instance assembled without a parse table");
  merge_options_into(conf, options);
  const bool dynamic = lexer == ResolvedLexer::Dynamic || lexer == ResolvedLexer::DynamicComplete;
  // Must follow the merge, which is what puts the caller's callbacks into conf.
  if (dynamic && !conf.callbacks.empty())
    return std::unexpected(BuildError::grammar("Earley's dynamic lexer doesn't support lexer_callbacks."));
  // Runs before the terminals are copied and before any lexer is built, so the instance's list and
  // all its lexers see the same rewritten patterns.
  if (conf.rewrite_escaped_strings) rewrite_escaped_string_terminals(conf.terminals, conf.g_regex_flags);

  TolmInstance out;
  // Copied, not moved: the lexer builds below still read these from conf.
  out.terminals = conf.terminals;
  out.ignore = conf.ignore;
  switch (lexer) {
    case ResolvedLexer::Basic:
      break;
    case ResolvedLexer::Contextual: {
      auto built = build_contextual_lexer(*tables, conf, always_accept, cover_enabled_from_env());
      if (!built) return std::unexpected(BuildError::lexer(std::move(built.error())));
      out.contextual_lexer = std::move(*built);
      break;
    }
    case ResolvedLexer::Dynamic:
    case ResolvedLexer::DynamicComplete: {
      auto built = build_dynamic_matchers(conf);
      if (!built) return std::unexpected(BuildError::grammar(std::move(built.error())));
      out.dynamic_matchers = std::make_shared<const DynamicMatchers>(std::move(*built));
      break;
    }
    case ResolvedLexer::Custom:
      // A copy, because the basic lexer build below consumes conf. It already carries the merged
      // flags and callbacks.
      out.custom_lexer_conf = conf;
      break;
  }
  // Taken from conf rather than options, since the merged values are the effective ones, and read
  // before conf is moved away.
  out.g_regex_flags = conf.g_regex_flags;
  out.translate_python_regex = conf.translate_python_regex;
  // A contextual instance whose conf is prechecked takes the other branch and builds its basic
  // lexer separately.
  if (out.contextual_lexer && !conf.prechecked) {
    // The contextual lexer's root is the basic lexer of this configuration,
    // built with every check: the same lexer, so it is not built twice.
    out.basic_lexer = out.contextual_lexer->root_lexer.lexer;
  } else {
    // conf is moved from here, so nothing after this may read it.
    auto basic = build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Full{false}});
    if (!basic) return std::unexpected(BuildError::lexer(std::move(basic.error())));
    out.basic_lexer = std::move(*basic);
  }

  // Without a transformer the pointer stays null, which is how the rest of the instance tells that
  // there is no hook.
  if (options.transformer) out.transformer_hook = std::make_unique<TransformerHook>(std::move(options.transformer));
  out.postlex = std::move(options.postlex);
  out.starts = std::move(start);
  // Moved only now because the contextual build needed the table through this pointer.
  out.tables = std::move(tables);
  out.priority = options.priority;
  out.keep_all_tokens = options.keep_all_tokens;
  // The option may be unset, so its effective value is stored and parses see a plain bool.
  out.maybe_placeholders = options.effective_maybe_placeholders();
  out.ordered_sets = options.ordered_sets;
  out.use_bytes = options.use_bytes;
  out.parser = options.parser;
  // Other parsers leave the pool null.
  if (out.parser == ParserKind::Earley) out.earley_scratch = new_earley_scratch_pool();
  out.ambiguity = options.ambiguity;
  out.propagate_positions = options.propagate_positions;
  out.lexer = lexer;
  return out;
}

ParseError unknown_start_error(std::string_view start, std::span<const std::string> declared) {
  return ParseError::configuration("unknown start symbol " + debug_quoted(start) + ": grammar declares " +
                                   debug_quoted_list(declared));
}

// With starts "a" and "b", asking for "b" returns "b", while asking for "c" or for nothing is an
// error. With "a" alone, asking for nothing returns "a".
std::expected<std::string, ParseError> TolmInstance::resolve_start(std::optional<std::string_view> start) const {
  if (start) {
    for (const std::string& declared : starts)
      if (declared == *start) return declared;
    return std::unexpected(unknown_start_error(*start, starts));
  }
  // An empty list of starts also falls through to the error, as there is nothing to default to.
  if (starts.size() == 1) return starts.front();
  return std::unexpected(
      ParseError::configuration("a start symbol is required: grammar declares " + debug_quoted_list(starts)));
}

// The start is taken as given; checking it against the declared ones is the work of resolve_start.
// The table and post-lexer come from the instance, so runs share them.
LalrRunConfig TolmInstance::run_config(TokenSource source, std::string_view text, std::string start) const {
  LalrRunConfig config;
  config.source = std::move(source);
  config.tables = tables;
  config.text = text;
  config.start = std::move(start);
  config.postlex = postlex;
  config.propagate_positions = propagate_positions;
  return config;
}

TokenSource TolmInstance::lalr_token_source() const {
  switch (lexer) {
    case ResolvedLexer::Basic:
      return TokenSource{TokenSource::Basic{basic_lexer}};
    case ResolvedLexer::Contextual:
      // Assembly sets this pointer whenever the lexer resolves to Contextual, so null means a
      // broken invariant and throws rather than reporting a parse error.
      if (!contextual_lexer) throw InternalError("contextual lexer built for a contextual resolution");
      return TokenSource{TokenSource::Contextual{contextual_lexer}};
    // Reached by Dynamic, DynamicComplete and Custom. A custom instance gets its tokens from the
    // caller's source, so it must not ask for one here.
    default:
      throw InternalError("internal error: entered unreachable code: LALR never resolves to " +
                          std::string(resolved_lexer_name(lexer)));
  }
}

}  // namespace quenvik
