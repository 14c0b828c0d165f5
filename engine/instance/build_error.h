// The failure of building a grammar instance, a raw lexer or an import list:
// option refusals, compiler messages, lexer build errors and saved-grammar
// load errors. The Python layer maps each variant to an error kind.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "engine/lex/lexer_build_error.h"

namespace quenvik {

struct BuildError {
  enum class Kind : std::uint8_t {
    Grammar,         // "grammar": compiler messages, dynamic-lexer refusals
    Configuration,   // "configuration": option refusals
    Lexer,           // "lexer": a basic or contextual lexer build failed
    Load,            // "load": saved-grammar JSON, format version, saved options
    Configuration2,  // "configuration": the second configuration variant
  };
  Kind kind = Kind::Grammar;
  // The message of every variant but Lexer, which carries the lexer's error.
  std::variant<std::string, LexerBuildError> detail;

  static BuildError grammar(std::string m) { return {Kind::Grammar, std::move(m)}; }
  static BuildError configuration(std::string m) { return {Kind::Configuration, std::move(m)}; }
  static BuildError lexer(LexerBuildError e) { return {Kind::Lexer, std::move(e)}; }
  static BuildError load(std::string m) { return {Kind::Load, std::move(m)}; }
  static BuildError configuration2(std::string m) { return {Kind::Configuration2, std::move(m)}; }
};

// "grammar", "configuration", "lexer" or "load".
const char* build_error_kind_name(BuildError::Kind kind);
// The error's display text: its message, or the lexer error's display text.
std::string display_build_error(const BuildError& error);

}  // namespace quenvik
