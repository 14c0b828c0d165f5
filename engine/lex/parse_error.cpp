// Kind names of the parse error, as the Python layer passes them to the
// registered error builder.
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
  }
  return "";
}

}  // namespace quenvik
