// The whole-text LALR run and the mapping of token-source failures into parse
// errors (see run.h). Everything the run creates (parser state, pending-token
// queue, post-lexer processor, the masks reference) lives in this function's
// frame, so every return releases it.
#include "engine/lalr/run.h"

#include <algorithm>
#include <deque>
#include <optional>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "engine/threads/paused_growth.h"

namespace quenvik {

namespace {

// The end-of-input token: at the last token that has text, else (an empty
// text, or one whose every token is empty) at the start of the text with
// absent ends. Empty tokens after the last one with text, as an indenter's
// closing dedents are, say nothing of where the text ends. The state knows
// the last shifted token; `before_empty` is the place kept when an empty token
// was about to hide it (see keep_place).
LexedToken end_token(const ParserState& state, const std::optional<TokenPositions>& before_empty) {
  LexedToken end;
  end.type_id = state.end_terminal;
  if (std::optional<TokenPositions> last = state.last_shifted_positions()) {
    end.set_positions(*last);
  } else if (before_empty) {
    end.set_positions(*before_empty);
  } else {
    end.start_pos = 0;
    end.line = 1;
    end.column = 1;
  }
  return end;
}

// Called before an empty token is fed: the last shifted token is about to
// stop being the last one, and if it has text its place is kept. Empty tokens
// are rare (post-lexers, custom sources and lexer callbacks make them), so the
// common path pays one test per token and never a copy of positions.
[[gnu::cold, gnu::noinline]] void keep_place(const ParserState& state, std::optional<TokenPositions>& before_empty) {
  if (std::optional<TokenPositions> last = state.last_shifted_positions()) before_empty = last;
}

// Arena growth over a lexed text. A full arena normally doubles, and each
// doubling moves everything in it into freshly faulted memory; on a 10 MB text
// the token arena alone is moved about a dozen times. When the share of the
// text read so far says the arena will grow much further, it grows by up to
// four times instead, still on demand and bounded by what was parsed. Once a
// sixty-fourth of the text has been read, that share is taken as a fair sample
// and the arena grows to the whole estimate plus an eighth of it at once, so
// it is moved about twice in all; an estimate that falls short grows again the
// same way, by at least a quarter. Reserved pages that are never written are
// never faulted in.
template <class Arena>
void grow_for_text(Arena& v, std::size_t headroom, std::uint64_t read, std::uint64_t total) {
  if (v.capacity() - v.size() > headroom || read == 0 || v.size() == 0) return;
  const std::uint64_t size = v.size();
  const std::uint64_t cap = v.capacity();
  std::uint64_t estimate = size / read * total + (size % read) * total / read;
  estimate += estimate / 8;
  std::uint64_t target = 0;
  if (read >= total / 64) {
    target = std::max(estimate, cap + cap / 4 + headroom);
  } else {
    target = std::min<std::uint64_t>(estimate, 4 * cap);
    if (target <= 2 * cap) return;  // plain doubling by the next append
  }
  if (target > v.max_size()) return;
  reserve_with_pauses(v, static_cast<std::size_t>(target));
}

// Faults a big arena's pages in ahead of its appends, a chunk per system
// call. Appending into fresh memory otherwise takes one page fault per 4 KiB
// page, which on a VM cost about a quarter of the 10 MB JSON parse; one
// populate call per chunk does the same work for about a quarter less. Only the
// arena's own reserved storage is touched, and never more than a chunk beyond
// what has been appended; an arena below kPrefaultMinBytes is left alone, and
// a kernel without the call (before Linux 5.14) just takes the faults.
class PrefaultAhead {
 public:
  template <class T>
  void step(const std::vector<T>& v) {
    const auto end = reinterpret_cast<std::uintptr_t>(v.data() + v.size());
    if (v.data() == data_ && end + kLead <= ready_) return;
    advance(v.data(), end, reinterpret_cast<std::uintptr_t>(v.data() + v.capacity()));
  }

 private:
  static constexpr std::uintptr_t kPage = 4096;
  static constexpr std::uintptr_t kChunk = std::uintptr_t{1} << 20;
  static constexpr std::uintptr_t kLead = std::uintptr_t{256} << 10;
  static constexpr std::uintptr_t kPrefaultMinBytes = std::uintptr_t{8} << 20;

  void advance(const void* data, std::uintptr_t end, std::uintptr_t cap_end) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t last = cap_end & ~(kPage - 1);
    if (data != data_) {
      data_ = data;
      ready_ = (end + kPage - 1) & ~(kPage - 1);
      if (cap_end - begin < kPrefaultMinBytes || !supported_) ready_ = UINTPTR_MAX - kLead;
    }
    if (ready_ >= last || end + kLead <= ready_) return;
    // Whole pages: `to` is where the next call starts, and madvise refuses a
    // start inside a page (which would turn prefaulting off for good). Unless
    // rounded, `to` lands inside a page whenever more than kLead was appended
    // since the last look, e.g. when a splice copies a big tree's children.
    const std::uintptr_t to = std::min(last, (std::max(ready_, end) + kChunk + kPage - 1) & ~(kPage - 1));
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (madvise(reinterpret_cast<void*>(ready_), to - ready_, MADV_POPULATE_WRITE) != 0) supported_ = false;
#else
    supported_ = false;
#endif
    ready_ = supported_ ? to : UINTPTR_MAX - kLead;
  }

  const void* data_ = nullptr;
  std::uintptr_t ready_ = 0;  // pages below this are faulted in
  bool supported_ = true;
};

// The arenas' growth and prefaulting, looked at every few tokens rather than
// on every one. A token adds exactly one entry to the token arena, so the next
// look comes no later than the token that fills it; the node and meta arenas
// are grown with room for a few tokens' worth of entries (a node arena that
// fills up between two looks just doubles, as any vector does).
class ArenaUpkeep {
 public:
  explicit ArenaUpkeep(std::uint64_t total) : total_(total) {}

  void before_token(ParserState& state, std::uint64_t read) {
    if (--countdown_ == 0) look(state, read);
  }

 private:
  static constexpr std::size_t kEvery = 16;
  static constexpr std::size_t kNodeHeadroom = 1024;

  [[gnu::noinline]] void look(ParserState& state, std::uint64_t read) {
    grow_for_text(state.tokens, 0, read, total_);
    grow_for_text(state.nodes, kNodeHeadroom, read, total_);
    token_pages_.step(state.tokens);
    node_pages_.step(state.nodes);
    if (state.propagate_positions) {
      grow_for_text(state.metas, kNodeHeadroom, read, total_);
      meta_pages_.step(state.metas);
    }
    const std::size_t room = state.tokens.capacity() - state.tokens.size();
    countdown_ = static_cast<std::uint32_t>(std::clamp<std::size_t>(room, 1, kEvery));
  }

  std::uint64_t total_;
  std::uint32_t countdown_ = 1;
  PrefaultAhead token_pages_;
  PrefaultAhead node_pages_;
  PrefaultAhead meta_pages_;
};

}  // namespace

std::expected<std::unique_ptr<PostLexProcessor>, ParseError> bind_run_postlex(
    const std::shared_ptr<const PostLex>& postlex, const ParseTable& table) {
  if (!postlex) return nullptr;
  auto bound = postlex->bind_postlex(table.id_to_token);
  if (!bound) return std::unexpected(ParseError::postlex(std::move(bound.error())));
  if (!*bound) throw InternalError("post-lexer bound to no processor");
  return std::move(*bound);
}

// A post-lexer's per-token pull: the lexers are read directly, as the parse
// loop reads them, so that a token is not wrapped in a StateLexResult.
std::expected<LexedToken, ParseError> RunTokenStep::next_token_for_state(std::uint32_t s) {
  return tokens_.pull(
      s, table_, [](LexedToken&& token) { return std::expected<LexedToken, ParseError>(std::move(token)); },
      [this](StateLexResult&& failure) {
        return std::expected<LexedToken, ParseError>(std::unexpect, lex_error_at_state(state_, std::move(failure)));
      });
}

ParseError lex_error_at_state(const ParserState& state, StateLexResult failure) {
  const std::uint32_t top = state.top();
  if (auto* unknown = std::get_if<StateLexResult::UnknownCustomType>(&failure.value)) {
    CustomTokenRecord& rec = unknown->record;
    ParseError::UnexpectedToken e;
    e.expected = accepting_terminals(state, top);
    // The record's order is start_pos, end_pos, line, end_line, column, end_column.
    auto at = [&rec](std::size_t i) -> std::optional<std::uint32_t> {
      if (!rec.positions[i]) return std::nullopt;
      return present_pos(*rec.positions[i]);
    };
    e.pos_in_stream = at(0);
    e.end_pos = at(1);
    e.line = at(2);
    e.end_line = at(3);
    e.column = at(4);
    e.end_column = at(5);
    e.state = top;
    e.token_type = std::move(rec.type_name);
    e.token_value = std::move(rec.text);
    return {std::move(e)};
  }
  if (auto* lex = std::get_if<StateLexResult::LexFailed>(&failure.value)) {
    if (auto* wrong = std::get_if<LexError::WrongContextToken>(&lex->error.value))
      return unexpected_token_error(state, std::move(wrong->token), top);
    return convert_lex_error(std::move(lex->error), top);
  }
  if (auto* failed = std::get_if<StateLexResult::SourceFailed>(&failure.value)) {
    return convert_source_error(std::move(failed->error));
  }
  throw InternalError("a lexed token reported as a lexer failure");
}

namespace {

std::expected<TreeArena, ParseError> run_steps(const LalrRunConfig& config, EmbeddedTransformer* hook) {
  ReduceHooks hooks = ReduceHooks::for_transformer(hook);
  if (!config.tables) throw InternalError("LALR run without a parse table");
  std::expected<ParserState, ParseError> opened =
      ParserState::open(config.tables, config.start, config.text.size(), config.propagate_positions);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ParserState& state = *opened;
  const ParseTable& table = *state.table;
  if (!config.store_filtered_tokens && hooks.is_native()) state.leave_filtered_tokens_unstored();

  auto bound = bind_run_postlex(config.postlex, table);
  if (!bound) return std::unexpected(std::move(bound.error()));
  std::unique_ptr<PostLexProcessor> processor = std::move(*bound);

  // The lexer run holds one scratch record of its pool until the run ends.
  const TokenSourceRun tokens(config.source, config.text);
  const ParseTableView view = table;
  const LineCounter* counter = tokens.counter();  // none for a custom source

  RunTokenStep step(state, tokens, view);
  PostLexUpstream upstream{PostLexUpstream::StateSource{state.top(), &step}};
  std::deque<LexedToken> queue;
  bool exhausted = false;
  ArenaUpkeep upkeep(config.text.size());
  std::optional<TokenPositions> before_empty;
  // Inlined at its calls: on the lexers' path it runs per token.
  auto feed = [&] [[gnu::always_inline]] (LexedToken&& token) -> std::expected<void, ParseError> {
    if (counter != nullptr) upkeep.before_token(state, counter->byte_pos);
    if (token.text.empty()) [[unlikely]]
      keep_place(state, before_empty);
    FeedResult r = lalr_feed_token(state, std::move(token), false, hooks);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};  // a root for a non-end token is dropped
  };
  auto on_token = [&] [[gnu::always_inline]] (LexedToken&& token) -> std::expected<void, ParseError> {
    if (token.is_end_of_input()) {
      exhausted = true;
      return {};
    }
    return feed(std::move(token));
  };
  auto on_failure = [&](StateLexResult&& failure) -> std::expected<void, ParseError> {
    return std::unexpected(lex_error_at_state(state, std::move(failure)));
  };

  for (;;) {
    if (!queue.empty()) {
      LexedToken token = std::move(queue.front());
      queue.pop_front();
      if (auto ok = feed(std::move(token)); !ok) return std::unexpected(std::move(ok.error()));
      continue;
    }
    if (exhausted) break;
    if (processor) {
      std::get<PostLexUpstream::StateSource>(upstream.value).state = state.top();
      std::expected<bool, ParseError> more = processor->postlex_next(upstream, queue);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) exhausted = true;
      continue;
    }
    if (auto ok = tokens.pull(state.top(), view, on_token, on_failure); !ok)
      return std::unexpected(std::move(ok.error()));
  }

  FeedResult last = lalr_feed_token(state, end_token(state, before_empty), true, hooks);
  if (!last) return std::unexpected(std::move(last.error()));
  if (!*last) return std::unexpected(ParseError::callback(std::string(kEndShiftedMessage)));
  return finish_parse(state, std::move(**last), hook == nullptr);
}

}  // namespace

std::expected<TreeArena, ParseError> run_lalr_parse(const LalrRunConfig& config, EmbeddedTransformer* hook) {
  std::expected<TreeArena, ParseError> result = run_steps(config, hook);
  if (!result) hide_never_expected(result.error(), config.postlex.get());
  return result;
}

}  // namespace quenvik
