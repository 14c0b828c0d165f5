// The owned interactive parser's steps (see owned_interactive.h).
#include "engine/instance/owned_interactive.h"

#include <algorithm>
#include <new>

#include "engine/base/utf8.h"
#include "engine/instance/tolm.h"
#include "engine/threads/paused_growth.h"

namespace quenvik {

namespace {

// Node and meta entries kept free before each token of a long step: a shift
// and the reductions it completes seldom add more.
constexpr std::size_t kArenaHeadroom = 1024;

// Grows the arenas of a step that feeds the rest of the text before an
// append would, so that a big arena moves with pause points (paused_growth.h).
void keep_arena_room(ParserState& state) {
  // Room for one token is enough because the loops that call this through make_room come back
  // before each further token.
  keep_room_with_pauses(state.tokens, 1);
  keep_room_with_pauses(state.nodes, kArenaHeadroom);
  if (state.propagate_positions) keep_room_with_pauses(state.metas, kArenaHeadroom);
}

// An end token at `positions`, or at the start of the text with absent ends.
LexedToken end_token(std::uint32_t type, const std::optional<TokenPositions>& positions) {
  // Callers pass the place of the last token fed that had one, so that the end of the text is
  // reported there.
  LexedToken end;
  end.type_id = type;
  if (positions) {
    end.set_positions(*positions);
  } else {
    end.start_pos = 0;
    end.line = 1;
    end.column = 1;
  }
  return end;
}

// No instance and an instance without a transformer both give null, so the steps need no separate
// check.
TransformerHook* hook_of(const std::shared_ptr<const TolmInstance>& instance) {
  return instance ? instance->transformer_hook.get() : nullptr;
}

}  // namespace

// Runs one step under the rules shared by the public operations. A returned error leaves the flags
// alone, so the parser can still be used; an exception marks it interrupted, unless it struck
// where nothing had changed yet.
template <typename Op>
auto OwnedInteractiveParser::step(Op&& op) -> decltype(op()) {
  if (interrupted_) return std::unexpected(ParseError::callback(std::string(kInterruptedParseMessage)));
  if (finished_) return std::unexpected(ParseError::callback(std::string(kFinishedParseMessage)));
  try {
    return op();
  } catch (...) {
    const LexerScratch* scratch = tokens_.scratch();
    // Two cases can be repeated: an exception while arenas were growing, before a token was taken,
    // and one at a pause point of the lexer during a pull. In any other case a token or a
    // reduction may be half done, so later steps are refused.
    if (!making_room_ && !(pulling_ && scratch != nullptr && scratch->stopped_at_pause)) interrupted_ = true;
    // The exception jumped over the lines that normally clear these flags. Left set, they would
    // make a later exception look harmless.
    pulling_ = false;
    making_room_ = false;
    throw;
  }
}

// While making_room_ is set, step() lets an exception pass without marking the parse interrupted.
// Only exhaust_lexer passes a list in `fed`, which then grows under the same rule.
void OwnedInteractiveParser::make_room(std::vector<LexedToken>* fed) {
  making_room_ = true;
  try {
    keep_arena_room(state_);
    if (fed != nullptr) keep_room_with_pauses(*fed, 1);
  } catch (const std::bad_alloc&) {
    // Running out of memory refuses the parse wherever it strikes: one rule
    // for every step, whatever it left whole.
    making_room_ = false;
    throw;
  }
  making_room_ = false;
}

// Turns the result of the end token into the tree. An error is passed on, and an empty result
// means that the end token was shifted instead of completing the parse, which is refused.
std::expected<TreeArena, ParseError> OwnedInteractiveParser::finish(FeedResult fed, bool no_transformer) {
  if (!fed) return std::unexpected(std::move(fed.error()));
  if (!*fed) return std::unexpected(ParseError::callback(std::string(kEndShiftedMessage)));
  TreeArena tree = finish_parse(state_, std::move(**fed), no_transformer);
  // Set only once the tree exists; from then on step() refuses further operations, because the
  // state has been used up by finish_parse.
  finished_ = true;
  return tree;
}

// The state is opened first because binding the post-lexer needs its table. The parser is built
// only when both have succeeded.
std::expected<OwnedInteractiveParser, ParseError> OwnedInteractiveParser::open(const LalrRunConfig& config) {
  auto state = ParserState::open(config.tables, config.start, config.text.size(), config.propagate_positions);
  if (!state) return std::unexpected(std::move(state.error()));
  auto bound = bind_run_postlex(config.postlex, *state->table);
  if (!bound) return std::unexpected(std::move(bound.error()));
  OwnedInteractiveParser parser(config.source, config.text, std::move(*state));
  parser.postlex_ = std::move(*bound);
  parser.postlex_config_ = config.postlex;
  return parser;
}

// An empty answer has two meanings: the source has ended, with exhausted_ set, or the post-lexer
// may have queued tokens. The caller must therefore look at the queue again before it trusts
// exhausted_.
std::expected<std::optional<LexedToken>, ParseError> OwnedInteractiveParser::next_from_source() {
  const ParseTableView table = *state_.table;
  if (!postlex_) {
    StateLexResult r = tokens_.next_token_for_state(state_.top(), table);
    auto* lexed = std::get_if<StateLexResult::Lexed>(&r.value);
    if (lexed == nullptr) return fail(lex_error_at_state(state_, std::move(r)));
    if (lexed->token.is_end_of_input()) {
      exhausted_ = true;
      return std::nullopt;
    }
    return std::move(lexed->token);
  }
  RunTokenStep step(state_, tokens_, table);
  PostLexUpstream upstream{PostLexUpstream::StateSource{state_.top(), &step}};
  // Remembered so that a failing call leaves none of its own tokens behind: whatever it queued
  // past this size is cut off again.
  const std::size_t before = pending_.size();
  std::expected<bool, ParseError> more = postlex_->postlex_next(upstream, pending_);
  if (!more) {
    pending_.resize(before);
    // A post-lexer's own error is kept and given again on each later pull, without calling the
    // processor. Other errors, such as one from the lexer, are not kept, so the pull can be tried
    // again.
    if (more.error().kind() == ParseErrorKind::Postlex) latched_ = more.error();
    return fail(std::move(more.error()));
  }
  // May be set in the same call that queued the last tokens; they are still delivered, because
  // pull_token empties the queue before it tests this flag.
  exhausted_ = !*more;
  return std::nullopt;  // the caller looks at the queue again
}

// Looks in a fixed order: the kept post-lexer error, the queue, the end of the source, and only
// then the source itself. An empty result means that no token is left.
std::expected<std::optional<LexedToken>, ParseError> OwnedInteractiveParser::pull_token() {
  for (;;) {
    if (latched_) return std::unexpected(*latched_);
    while (!pending_.empty()) {
      LexedToken token = std::move(pending_.front());
      pending_.pop_front();
      // End tokens from the post-lexer are dropped; feed_eof and drive make their own.
      if (token.is_end_of_input()) continue;
      return token;
    }
    if (exhausted_) return std::nullopt;
    // A mark left by an earlier pause must go first, or step() would take an unrelated exception
    // in this pull for a pause and let the parse go on.
    if (LexerScratch* scratch = tokens_.scratch()) scratch->stopped_at_pause = false;
    pulling_ = true;
    auto next = next_from_source();
    pulling_ = false;
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next) return next;
  }
}

std::expected<void, ParseError> OwnedInteractiveParser::feed_pulled(const LexedToken& token, const ReduceHooks& hooks) {
  FeedResult r = lalr_feed_token_with_expected(state_, token, hooks);
  if (!r) return fail(std::move(r.error()));
  // Updated only after the token was accepted and only if it has a place, so a token without
  // positions does not erase the last known one.
  if (std::optional<TokenPositions> place = place_of(token)) last_positions_ = place;
  last_value_ = std::move(*r);
  return {};
}

// Feeds a token supplied by the caller. It touches neither the queue nor the source, and it leaves
// last_positions_ and last_value_ as they were.
std::expected<void, ParseError> OwnedInteractiveParser::feed_token(LexedToken token) {
  return step([&]() -> std::expected<void, ParseError> {
    auto guard = acquire_transformer_hook(hook_of(instance_));
    if (!guard) return std::unexpected(std::move(guard.error()));
    const ReduceHooks hooks = ReduceHooks::for_transformer(guard->transformer());
    FeedResult r = lalr_feed_token_with_expected(state_, std::move(token), hooks);
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

std::expected<std::optional<LexedToken>, ParseError> OwnedInteractiveParser::feed_next() {
  return step([&]() -> std::expected<std::optional<LexedToken>, ParseError> {
    // Taken before the pull, so that a refusal here costs no token. The guard stays alive until
    // the lambda returns, as the hooks use its transformer.
    auto guard = acquire_transformer_hook(hook_of(instance_));
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto next = pull_token();
    if (!next || !*next) return next;
    // The token has already left the queue and is not put back when the parser rejects it.
    if (auto fed = feed_pulled(**next, ReduceHooks::for_transformer(guard->transformer())); !fed)
      return std::unexpected(std::move(fed.error()));
    return next;
  });
}

std::expected<std::optional<LexedToken>, ParseError> OwnedInteractiveParser::feed_next_as(std::uint32_t type_id,
                                                                                          TokenText text) {
  if (type_id >= state_.table->terminal_count())
    return std::unexpected(ParseError::configuration("retype_peeked: no terminal has id " + std::to_string(type_id)));
  if (type_id == state_.end_terminal)
    return std::unexpected(ParseError::configuration(
        "retype_peeked: a queued token cannot be retyped to \"$END\"; finish the parse with feed_eof"));
  // Peeking leaves the token at the head of the queue, where its type and text are replaced in
  // place; its positions stay. feed_next then takes that same token. At the end of the input there
  // is nothing to change, and feed_next returns an empty result.
  auto front = peek_next();
  if (!front) return std::unexpected(std::move(front.error()));
  if (*front != nullptr) {
    pending_.front().type_id = type_id;
    pending_.front().text = std::move(text);
  }
  return feed_next();
}

// The returned pointer refers to an element of pending_ and must not be used after a step that
// takes the token. Null means the end of the input.
std::expected<const LexedToken*, ParseError> OwnedInteractiveParser::peek_next() {
  return step([&]() -> std::expected<const LexedToken*, ParseError> {
    if (pending_.empty()) {
      auto next = pull_token();
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) return nullptr;
      // Put back at the front, since the post-lexer may have queued several tokens in one call and
      // the others must stay behind this one.
      pending_.push_front(std::move(**next));
    }
    return &pending_.front();
  });
}

// Feeds what is left of the input but no end token, so the parse stays open for feed_eof. On an
// error the list is lost, while the tokens already fed remain in the parser's state.
std::expected<std::vector<LexedToken>, ParseError> OwnedInteractiveParser::exhaust_lexer() {
  return step([&]() -> std::expected<std::vector<LexedToken>, ParseError> {
    auto guard = acquire_transformer_hook(hook_of(instance_));
    if (!guard) return std::unexpected(std::move(guard.error()));
    const ReduceHooks hooks = ReduceHooks::for_transformer(guard->transformer());
    std::vector<LexedToken> fed;
    for (;;) {
      // Done before the pull, so that no token is in hand if growing is stopped by an exception.
      make_room(&fed);
      auto next = pull_token();
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) return fed;
      if (auto ok = feed_pulled(**next, hooks); !ok) return std::unexpected(std::move(ok.error()));
      fed.push_back(std::move(**next));
    }
  });
}

// Ends the parse at once: tokens still in the queue or the source are not read.
std::expected<TreeArena, ParseError> OwnedInteractiveParser::feed_eof() {
  return step([&]() -> std::expected<TreeArena, ParseError> {
    auto guard = acquire_transformer_hook(hook_of(instance_));
    if (!guard) return std::unexpected(std::move(guard.error()));
    EmbeddedTransformer* transformer = guard->transformer();
    const ReduceHooks hooks = ReduceHooks::for_transformer(transformer);
    FeedResult fed = lalr_feed_token_with_expected(state_, end_token(state_.end_terminal, last_positions_), hooks);
    if (!fed) return fail(std::move(fed.error()));
    return finish(std::move(fed), transformer == nullptr);
  });
}

std::expected<TreeArena, ParseError> OwnedInteractiveParser::resume_parse() {
  return step([&]() -> std::expected<TreeArena, ParseError> {
    auto guard = acquire_transformer_hook(hook_of(instance_));
    if (!guard) return std::unexpected(std::move(guard.error()));
    return drive(guard->transformer());
  });
}

// For a caller that already holds the transformer; unlike resume_parse, it acquires no hook of its
// own.
std::expected<TreeArena, ParseError> OwnedInteractiveParser::drive_to_end(EmbeddedTransformer* transformer) {
  return step([&] { return drive(transformer); });
}

// Feeds tokens until none is left, then an end token, and finishes. It must run inside step(),
// which handles the exceptions of make_room and the pull. It does not update last_value_.
std::expected<TreeArena, ParseError> OwnedInteractiveParser::drive(EmbeddedTransformer* transformer) {
  const ReduceHooks hooks = ReduceHooks::for_transformer(transformer);
  for (;;) {
    make_room(nullptr);
    auto next = pull_token();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    const bool is_end = (*next)->type_id == state_.end_terminal;
    // Read before the feed, because the token is moved into the parser there; stored only after
    // the feed succeeded.
    const std::optional<TokenPositions> place = place_of(**next);
    FeedResult r = lalr_feed_token(state_, std::move(**next), is_end, hooks);
    if (!r) return fail(std::move(r.error()));
    if (place) last_positions_ = place;
  }
  FeedResult fed = lalr_feed_token(state_, end_token(state_.end_terminal, last_positions_), true, hooks);
  if (!fed) return fail(std::move(fed.error()));
  return finish(std::move(fed), transformer == nullptr);
}

void OwnedInteractiveParser::skip_one_char() {
  // A token source without a lexer scratch has no position to move.
  if (tokens_.scratch() == nullptr) return;
  LineCounter& counter = tokens_.scratch()->counter;
  if (counter.byte_pos >= text_.size()) return;
  char32_t cp = 0;
  int len = 1;
  if (!decode_utf8(text_, counter.byte_pos, cp, len)) len = 1;  // a stray byte goes alone
  // Moves over the whole character and keeps line and column in step: a three-byte character
  // advances byte_pos by 3, so the next lex starts on a character boundary.
  advance_line_counter(counter, text_.substr(counter.byte_pos, static_cast<std::size_t>(len)), true);
}

// The fork reads the caller's `text`, which must have the same content as the original; only the
// size is checked here.
std::expected<OwnedInteractiveParser, ParseError> OwnedInteractiveParser::clone(std::string_view text) const {
  if (text.size() != text_.size()) throw InternalError("interactive parser forked over a different text");
  std::unique_ptr<PostLexProcessor> processor;
  // Copied before the fork is built, so a post-lexer that cannot be copied refuses the fork with
  // an error.
  if (postlex_) {
    processor = postlex_->clone_postlex();
    if (!processor) return std::unexpected(ParseError::configuration(std::string(kPostlexNotCopyableMessage)));
  }
  OwnedInteractiveParser fork(source_, text, clone_parser_state(state_));
  fork.postlex_ = std::move(processor);
  fork.postlex_config_ = postlex_config_;
  // From the scratch only the position is carried over, so the fork goes on lexing at the same
  // byte, line and column.
  if (tokens_.scratch() != nullptr) fork.tokens_.scratch()->counter = tokens_.scratch()->counter;
  fork.last_positions_ = last_positions_;
  fork.pending_ = pending_;
  fork.latched_ = latched_;
  fork.exhausted_ = exhausted_;
  // The status flags go along too: a fork of a finished or interrupted parser refuses steps just
  // as the original does.
  fork.finished_ = finished_;
  fork.interrupted_ = interrupted_;
  if (last_value_) fork.last_value_ = clone_tree_value(*last_value_);
  fork.instance_ = instance_;
  return fork;
}

// Appends copies of the waiting tokens without pulling new ones; the queue itself is unchanged.
void OwnedInteractiveParser::clone_token_queue_into(std::vector<LexedToken>& out) const {
  out.insert(out.end(), pending_.begin(), pending_.end());
}

}  // namespace quenvik
