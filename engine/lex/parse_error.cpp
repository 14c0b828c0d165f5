// Kind names of the parse error, as the Python layer passes them to the
// registered error builder, and the message of the kinds that carry one.
#include "engine/lex/parse_error.h"

namespace quenvik {

std::string_view parse_error_kind_name(ParseErrorKind kind) noexcept {
  switch (kind) {
    case ParseErrorKind::UnexpectedToken:
      return "unexpected_token";
    case ParseErrorKind::UnexpectedCharacters:
      return "unexpected_characters";
    case ParseErrorKind::Callback:
      return "callback";
    case ParseErrorKind::Postlex:
      return "postlex";
    case ParseErrorKind::UnexpectedEof:
      return "unexpected_eof";
    case ParseErrorKind::Foreign:
      return "";
    case ParseErrorKind::Unsupported:
      return "unsupported";
    case ParseErrorKind::Configuration:
      return "configuration";
    case ParseErrorKind::Grammar:
      return "grammar";
  }
  return "";
}

std::optional<std::string_view> parse_error_message(const ParseError& error) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string_view> {
        if constexpr (requires { e.message; }) {
          return e.message;
        } else {
          return std::nullopt;
        }
      },
      error.value);
}

}  // namespace quenvik
