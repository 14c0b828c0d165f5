// The engine's parse error: how a lex, post-lex, parse or interactive step
// reports an expected failure. The lexers, the post-lexers, the LALR driver,
// the Earley parser and the grammar instance build it; only the Python layer
// turns it into an exception (by kind name and payload).
//
// A Python exception raised inside a custom token source travels through the
// engine as a `ForeignHandle`: the engine never looks inside it, and the
// Python layer's implementation releases the object with the interpreter lock
// held. Copies of a `ParseError` share that handle by reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenvik {

// An error object of the host (a Python exception), opaque to the engine. The
// Python layer derives from it; the engine only moves and shares it.
class ForeignHandle {
 public:
  virtual ~ForeignHandle() = default;
};

enum class ParseErrorKind : std::uint8_t {
  UnexpectedToken,
  UnexpectedCharacters,
  Callback,
  Postlex,
  UnexpectedEof,
  Foreign,
  Unsupported,
  Configuration,
  Grammar,
};

struct ParseError {
  // A token that the parser state does not accept. Positions are absent where
  // the token had none; `expected` holds terminal names sorted bytewise.
  struct UnexpectedToken {
    std::string token_type;
    std::string token_value;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
    std::optional<std::uint32_t> pos_in_stream;
    std::optional<std::uint32_t> end_line;
    std::optional<std::uint32_t> end_column;
    std::optional<std::uint32_t> end_pos;
    std::optional<std::uint32_t> state;
    std::vector<std::string> expected;
  };
  // No terminal matches at a position; `char_` is the offending code point.
  // `reason`, when not empty, says why the characters there cannot begin a
  // token (an unterminated string) and stands in the message instead of the
  // allowed terminals.
  struct UnexpectedCharacters {
    std::uint32_t char_ = 0;
    std::uint32_t char_pos = 0;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::vector<std::string> allowed;
    std::optional<std::uint32_t> state;
    std::string reason;
  };
  // Failed callbacks, the input ceiling, "internal: " states, driver messages.
  struct Callback {
    std::string message;
  };
  // A post-lexer's own failure (an Indenter error, a bind refusal). An
  // Indenter error has the place where the badly indented line begins, so
  // that the user can find that line; a refusal has no place.
  struct Postlex {
    std::string message;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
  };
  struct UnexpectedEof {
    std::vector<std::string> expected;
  };
  // A host exception carried whole, so that the very same exception is raised
  // again; `error` may be empty (then only the message is known).
  struct Foreign {
    std::string message;
    std::shared_ptr<ForeignHandle> error;
  };
  struct Unsupported {
    std::string message;
  };
  struct Configuration {
    std::string message;
  };
  // A fault of the grammar that only a parse meets: a run of reductions
  // that goes round for ever (engine/lalr/state.h), named in the words of
  // the build's refusal. Not a syntax error: error recovery never sees it.
  struct Grammar {
    std::string message;
  };

  using Variant = std::variant<UnexpectedToken, UnexpectedCharacters, Callback, Postlex, UnexpectedEof, Foreign,
                               Unsupported, Configuration, Grammar>;
  Variant value;

  static ParseError callback(std::string message) { return {Callback{std::move(message)}}; }
  static ParseError postlex(std::string message) { return {Postlex{std::move(message), std::nullopt, std::nullopt}}; }
  static ParseError unsupported(std::string message) { return {Unsupported{std::move(message)}}; }
  static ParseError configuration(std::string message) { return {Configuration{std::move(message)}}; }
  static ParseError grammar(std::string message) { return {Grammar{std::move(message)}}; }

  // The variant order above is the kind order.
  ParseErrorKind kind() const noexcept { return static_cast<ParseErrorKind>(value.index()); }

  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get_if() noexcept {
    return std::get_if<T>(&value);
  }
};

// The kind name the Python side receives ("unexpected_token", ...); the
// wrapped foreign error has none and gives "".
std::string_view parse_error_kind_name(ParseErrorKind kind) noexcept;

// The text of an error of a kind that carries one (callback, post-lexer,
// foreign, unsupported, configuration, grammar); none for an unexpected token, an
// unexpected character or the end of input, whose text each reader writes
// from the fields in its own form.
std::optional<std::string_view> parse_error_message(const ParseError& error);

}  // namespace quenvik
