// One basic lexer run as a post-lexer upstream step (`BasicRunStep`): the
// lexer, the text and the run's scratch record, stepped with next_token or
// next_token_dont_ignore: the upstream of a post-lexer that reads a basic
// lexer without a parser state.
#pragma once

#include <string_view>

#include "engine/lex/lexer.h"
#include "engine/lex/postlex.h"

namespace quenvik {

class LexerRunStep final : public BasicRunStep {
 public:
  // All three must outlive the step; `scratch` belongs to a run over `text`.
  LexerRunStep(const BasicLexer& lexer, std::string_view text, LexerScratch& scratch)
      : lexer_(lexer), text_(text), scratch_(scratch) {}

  LexResult next_token(bool dont_ignore) override {
    return dont_ignore ? next_token_dont_ignore(lexer_, text_, scratch_) : quenvik::next_token(lexer_, text_, scratch_);
  }
  std::string_view source_text() const override { return text_; }
  const LineCounter* counter() const override { return &scratch_.counter; }

 private:
  const BasicLexer& lexer_;
  std::string_view text_;
  LexerScratch& scratch_;
};

}  // namespace quenvik
