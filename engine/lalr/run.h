// The whole-text LALR run: opens a parser state for the start symbol, pulls
// tokens for the current state from the token source (optionally through a
// post-lexer), feeds them to the LALR step, feeds the end-of-input token (at
// the last token that has text) and returns the finished TreeArena. The
// grammar instance uses it for every LALR parse without on_error, and the
// grammar compiler to read grammar text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/lalr/state.h"
#include "engine/lex/postlex.h"
#include "engine/lex/token_source.h"

namespace quenvik {

// The end token was shifted instead of completing the parse.
inline constexpr std::string_view kEndShiftedMessage = "internal: `$END` shifted without reaching the accepting state";

struct LalrRunConfig {
  TokenSource source;
  std::shared_ptr<const ParseTable> tables;  // the run holds one more reference
  std::string_view text;                     // UTF-8
  std::string start;
  std::shared_ptr<const PostLex> postlex;  // optional
  bool propagate_positions = false;
  // False: the result's token arena keeps only the tokens its tree can reach
  // (see ParserState), for a result that is read only through its tree.
  // Without a transformer; one may take any token, so then all are stored.
  bool store_filtered_tokens = true;
};

// With a hook, shifts and reductions are routed to it by its masks (Embedded
// hooks); without one everything is built natively.
std::expected<TreeArena, ParseError> run_lalr_parse(const LalrRunConfig& config, EmbeddedTransformer* hook);

// The run's post-lexer bound to the table's terminal names (null without
// one), or its refusal as a post-lexer error.
std::expected<std::unique_ptr<PostLexProcessor>, ParseError> bind_run_postlex(
    const std::shared_ptr<const PostLex>& postlex, const ParseTable& table);

// A run's token source as a post-lexer upstream sees it: every outcome that is
// not a token comes back converted at the live parser state. Made for one
// pull or one run; it keeps references to its arguments.
class RunTokenStep final : public StateTokenStep {
 public:
  RunTokenStep(const ParserState& state, const TokenSourceRun& tokens, ParseTableView table)
      : state_(state), tokens_(tokens), table_(table) {}
  std::expected<LexedToken, ParseError> next_token_for_state(std::uint32_t s) override;
  std::string_view source_text() const override { return tokens_.text(); }
  const LineCounter* counter() const override { return tokens_.counter(); }

 private:
  const ParserState& state_;
  const TokenSourceRun& tokens_;
  ParseTableView table_;
};

// The parse error for a token-source outcome other than a token, reported at
// the current top state.
ParseError lex_error_at_state(const ParserState& state, StateLexResult failure);

}  // namespace quenvik
