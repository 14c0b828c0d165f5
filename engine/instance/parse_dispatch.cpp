// The entry of every whole-text parse of an instance: the request checks, the
// start symbol, the token source of the resolved lexer, the transformer hook,
// and the run itself, a plain LALR run or, with an on_error callback, an
// interactive parser driven to the end and resumed after each error the
// callback accepts (see tolm.h).
//
// The recovery loop stops when the callback says so, a drive succeeds, an
// error of a kind it cannot recover from comes, or the input ends early twice
// in a row (a callback that accepts the end of input without feeding
// anything would otherwise be asked for ever). Each resumed drive starts
// after the rejected input: the token of an unexpected-token error was taken
// from the lexer already, and after unexpected characters either the
// callback moved the lexer or one character is skipped.
#include <utility>

#include "engine/earley/driver.h"
#include "engine/instance/owned_interactive.h"
#include "engine/instance/tolm.h"

namespace quenvik {

namespace {

bool recoverable(const ParseError& e) {
  const ParseErrorKind k = e.kind();
  return k == ParseErrorKind::UnexpectedToken || k == ParseErrorKind::UnexpectedCharacters ||
         k == ParseErrorKind::UnexpectedEof;
}

bool is_unexpected_end(const ParseError& e) {
  const auto* u = e.get_if<ParseError::UnexpectedToken>();
  return u != nullptr && u->token_type == "$END";
}

std::expected<TreeArena, ParseError> recover(OwnedInteractiveParser& parser, EmbeddedTransformer* transformer,
                                             OnErrorHook& on_error) {
  auto result = parser.drive_to_end(transformer);
  while (!result) {
    ParseError error = std::move(result.error());
    if (!recoverable(error)) return std::unexpected(std::move(error));
    const std::uint64_t before = parser.char_pos();
    RecoveryParser view = parser.recovery_parser();
    if (!on_error.call(error, view)) return std::unexpected(std::move(error));
    if (error.kind() == ParseErrorKind::UnexpectedCharacters && parser.char_pos() == before) parser.skip_one_char();
    result = parser.drive_to_end(transformer);
    if (!result && is_unexpected_end(error) && is_unexpected_end(result.error())) return result;
  }
  return result;
}

std::expected<InstanceParse, ParseError> shared_result(std::expected<TreeArena, ParseError> run,
                                                       const std::shared_ptr<const ParseTable>& tables) {
  if (!run) return std::unexpected(std::move(run.error()));
  return InstanceParse{std::make_shared<TreeArena>(std::move(*run)), tables};
}

}  // namespace

std::expected<InstanceParse, ParseError> TolmInstance::parse(std::string_view text,
                                                             std::optional<std::string_view> start,
                                                             OnErrorHook* on_error) const {
  if (on_error != nullptr && parser == ParserKind::Earley)
    return std::unexpected(ParseError::unsupported(std::string(kOnErrorLalrOnlyMessage)));
  if (lexer == ResolvedLexer::Custom)
    return std::unexpected(ParseError::unsupported(std::string(kUseParseCustomMessage)));
  auto name = resolve_start(start);
  if (!name) return std::unexpected(std::move(name.error()));
  if (parser == ParserKind::Lalr) return shared_result(parse_lalr(lalr_token_source(), text, *name, on_error), tables);
  return shared_result(parse_earley(earley_scan_source(), text, *name), tables);
}

EarleyScanSource TolmInstance::earley_scan_source() const {
  switch (lexer) {
    case ResolvedLexer::Basic:
      return {EarleyScanSource::Basic{basic_lexer}};
    case ResolvedLexer::Dynamic:
    case ResolvedLexer::DynamicComplete:
      if (!dynamic_matchers) throw InternalError("dynamic matchers");
      return {EarleyScanSource::Dynamic{dynamic_matchers, ignore, lexer == ResolvedLexer::DynamicComplete}};
    case ResolvedLexer::Contextual:
      throw InternalError("internal error: entered unreachable code: Earley never resolves to a contextual lexer");
    case ResolvedLexer::Custom:
      break;
  }
  throw InternalError(
      "internal error: entered unreachable code: custom instances are rejected before the Earley dispatch");
}

std::expected<InstanceParse, ParseError> TolmInstance::parse_custom(std::shared_ptr<GuardedCustomSource> source,
                                                                    std::optional<std::string_view> start,
                                                                    OnErrorHook* on_error) const {
  if (lexer != ResolvedLexer::Custom) return std::unexpected(ParseError::unsupported(std::string(kNotCustomMessage)));
  if (on_error != nullptr && parser == ParserKind::Earley)
    return std::unexpected(ParseError::unsupported(std::string(kOnErrorLalrOnlyMessage)));
  auto name = resolve_start(start);
  if (!name) return std::unexpected(std::move(name.error()));
  if (!source) throw InternalError("custom parse without a token source");
  if (parser == ParserKind::Earley)
    return shared_result(parse_earley(EarleyScanSource{EarleyScanSource::Custom{std::move(source)}}, {}, *name),
                         tables);
  return shared_result(parse_lalr(TokenSource{TokenSource::Custom{std::move(source)}}, {}, *name, on_error), tables);
}

std::expected<TreeArena, ParseError> TolmInstance::parse_lalr(TokenSource source, std::string_view text,
                                                              const std::string& start, OnErrorHook* on_error) const {
  auto guard = acquire_transformer_hook(*this);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // A custom source's tokens are matched back to the objects it yielded by
  // walking the token arena, so that arena keeps every token.
  const bool custom = std::holds_alternative<TokenSource::Custom>(source.value);
  LalrRunConfig config = run_config(std::move(source), text, start);
  config.store_filtered_tokens = custom;
  if (on_error == nullptr) return run_lalr_parse(config, guard->transformer());
  auto parser = OwnedInteractiveParser::open(config);
  if (!parser) return std::unexpected(std::move(parser.error()));
  // The result is read only through its tree, as the plain run's is: the
  // tokens of terminals that every rule leaves out are held, not stored (a
  // JSON text's token arena is then half as big, and the recovering parse of
  // a clean 4 MB JSON text took 0.15 s instead of 0.21 s).
  if (!config.store_filtered_tokens && guard->transformer() == nullptr)
    parser->parser_state().leave_filtered_tokens_unstored();
  return recover(*parser, guard->transformer(), *on_error);
}

std::expected<TreeArena, ParseError> TolmInstance::parse_earley(EarleyScanSource source, std::string_view text,
                                                                const std::string& start) const {
  auto guard = acquire_transformer_hook(*this);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return quenvik::parse_earley(earley_run_config(std::move(source), text, start), guard->transformer());
}

EarleyRunConfig TolmInstance::earley_run_config(EarleyScanSource source, std::string_view text,
                                                std::string start) const {
  return {std::move(source),
          tables,
          text,
          std::move(start),
          postlex,
          propagate_positions,
          ambiguity == Ambiguity::Explicit,
          earley_scratch.get()};
}

}  // namespace quenvik
