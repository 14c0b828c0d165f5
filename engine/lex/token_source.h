// Where an LALR run takes its tokens: the grammar's basic lexer, its
// contextual lexer, or a custom token source written by the user. The grammar
// instance picks one per parse; the whole-text run, the interactive parser and
// the post-lexer upstream ask next_token_for_state for the next token of the
// current parser state, and a `TokenSourceRun` holds what one pass of a source
// over one text needs (the lexer run on the right scratch pool). The parser
// sees lexers only through this file: which kind of source it has is decided
// here alone.
//
// This file holds the dispatch over the three kinds; the contextual lexer's
// own lexing is in contextual_lex.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/lex/custom.h"
#include "engine/lex/lexed_token.h"
#include "engine/lex/lexer.h"
#include "engine/lex/lexer_scratch.h"
#include "engine/lex/parse_table_view.h"

namespace quenvik {

class ContextualLexer;

struct TokenSource {
  struct Basic {
    std::shared_ptr<const BasicLexer> lexer;
  };
  struct Contextual {
    std::shared_ptr<const ContextualLexer> lexer;
  };
  struct Custom {
    std::shared_ptr<GuardedCustomSource> source;
  };
  std::variant<Basic, Contextual, Custom> value;
};

// The outcome of asking a token source for the next token of a parser state.
struct StateLexResult {
  struct LexFailed {
    LexError error;
  };
  // A custom token whose type name is not a terminal of the table, as given.
  struct UnknownCustomType {
    CustomTokenRecord record;
  };
  struct SourceFailed {
    SourceError error;
  };
  // A token with a global terminal id, or the end-of-input marker.
  struct Lexed {
    LexedToken token;
  };
  std::variant<LexFailed, UnknownCustomType, SourceFailed, Lexed> value;
};

// `scratch` is the run's lexer scratch for the basic and contextual sources
// and unused (may be null) for a custom source; the table is read for custom
// type names.
StateLexResult next_token_for_state(const TokenSource& source, std::uint32_t state, std::string_view text,
                                    LexerScratch* scratch, const ParseTableView& table);

// next_contextual_token (contextual.h) with its outcome as a LexResult: a
// contextual lexer gives a token or a lexing error, nothing else. The parse
// loop's per-token call, which so builds no StateLexResult for a token.
LexResult next_contextual_lex(const ContextualLexer& lexer, std::uint32_t state, std::string_view text,
                              LexerScratch& scratch);

// One pass of a token source over one text. For the basic lexer it holds a
// LexerRun on the lexer's scratch pool, for the contextual lexer one on the
// contextual lexer's own pool (which also serves its position counting); a
// custom source needs none. The run keeps its own share of the source; the
// text must outlive it.
class TokenSourceRun {
 public:
  // A basic or contextual source without its lexer is a broken invariant.
  TokenSourceRun(const TokenSource& source, std::string_view text);

  // The text the run lexes (empty for a custom source).
  std::string_view text() const noexcept { return text_; }
  // The run's scratch, null for a custom source.
  LexerScratch* scratch() const noexcept { return scratch_; }
  // The run's position, null for a custom source.
  const LineCounter* counter() const noexcept { return scratch_ != nullptr ? &scratch_->counter : nullptr; }

  StateLexResult next_token_for_state(std::uint32_t state, const ParseTableView& table) const {
    return quenvik::next_token_for_state(source_, state, text_, scratch_, table);
  }

  // The next token for `state`, handed on unwrapped: `on_token(LexedToken&&)`
  // gets a token or the end-of-input marker, `on_failure(StateLexResult&&)`
  // any other outcome; the result is theirs. The basic and the contextual
  // lexer are read directly: this is the parse loop's per-token call.
  template <class OnToken, class OnFailure>
  [[gnu::always_inline]] inline auto pull(std::uint32_t state, const ParseTableView& table, OnToken&& on_token,
                                          OnFailure&& on_failure) const {
    if (basic_ != nullptr || contextual_ != nullptr) {
      LexResult lexed = basic_ != nullptr ? next_token(*basic_, text_, *scratch_)
                                          : next_contextual_lex(*contextual_, state, text_, *scratch_);
      if (!lexed) return on_failure(StateLexResult{StateLexResult::LexFailed{std::move(lexed.error())}});
      return on_token(std::move(*lexed));
    }
    StateLexResult r = next_token_for_state(state, table);
    if (auto* lexed = std::get_if<StateLexResult::Lexed>(&r.value)) return on_token(std::move(lexed->token));
    return on_failure(std::move(r));
  }

 private:
  TokenSource source_;
  std::string_view text_;
  const BasicLexer* basic_ = nullptr;            // set for a basic source
  const ContextualLexer* contextual_ = nullptr;  // set for a contextual source
  std::optional<LexerRun> lexer_run_;
  LexerScratch* scratch_ = nullptr;
};

}  // namespace quenvik
