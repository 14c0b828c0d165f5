// Where an LALR run takes its tokens: the grammar's basic lexer, its
// contextual lexer, or a custom token source written by the user. The grammar
// instance picks one per parse; the whole-text run, the interactive parser and
// the post-lexer upstream ask next_token_for_state for the next token of the
// current parser state.
//
// This file holds the dispatch over the three kinds; the contextual lexer's
// own lexing is in contextual_lex.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "engine/lex/custom.h"
#include "engine/lalr/parse_table.h"
#include "engine/lex/lexed_token.h"
#include "engine/lex/lexer_scratch.h"

namespace quenvik {

class BasicLexer;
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
                                    LexerScratch* scratch, const ParseTable& table);

}  // namespace quenvik
