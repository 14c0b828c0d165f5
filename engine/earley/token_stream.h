// Earley input from a custom token source (a user's lexer), optionally
// through a post-lexer. Tokens are pulled only when the recognizer reaches a
// position that has not been read yet, so the source can learn from the
// parse's progress which terminals may come next (the terminals expected by
// the items carried to that position).
//
// The stream only grows: tokens are appended, the exhausted flag is set once,
// and type names that the grammar lacks are collected with the ids they got.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "engine/earley/scan.h"
#include "engine/lalr/parse_table.h"
#include "engine/lex/custom.h"
#include "engine/lex/postlex.h"

namespace quenvik {

class LazyTokenStream final : public TokenListInput {
 public:
  // `table` gives the terminal names that type names resolve against.
  LazyTokenStream(std::shared_ptr<GuardedCustomSource> source, std::shared_ptr<const ParseTable> table,
                  std::unique_ptr<PostLexProcessor> postlex);

  // The type names outside the grammar, or null while there were none.
  const std::shared_ptr<ExtraTokenNames>& extra_names() const noexcept {
    return std::get<PostLexUpstream::Custom>(upstream_.value).extra_types;
  }
  bool exhausted() const noexcept { return exhausted_; }

  // Pulls until a token stands at `position` or the stream ends; an error of
  // the source or post-lexer is returned as it is, the tokens before it kept.
  std::expected<bool, ParseError> try_matches_at(std::uint64_t position, std::span<const std::uint32_t> expected,
                                                 std::span<const std::uint32_t> carried_expected,
                                                 std::vector<ScanMatch>& out) override;

 private:
  std::shared_ptr<const ParseTable> table_;
  PostLexUpstream upstream_;  // the custom source, asked without a parser state
  std::unique_ptr<PostLexProcessor> postlex_;
  std::deque<LexedToken> queue_;
  bool exhausted_ = false;
};

}  // namespace quenvik
