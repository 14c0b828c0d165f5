// Pulling a custom token stream on demand, with or without a post-lexer.
#include "engine/earley/token_stream.h"

namespace quenvik {

// Appends tokens to the inherited list until it covers the asked position or the stream ends, then
// matches as any token list does. A position already read is answered without pulling again. A
// post-lexer, when present, does the pulling from the same upstream, and one step of it may add
// several tokens or none.
LazyTokenStream::LazyTokenStream(std::shared_ptr<GuardedCustomSource> source, std::shared_ptr<const ParseTable> table,
                                 std::unique_ptr<PostLexProcessor> postlex)
    : TokenListInput({}),
      table_(table),
      upstream_{PostLexUpstream::Custom{
          std::move(source), table ? std::span<const std::string>(table->id_to_token) : std::span<const std::string>(),
          std::vector<std::uint32_t>{}, nullptr}},
      postlex_(std::move(postlex)) {
  // Checked in `upstream_`, since `source` has been moved from by now.
  if (!std::get<PostLexUpstream::Custom>(upstream_.value).source || !table_)
    throw InternalError("token stream without a source or a table");
}

std::expected<bool, ParseError> LazyTokenStream::try_matches_at(std::uint64_t position,
                                                                std::span<const std::uint32_t> expected,
                                                                std::span<const std::uint32_t> carried_expected,
                                                                std::vector<ScanMatch>& out) {
  if (!exhausted_ && tokens_.size() <= position) {
    // Set before the first pull, and only when one will follow; the same set then serves every
    // pull of this call.
    std::optional<std::vector<std::uint32_t>>& accepted = std::get<PostLexUpstream::Custom>(upstream_.value).accepted;
    if (!accepted) accepted.emplace();
    accepted->assign(carried_expected.begin(), carried_expected.end());
  }
  while (!exhausted_ && tokens_.size() <= position) {
    if (postlex_) {
      queue_.clear();
      std::expected<bool, ParseError> more = postlex_->postlex_next(upstream_, queue_);
      if (!more) return std::unexpected(std::move(more.error()));
      for (LexedToken& t : queue_) tokens_.push_back(std::move(t));
      queue_.clear();
      // Set after the queue is appended, so tokens delivered by the last step still count.
      if (!*more) exhausted_ = true;
    } else {
      StreamToken next = next_stream_token(upstream_);
      if (!next) return std::unexpected(std::move(next.error()));
      // The outer test was for an error; an empty inner value is the stream's end.
      if (!*next) {
        exhausted_ = true;
      } else {
        tokens_.push_back(std::move(**next));
      }
    }
  }
  if (position >= tokens_.size()) return false;
  matches_at(position, expected, out);
  return true;
}

}  // namespace quenvik
