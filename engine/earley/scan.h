// Where the Earley recognizer takes its terminals: the `EarleyInput`
// interface, which answers which of the expected terminals match at a
// position and where each match ends, and its simplest source, a token list
// lexed before recognition (`PrelexedTokens`). The dynamic (scannerless)
// source is in dynamic_scan.h, the custom token stream in token_stream.h.
//
// Positions are the input's own unit: token indexes for token inputs,
// character indexes for dynamic input. The recognizer never sees text.
//
// Results are written into vectors that the caller owns and reuses, so a
// position costs no allocation once they have grown.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/lex/lexed_token.h"
#include "engine/lex/parse_error.h"

namespace quenvik {

// One match offered to the recognizer: the token, the position where it ends
// and its terminal's priority (0 for lexed or streamed tokens).
struct ScanMatch {
  LexedToken token;
  std::uint64_t next = 0;
  std::int32_t priority = 0;
};

class EarleyInput {
 public:
  virtual ~EarleyInput() = default;

  // Replaces `out` with the matches at `position` of the terminals in
  // `expected` (listed terminal by terminal in that order, each terminal's
  // ends ascending).
  virtual void matches_at(std::uint64_t position, std::span<const std::uint32_t> expected,
                          std::vector<ScanMatch>& out) = 0;
  // The number of positions known so far; a token stream's count grows as it
  // is read.
  virtual std::uint64_t position_count() const = 0;
  // False when the input has no token or character at `position` (its end);
  // otherwise true, with `out` as matches_at fills it. `carried_expected` is
  // what a custom source or post-lexer is told the parser can accept.
  virtual std::expected<bool, ParseError> try_matches_at(std::uint64_t position,
                                                         std::span<const std::uint32_t> expected,
                                                         std::span<const std::uint32_t> carried_expected,
                                                         std::vector<ScanMatch>& out) = 0;
  // Replaces `out` with the ends of text matched by ignored terminals at
  // `position`, ascending and without repeats.
  virtual std::expected<void, ParseError> ignore_ends_at(std::uint64_t position, std::vector<std::uint64_t>& out) = 0;
};

// Inputs whose positions are the tokens of a list: a match is the token at a
// position, when its terminal is expected, and ends at the next position;
// there is no ignored text between tokens. The two token inputs differ only
// in how the list is filled.
class TokenListInput : public EarleyInput {
 public:
  const std::vector<LexedToken>& tokens() const noexcept { return tokens_; }
  // Hands the token list over (a recognition by position is done with it).
  std::vector<LexedToken> take_tokens() noexcept { return std::move(tokens_); }

  void matches_at(std::uint64_t position, std::span<const std::uint32_t> expected,
                  std::vector<ScanMatch>& out) override;
  std::uint64_t position_count() const override { return tokens_.size(); }
  std::expected<void, ParseError> ignore_ends_at(std::uint64_t, std::vector<std::uint64_t>& out) override {
    out.clear();
    return {};
  }

 protected:
  explicit TokenListInput(std::vector<LexedToken> tokens) : tokens_(std::move(tokens)) {}

  std::vector<LexedToken> tokens_;
};

// The whole input lexed before recognition.
class PrelexedTokens final : public TokenListInput {
 public:
  explicit PrelexedTokens(std::vector<LexedToken> tokens) : TokenListInput(std::move(tokens)) {}

  std::expected<bool, ParseError> try_matches_at(std::uint64_t position, std::span<const std::uint32_t> expected,
                                                 std::span<const std::uint32_t> carried_expected,
                                                 std::vector<ScanMatch>& out) override;
};

}  // namespace quenvik
