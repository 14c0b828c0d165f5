// An LALR parse in progress that owns everything it needs between steps: its
// lexer position over the text, the tokens lexed but not yet fed, the error
// that stopped its post-lexer, the bound post-lexer and the parser state.
// Three users drive it: the Python InteractiveParser (token by token), the
// on_error recovery of a whole-text parse (drive to the end, hand the parser
// to the callback, resume), and grammar diagnostics (drive, skip a
// character, drive again).
//
// The steps that feed tokens hold the instance's transformer hook for the
// step (the instance attached with attach_instance; none means no
// transformer); drive_to_end leaves the hook to its caller. Steps on one
// parser must not run concurrently: its owner serialises them.
//
// A finished parse (its tree was given out) refuses every later step. A step
// that an exception stops is the engine's half of the interactive parse's
// rule (python/interactive/step_road.cpp holds the whole of it):
// - stopped while its next token was being made, by a lexer callback's
//   failure or by a pause at the lexer's pause point, it has fed nothing of
//   that token: the lexer stands at the token's start (the run retries
//   failed callbacks, and a pause comes before a lexer step moves), the
//   post-lexer's state is as before the pull, and the next step lexes the
//   token again. A pause while the step makes room for its next token
//   (before it pulls it) stops it the same way. Tokens fed earlier in the
//   step stay fed.
// - stopped by any other exception (MemoryError, a broken invariant), it
//   leaves the parse refusing every later step: a reduction, a post-lexer
//   step or a lexer step cut short at another place leaves the stacks, the
//   arenas, the queue and the lexer position out of step with one another,
//   and going on from there would fail with an internal error or build a
//   wrong tree.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/lalr/queries.h"
#include "engine/lalr/run.h"
#include "engine/lex/token_source.h"

namespace quenvik {

class TolmInstance;

inline constexpr std::string_view kFinishedParseMessage =
    "this interactive parse is finished (its tree was returned); start a new parse_interactive";
inline constexpr std::string_view kInterruptedParseMessage =
    "this interactive parse already failed (an earlier step was stopped partway by an exception, such as "
    "MemoryError); start a new parse_interactive";

inline constexpr std::string_view kPostlexNotCopyableMessage =
    "copy() of an interactive parser is not supported with a post-lexer that cannot be copied";

class OwnedInteractiveParser {
 public:
  // A parser at the start of `config.text`, which must outlive it. Errors:
  // the parser state's (unknown start, no accepting state, no `$END`) and a
  // post-lexer's refusal to bind to the grammar (kind postlex).
  static std::expected<OwnedInteractiveParser, ParseError> open(const LalrRunConfig& config);

  OwnedInteractiveParser(OwnedInteractiveParser&&) = default;

  // The instance whose transformer hook the feeding steps take.
  void attach_instance(std::shared_ptr<const TolmInstance> instance) { instance_ = std::move(instance); }

  // Feeds `token`; the pending queue and the lexer are untouched.
  std::expected<void, ParseError> feed_token(LexedToken token);
  // Feeds the next token and gives it; none at the end of the input.
  std::expected<std::optional<LexedToken>, ParseError> feed_next();
  // The next token without feeding it (null at the end of the input); stays
  // valid until the next step. Does not take the transformer hook.
  std::expected<const LexedToken*, ParseError> peek_next();
  // Feeds every remaining token and gives them in order. An error ends it;
  // the tokens before it stay fed.
  std::expected<std::vector<LexedToken>, ParseError> exhaust_lexer();
  // Feeds the end-of-input token (at the last token with text shifted from
  // the text, see place_of) and finishes.
  std::expected<TreeArena, ParseError> feed_eof();
  // Feeds the next token as `type_id` with `text` (the token is lexed first
  // when none is pending) and gives the token as it was lexed; none at the
  // end of the input, where nothing is fed. Refused (kind configuration) for
  // an id past the terminals and for the end terminal.
  std::expected<std::optional<LexedToken>, ParseError> feed_next_as(std::uint32_t type_id, TokenText text);
  // drive_to_end under the transformer hook.
  std::expected<TreeArena, ParseError> resume_parse();
  // Feeds every remaining token, then the end token (as feed_eof places it),
  // and finishes. The caller holds the hook that `transformer` (null:
  // native building) belongs to.
  std::expected<TreeArena, ParseError> drive_to_end(EmbeddedTransformer* transformer);
  // The next token for the current parser state: from the pending queue, the
  // post-lexer or the token source; none at the end of the input. Lexer
  // errors come converted at the current state; a post-lexer's own error is
  // latched and given again by every later pull.
  std::expected<std::optional<LexedToken>, ParseError> pull_token();
  // Moves the lexer past one character (nothing at the end of the text).
  void skip_one_char();

  // A fork that no step of this parser affects and that reads `text` (equal
  // to this parser's text; the caller keeps it alive). Refused when the
  // bound post-lexer cannot be copied.
  std::expected<OwnedInteractiveParser, ParseError> clone(std::string_view text) const;
  // Appends copies of the pending tokens, front first.
  void clone_token_queue_into(std::vector<LexedToken>& out) const;

  ParserState& parser_state() { return state_; }
  const ParserState& parser_state() const { return state_; }
  RecoveryParser recovery_parser() { return RecoveryParser(state_); }
  // The terminals the top state accepts, sorted bytewise. Every terminal of
  // the table is named, even one that the post-lexer refuses (see
  // hide_never_expected): a caller may feed any of them itself.
  std::vector<std::string> accepts() const { return accepting_terminals(state_, state_.top()); }
  // Takes out of an error's expected terminals those that this parser's
  // post-lexer never lets through, as every error of its steps has them.
  void hide_never_expected(ParseError& error) const { quenvik::hide_never_expected(error, postlex_config_.get()); }
  StateChoices choices() const { return state_choices(state_); }
  // What the last feed of feed_next or exhaust_lexer gave back.
  const std::optional<TreeValue>& last_value() const { return last_value_; }
  const std::optional<ParseError>& latched_error() const { return latched_; }
  bool exhausted() const { return exhausted_; }
  // The tree was given out (see above).
  bool finished() const { return finished_; }
  // An exception stopped a step where going on is unsound (see above).
  bool interrupted() const { return interrupted_; }
  // The lexer's position in the text (none, and 0, for a custom source).
  const LineCounter* line_counter() const { return tokens_.counter(); }
  std::uint64_t char_pos() const { return tokens_.counter() != nullptr ? tokens_.counter()->char_pos : 0; }
  // The same in bytes.
  std::uint64_t byte_pos() const { return tokens_.counter() != nullptr ? tokens_.counter()->byte_pos : 0; }

 private:
  OwnedInteractiveParser(const TokenSource& source, std::string_view text, ParserState state)
      : source_(source), tokens_(source, text), text_(text), state_(std::move(state)) {
    if (LexerScratch* scratch = tokens_.scratch()) scratch->retry_failed_callbacks = true;
  }

  std::expected<void, ParseError> feed_pulled(const LexedToken& token, const ReduceHooks& hooks);
  // Runs a step: refused once the parse is finished or was interrupted; an
  // exception out of `op` marks it interrupted on its way out, unless it
  // stopped the lexer at its pause point while a token was being made, or
  // a pause in make_room.
  // Steps do not nest (a nested one would judge the exception first).
  template <typename Op>
  auto step(Op&& op) -> decltype(op());
  // Feeds every remaining token, then the end, and finishes (drive_to_end's
  // work, inside a step).
  std::expected<TreeArena, ParseError> drive(EmbeddedTransformer* transformer);
  // Room for the next token's shift and the reductions it completes (and in
  // `fed`, for the token itself), made before the token is pulled, so that
  // a big arena moves with pause points (paused_growth.h) while the parse
  // holds nothing half done: a pause that ends the step there loses nothing.
  void make_room(std::vector<LexedToken>* fed);
  std::expected<TreeArena, ParseError> finish(FeedResult fed, bool no_transformer);
  std::unexpected<ParseError> fail(ParseError error) const {
    hide_never_expected(error);
    return std::unexpected(std::move(error));
  }
  std::expected<std::optional<LexedToken>, ParseError> next_from_source();
  // The end token's place: the last token taken from the text and shifted
  // that has text. A peeked token is not fed yet, a token fed by hand
  // (feed_token) has no place in the text, and one the parser refused is left
  // out as a whole-text parse leaves it (with the contextual lexer it never
  // even comes out of the lexer as a token).
  static std::optional<TokenPositions> place_of(const LexedToken& token) {
    if (token.text.empty()) return std::nullopt;
    return token.positions();
  }

  TokenSource source_;
  TokenSourceRun tokens_;  // the lexer position and scratch
  std::string_view text_;
  std::optional<TokenPositions> last_positions_;  // see place_of
  std::deque<LexedToken> pending_;
  std::optional<ParseError> latched_;
  std::unique_ptr<PostLexProcessor> postlex_;
  std::shared_ptr<const PostLex> postlex_config_;  // what postlex_ was bound from
  bool exhausted_ = false;
  bool finished_ = false;
  bool interrupted_ = false;
  // A pull from the source is under way: an exception that leaves it set
  // came out of the lexer or the post-lexer.
  bool pulling_ = false;
  // make_room is under way: an exception that leaves it set came out of a
  // pause there (it clears it for an allocation failure).
  bool making_room_ = false;
  ParserState state_;
  std::optional<TreeValue> last_value_;
  std::shared_ptr<const TolmInstance> instance_;
};

}  // namespace quenvik
