/*
 * Gives a build error's kind name from `kind` alone and its text from `detail` alone, so nothing
 * here notices when the two disagree.
 */
#include "engine/instance/build_error.h"

namespace quenvik {

const char* build_error_kind_name(BuildError::Kind kind) {
  switch (kind) {
    case BuildError::Kind::Grammar:
      return "grammar";
    case BuildError::Kind::Configuration:
    case BuildError::Kind::Configuration2:
      return "configuration";
    case BuildError::Kind::Lexer:
      return "lexer";
    case BuildError::Kind::Load:
      return "load";
  }
  // Reached only by a value that is none of the enumerators.
  return "configuration";
}

std::string display_build_error(const BuildError& error) {
  if (const auto* lexer = std::get_if<LexerBuildError>(&error.detail)) return lexer->message();
  return std::get<std::string>(error.detail);
}

}  // namespace quenvik
