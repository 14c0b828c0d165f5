// The kind names, the compile options of an instance and lexer resolution
// (see instance_options.h).
#include "engine/instance/instance_options.h"

#include <string>

namespace quenvik {

namespace {

// One row per name; the first row of a kind gives its name.
struct ParserName {
  std::string_view name;
  ParserKind kind;
};
constexpr ParserName kParserNames[] = {{"lalr", ParserKind::Lalr}, {"earley", ParserKind::Earley}};

// Serves both directions: requested_lexer_named goes from an option's name to a request, and
// lexer_row goes from a resolved kind back to its row. A new lexer kind needs a row with
// `resolved` set, or lexer_row throws for it.
struct LexerName {
  std::string_view name;
  RequestedLexer requested;
  std::optional<ResolvedLexer> resolved;  // none: a request only
  std::string_view display;               // the resolved kind in messages
};
// "standard" is a second spelling of "basic": both request Basic, but only the "basic" row carries
// the resolved kind. ResolvedLexer::Basic therefore reads back as "basic", even when the option
// given was "standard".
constexpr LexerName kLexerNames[] = {
    {"auto", RequestedLexer::Auto, std::nullopt, ""},
    {"basic", RequestedLexer::Basic, ResolvedLexer::Basic, "Basic"},
    {"standard", RequestedLexer::Basic, std::nullopt, ""},
    {"contextual", RequestedLexer::Contextual, ResolvedLexer::Contextual, "Contextual"},
    {"dynamic", RequestedLexer::Dynamic, ResolvedLexer::Dynamic, "Dynamic"},
    {"dynamic_complete", RequestedLexer::DynamicComplete, ResolvedLexer::DynamicComplete, "DynamicComplete"},
    {"custom", RequestedLexer::Custom, ResolvedLexer::Custom, "Custom"},
};

struct PriorityName {
  std::string_view name;
  PriorityMode mode;
};
// PriorityMode::None has no row, so priority_mode_named cannot return it; priority_mode_name
// handles it apart.
constexpr PriorityName kPriorityNames[] = {
    {"auto", PriorityMode::Auto}, {"normal", PriorityMode::Normal}, {"invert", PriorityMode::Invert}};

const LexerName& lexer_row(ResolvedLexer lexer) {
  for (const LexerName& row : kLexerNames) {
    // An empty optional never equals a value, so the request-only rows "auto" and "standard" are
    // passed over.
    if (row.resolved == lexer) return row;
  }
  throw InternalError("resolved lexer outside its enumeration");
}

// These lists are only message text. The switch in resolve_lexer decides what is accepted, so a
// change there has to be repeated here by hand.
constexpr std::string_view kLalrLexers = "('basic', 'contextual')";
constexpr std::string_view kEarleyLexers = "('basic', 'dynamic', 'dynamic_complete')";

// For "earley" and "contextual" the text reads: Parser 'earley' does not support lexer
// 'contextual', expected one of ('basic', 'dynamic', 'dynamic_complete').
BuildError unsupported_lexer(std::string_view parser, std::string_view lexer, std::string_view expected) {
  return BuildError::configuration("Parser '" + std::string(parser) + "' does not support lexer '" +
                                   std::string(lexer) + "', expected one of " + std::string(expected));
}

}  // namespace

std::string_view resolved_lexer_name(ResolvedLexer lexer) { return lexer_row(lexer).display; }

std::optional<ParserKind> parser_kind_named(std::string_view name) {
  for (const ParserName& row : kParserNames) {
    if (row.name == name) return row.kind;
  }
  return std::nullopt;
}

// The match is exact and case-sensitive; an unknown name gives none and leaves the error to the
// caller.
std::optional<RequestedLexer> requested_lexer_named(std::string_view name) {
  for (const LexerName& row : kLexerNames) {
    if (row.name == name) return row.requested;
  }
  return std::nullopt;
}

std::optional<PriorityMode> priority_mode_named(std::string_view name) {
  for (const PriorityName& row : kPriorityNames) {
    if (row.name == name) return row.mode;
  }
  return std::nullopt;
}

std::string_view parser_kind_name(ParserKind parser) {
  for (const ParserName& row : kParserNames) {
    if (row.kind == parser) return row.name;
  }
  throw InternalError("parser kind outside its enumeration");
}

std::string_view lexer_option_name(ResolvedLexer lexer) { return lexer_row(lexer).name; }

std::string_view priority_mode_name(PriorityMode priority) {
  for (const PriorityName& row : kPriorityNames) {
    if (row.mode == priority) return row.name;
  }
  // Without this case None would reach the throw below, as the loop finds no row for it.
  if (priority == PriorityMode::None) return "";
  throw InternalError("priority mode outside its enumeration");
}

// The result borrows from `options`: it holds raw pointers to the import loaders and to
// `edit_terminals`. `options` must outlive every use of the result and keep those members
// unchanged.
CompileOptions instance_compile_options(const InstanceOptions& options, std::vector<std::string> terminals_to_keep) {
  CompileOptions compile;
  compile.start = options.start;
  compile.terminals_to_keep = std::move(terminals_to_keep);
  for (const auto& loader : options.import_paths) compile.import_loaders.push_back(loader.get());
  compile.source_path = options.source_path;
  // The pointer is set only when a callback is present.
  if (options.edit_terminals) compile.edit_terminals = &options.edit_terminals;
  compile.keep_all_tokens = options.keep_all_tokens;
  compile.maybe_placeholders = options.effective_maybe_placeholders();
  compile.lalr = options.parser == ParserKind::Lalr;
  compile.collect_used_files = options.collect_used_files;
  compile.priority = options.priority;
  return compile;
}

// The order of the checks decides which error is reported when several apply. For example, lalr
// with a dynamic lexer and a postlex gets the postlex error, not the one about the parser.
std::expected<ResolvedLexer, BuildError> resolve_lexer(const InstanceOptions& options) {
  if (options.use_bytes)
    return std::unexpected(BuildError::configuration("use_bytes is not supported in this release"));
  const bool lalr = options.parser == ParserKind::Lalr;
  if (lalr && options.ambiguity == Ambiguity::Explicit)
    return std::unexpected(BuildError::configuration(
        "'lalr' doesn't support disambiguation. Use one of these parsers instead: ('earley',)"));
  const bool has_postlex = options.postlex != nullptr;
  // Earley's auto picks Dynamic unless there is a postlex, which the next check refuses for
  // dynamic lexers; Basic is taken then. Returning here also leaves lalr as the only parser that
  // brings Auto to the switch.
  if (!lalr && options.lexer == RequestedLexer::Auto)
    return has_postlex ? ResolvedLexer::Basic : ResolvedLexer::Dynamic;
  if (has_postlex && (options.lexer == RequestedLexer::Dynamic || options.lexer == RequestedLexer::DynamicComplete))
    return std::unexpected(
        BuildError::configuration("Can't use postlex with a dynamic lexer. Use basic or contextual instead"));
  switch (options.lexer) {
    case RequestedLexer::Basic:
      return ResolvedLexer::Basic;
    case RequestedLexer::Auto:  // only lalr gets here with auto
    case RequestedLexer::Contextual:
      if (lalr) return ResolvedLexer::Contextual;
      return std::unexpected(unsupported_lexer("earley", "contextual", kEarleyLexers));
    case RequestedLexer::Dynamic:
      if (!lalr) return ResolvedLexer::Dynamic;
      return std::unexpected(unsupported_lexer("lalr", "dynamic", kLalrLexers));
    case RequestedLexer::DynamicComplete:
      if (!lalr) return ResolvedLexer::DynamicComplete;
      return std::unexpected(unsupported_lexer("lalr", "dynamic_complete", kLalrLexers));
    // Custom is accepted with either parser.
    case RequestedLexer::Custom:
      return ResolvedLexer::Custom;
  }
  // The switch has no default and each case returns, so only a value outside the enumerators gets
  // here.
  throw InternalError("requested lexer outside its enumeration");
}

}  // namespace quenvik
