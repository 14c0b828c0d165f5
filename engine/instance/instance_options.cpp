// Lexer resolution (see instance_options.h).
#include "engine/instance/instance_options.h"

#include <string>

namespace quenvik {

namespace {

constexpr std::string_view kLalrLexers = "('basic', 'contextual')";
constexpr std::string_view kEarleyLexers = "('basic', 'dynamic', 'dynamic_complete')";

BuildError unsupported_lexer(std::string_view parser, std::string_view lexer, std::string_view expected) {
  return BuildError::configuration("Parser '" + std::string(parser) + "' does not support lexer '" +
                                   std::string(lexer) + "', expected one of " + std::string(expected));
}

}  // namespace

std::string_view resolved_lexer_name(ResolvedLexer lexer) {
  switch (lexer) {
    case ResolvedLexer::Basic:
      return "Basic";
    case ResolvedLexer::Contextual:
      return "Contextual";
    case ResolvedLexer::Dynamic:
      return "Dynamic";
    case ResolvedLexer::DynamicComplete:
      return "DynamicComplete";
    case ResolvedLexer::Custom:
      return "Custom";
  }
  throw InternalError("resolved lexer outside its enumeration");
}

std::optional<RequestedLexer> requested_lexer_named(std::string_view name) {
  if (name == "auto") return RequestedLexer::Auto;
  if (name == "basic" || name == "standard") return RequestedLexer::Basic;
  if (name == "contextual") return RequestedLexer::Contextual;
  if (name == "dynamic") return RequestedLexer::Dynamic;
  if (name == "dynamic_complete") return RequestedLexer::DynamicComplete;
  if (name == "custom") return RequestedLexer::Custom;
  return std::nullopt;
}

std::optional<PriorityMode> priority_mode_named(std::string_view name) {
  if (name == "auto") return PriorityMode::Auto;
  if (name == "normal") return PriorityMode::Normal;
  if (name == "invert") return PriorityMode::Invert;
  return std::nullopt;
}

std::expected<ResolvedLexer, BuildError> resolve_lexer(const InstanceOptions& options) {
  if (options.use_bytes)
    return std::unexpected(BuildError::configuration("use_bytes is not supported in this release"));
  const bool lalr = options.parser == ParserKind::Lalr;
  if (lalr && options.ambiguity == Ambiguity::Explicit)
    return std::unexpected(BuildError::configuration(
        "'lalr' doesn't support disambiguation. Use one of these parsers instead: ('earley',)"));
  const bool has_postlex = options.postlex != nullptr;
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
    case RequestedLexer::Custom:
      return ResolvedLexer::Custom;
  }
  throw InternalError("requested lexer outside its enumeration");
}

}  // namespace quenvik
