// Post-lexers: processors between a token source and a parser that may drop,
// add or change tokens. A grammar instance holds a `PostLex` (the
// configuration); each parse binds it to the grammar's terminal names and
// gets a `PostLexProcessor`, which pulls its input one token at a time from a
// `PostLexUpstream` with `next_stream_token` and appends its output to a
// caller-owned queue.
//
// The native post-lexer is the Indenter (`IndentConfig` binds to `Indenter`):
// it turns line feeds and the blanks after them into indent and dedent tokens,
// ignoring line feeds inside brackets. Indentation sums saturate at the u64
// maximum, so a huge `tab_len` cannot wrap around into a wrong level. Two
// rules of Python's tokenizer are switched on by the configuration (Python's
// indenter sets them, a plain indenter does not): a last line without a line
// end is ended where the text ends, and the opening quotes of a triple-quoted
// string that never closes are refused where they stand.
//
// The upstream's token-for-state and basic-run variants reach their lexers
// through the small interfaces `StateTokenStep` and `BasicRunStep`: the LALR
// run and the lexers implement them over their own state.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/lex/custom.h"
#include "engine/lex/lexed_token.h"
#include "engine/lex/parse_error.h"

namespace quenvik {

// One pull from an upstream: a token, none at the end of the stream, or the
// error that ends it.
using StreamToken = std::expected<std::optional<LexedToken>, ParseError>;

// The next token for a parser state from the run's token source (text,
// scratch and tables are the implementation's), with every outcome that is
// not a token already converted into the run's parse error. The end of input
// is a token whose text is absent.
class StateTokenStep {
 public:
  virtual std::expected<LexedToken, ParseError> next_token_for_state(std::uint32_t state) = 0;
  // The text the source lexes, for wording its errors; empty for a source
  // without one.
  virtual std::string_view source_text() const { return {}; }
  // The run's live position (just after the last token it gave); null for a
  // source without one.
  virtual const LineCounter* counter() const { return nullptr; }

 protected:
  ~StateTokenStep() = default;
};

// One step of a basic lexer run over its text: `dont_ignore` returns
// %ignore'd tokens too.
class BasicRunStep {
 public:
  virtual LexResult next_token(bool dont_ignore) = 0;
  // The text the run lexes, for wording its errors.
  virtual std::string_view source_text() const { return {}; }
  // The run's live position (just after the last token it gave); null for a
  // run without one.
  virtual const LineCounter* counter() const { return nullptr; }

 protected:
  ~BasicRunStep() = default;
};

// Type names of custom tokens that are not terminals of the grammar: the
// n-th occurrence gets the id `base` + n, `base` being the number of terminal
// names. Only grows.
struct ExtraTokenNames {
  std::uint64_t base = 0;
  std::vector<std::string> types;
};

struct PostLexUpstream {
  // Tokens for the live parser state; the owner keeps `state` up to date.
  struct StateSource {
    std::uint32_t state = 0;
    StateTokenStep* step = nullptr;
  };
  // A basic lexer run; stays exhausted after its end or its first error.
  struct BasicRun {
    BasicRunStep* lexer = nullptr;
    bool exhausted = false;
    bool dont_ignore = false;
  };
  // A custom token source, asked without a parser state. `names` are the
  // grammar's terminal names in id order and must outlive the upstream.
  struct Custom {
    std::shared_ptr<GuardedCustomSource> source;
    std::span<const std::string> names;
    std::optional<std::vector<std::uint32_t>> accepted;
    std::shared_ptr<ExtraTokenNames> extra_types;
  };

  std::variant<StateSource, BasicRun, Custom> value;
};

StreamToken next_stream_token(PostLexUpstream& upstream);

// The text an upstream lexes (its errors' positions refer to it); empty for
// a custom source, which has none.
std::string_view upstream_text(const PostLexUpstream& upstream);

// The live position of an upstream's lexer run; null for a custom source.
const LineCounter* upstream_counter(const PostLexUpstream& upstream);

class PostLexProcessor {
 public:
  virtual ~PostLexProcessor() = default;
  // Appends zero or more tokens to `queue`; answers whether more may follow.
  virtual std::expected<bool, ParseError> postlex_next(PostLexUpstream& upstream, std::deque<LexedToken>& queue) = 0;
  // An independent copy with the current state, or none when the processor
  // cannot be copied.
  virtual std::unique_ptr<PostLexProcessor> clone_postlex() const = 0;
};

class PostLex {
 public:
  virtual ~PostLex() = default;
  // A processor for one parse, or the message why this grammar cannot serve.
  virtual std::expected<std::unique_ptr<PostLexProcessor>, std::string> bind_postlex(
      std::span<const std::string> names) const = 0;
  // Terminal names that every parser state must accept.
  virtual std::vector<std::string> always_accept() const = 0;
  // Terminal names that the processor refuses wherever their tokens come: no
  // text can supply them where a parser state "expects" them, so the
  // expected terminals that an error shows leave them out.
  virtual std::vector<std::string> never_expected() const { return {}; }
};

// Takes the names that `postlex` (may be null) never lets through out of the
// error's expected terminals: an unexpected token's or the end of input's
// expected list, unexpected characters' allowed list.
void hide_never_expected(ParseError& error, const PostLex* postlex);

// The Indenter's configuration.
class IndentConfig final : public PostLex {
 public:
  std::string nl_type;
  std::vector<std::string> open_paren_types;
  std::vector<std::string> close_paren_types;
  std::string indent_type;
  std::string dedent_type;
  std::uint64_t tab_len = 0;
  // Python's tokenizer ends a last line that has no line end: a text that
  // does not end with a line end is read as if "\n" followed it, with every
  // token where it is. A line-feed token that runs to the end of the text ends
  // the line there (no indentation after it), and at the end of input a line
  // that is still open outside brackets gets a line-feed token of empty text
  // at the end of the text, before the closing dedents.
  bool end_last_line = false;
  // The terminal whose token is the opening quotes of a triple-quoted string
  // that never closes; such a token is refused at its position. Empty (or a
  // name the grammar lacks): no such terminal.
  std::string unterminated_long_string_type;

  std::expected<std::unique_ptr<PostLexProcessor>, std::string> bind_postlex(
      std::span<const std::string> names) const override;
  std::vector<std::string> always_accept() const override { return {nl_type}; }
  std::vector<std::string> never_expected() const override;
};

// The bound Indenter of one parse.
class Indenter final : public PostLexProcessor {
 public:
  std::expected<bool, ParseError> postlex_next(PostLexUpstream& upstream, std::deque<LexedToken>& queue) override;
  std::unique_ptr<PostLexProcessor> clone_postlex() const override { return std::make_unique<Indenter>(*this); }

  // Open indentation levels, bottom first; never empty (base entry 0).
  const std::vector<std::uint64_t>& indent_stack() const noexcept { return indent_stack_; }
  const std::optional<ParseError::Postlex>& latched_error() const noexcept { return latched_error_; }
  std::int64_t paren_level() const noexcept { return paren_level_; }

 private:
  friend class IndentConfig;
  Indenter() = default;

  void handle_line_feed(LexedToken&& token, bool ends_text, std::deque<LexedToken>& queue);
  void end_open_line(const PostLexUpstream& upstream, std::deque<LexedToken>& queue);

  std::vector<std::uint64_t> indent_stack_{0};
  std::optional<ParseError::Postlex> latched_error_;
  // Per terminal id: +1 opening bracket, -1 closing bracket, 0 otherwise.
  std::vector<std::int8_t> paren_flags_;
  std::uint64_t tab_len_ = 0;
  std::int64_t paren_level_ = 0;
  bool has_last_positions_ = false;
  TokenPositions last_positions_{};
  std::uint32_t nl_id_ = 0;
  std::uint32_t indent_id_ = 0;
  std::uint32_t dedent_id_ = 0;
  // Python's rules (see IndentConfig). `line_open_`: the last token pulled was
  // not a line feed. A refused unterminated string is reported on every later
  // call, like a latched dedent error.
  bool end_last_line_ = false;
  bool line_open_ = false;
  std::optional<std::uint32_t> unterminated_id_;
  std::optional<ParseError> refusal_;
};

}  // namespace quenvik
