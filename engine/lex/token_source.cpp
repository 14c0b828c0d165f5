// next_token_for_state for the basic lexer and the custom token source, and
// the opening of a token source's run (see token_source.h).
#include "engine/lex/token_source.h"

#include <algorithm>

#include "engine/lex/contextual.h"
#include "engine/lex/lexer.h"

namespace quenvik {

namespace {

// Gets the next token for a parser state from a custom source, a basic lexer or a contextual
// lexer, and turns each outcome into a StateLexResult. The parser state reaches the custom source
// and the contextual lexer, while the basic lexer ignores it. Both lexers need a scratch record,
// which TokenSourceRun obtains by opening a lexer run; a custom source needs none.
StateLexResult from_custom(GuardedCustomSource& source, std::uint32_t state, const ParseTableView& table) {
  std::optional<CustomNext> next = source.pull(state, std::nullopt);
  // An empty result is a failure, not the end of input, which arrives as CustomEnd.
  if (!next) {
    return {StateLexResult::SourceFailed{SourceError::foreign(std::string(kPoisonedCustomSourceMessage), nullptr)}};
  }
  if (std::holds_alternative<CustomEnd>(*next)) return {StateLexResult::Lexed{LexedToken::end_of_input()}};
  if (auto* error = std::get_if<SourceError>(&*next)) return {StateLexResult::SourceFailed{std::move(*error)}};
  CustomTokenRecord& record = std::get<CustomTokenRecord>(*next);
  const auto& names = table.names;
  // The position of the name in the table becomes the terminal id, so the names must be in id
  // order. The search is linear and exact, and a duplicate name would resolve to its lowest id.
  const auto hit = std::find(names.begin(), names.end(), record.type_name);
  // An unknown type hands the whole record back to the caller, so the error can still describe the
  // token.
  if (hit == names.end()) return {StateLexResult::UnknownCustomType{std::move(record)}};
  const auto id = static_cast<std::uint32_t>(hit - names.begin());
  return {StateLexResult::Lexed{custom_record_to_token(std::move(record), id)}};
}

}  // namespace

StateLexResult next_token_for_state(const TokenSource& source, std::uint32_t state, std::string_view text,
                                    LexerScratch* scratch, const ParseTableView& table) {
  if (const auto* custom = std::get_if<TokenSource::Custom>(&source.value)) {
    if (!custom->source) throw InternalError("custom token source is missing");
    return from_custom(*custom->source, state, table);
  }
  if (const auto* basic = std::get_if<TokenSource::Basic>(&source.value)) {
    if (!basic->lexer) throw InternalError("basic lexer is missing");
    // The scratch pointer may be null only for a custom source, which has already returned above.
    if (scratch == nullptr) throw InternalError("basic lexer run without scratch");
    LexResult r = next_token(*basic->lexer, text, *scratch);
    if (!r) return {StateLexResult::LexFailed{std::move(r.error())}};
    return {StateLexResult::Lexed{std::move(*r)}};
  }
  const auto& contextual = std::get<TokenSource::Contextual>(source.value);
  if (!contextual.lexer) throw InternalError("contextual lexer is missing");
  if (scratch == nullptr) throw InternalError("contextual lexer run without scratch");
  return next_contextual_token(*contextual.lexer, state, text, *scratch);
}

TokenSourceRun::TokenSourceRun(const TokenSource& source, std::string_view text) : source_(source), text_(text) {
  if (const auto* basic = std::get_if<TokenSource::Basic>(&source.value)) {
    if (!basic->lexer) throw InternalError("LALR run without its basic lexer");
    // This raw pointer does not own the lexer, which must stay alive as long as the pointer is
    // used.
    basic_ = basic->lexer.get();
    lexer_run_.emplace(begin_lexer_run(basic->lexer->cache_pool(), text));
  } else if (const auto* contextual = std::get_if<TokenSource::Contextual>(&source.value)) {
    if (!contextual->lexer) throw InternalError("LALR run without its contextual lexer");
    contextual_ = contextual->lexer.get();
    lexer_run_.emplace(begin_lexer_run(contextual->lexer->cache_pool(), text));
  }
  // The scratch belongs to the lexer run, so its address can be taken only after the run has been
  // emplaced. A custom source opens no run and skips this.
  if (lexer_run_) scratch_ = &lexer_run_->scratch();
}

}  // namespace quenvik
