// How the engine suites write a parse error in their expectations: "kind:
// message" for the kinds that carry a message (the wrapped foreign error,
// whose kind name is empty, as "foreign"); an unexpected token, unexpected
// characters or the end of input each suite writes from the fields it checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/lex/parse_error.h"

namespace test_support {

inline std::optional<std::string> kind_and_message(const quenvik::ParseError& error) {
  const auto message = quenvik::parse_error_message(error);
  if (!message) return std::nullopt;
  const std::string_view kind = quenvik::parse_error_kind_name(error.kind());
  return std::string(kind.empty() ? "foreign" : kind) + ": " + std::string(*message);
}

}  // namespace test_support
