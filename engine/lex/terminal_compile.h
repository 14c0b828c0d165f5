// One terminal compiled alone, and scanner build errors as lexer build
// errors. The lexer build checks every terminal by compiling a scanner over
// it alone, so that a refusal names the terminal and shows its pattern; the
// same mapping serves the lexer's own multi-terminal scanners.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "engine/lex/lexer_build_error.h"
#include "engine/lex/scanner.h"

namespace quenvik {

// What a lexer build knows of its terminals when it compiles them: names and
// translated regexps by terminal id, the global flags, and each regexp
// compiled alone with those flags (by id; empty or null entries are
// compiled when needed).
struct TerminalTexts {
  std::span<const std::string> names;
  std::span<const std::string> translated;
  std::uint32_t g_regex_flags = 0;
  std::span<const std::shared_ptr<const regex::AlonePattern>> alone = {};

  // The scan pattern of terminal `id`, with its compiled form when known.
  ScanPattern scan_pattern(std::uint32_t id) const;
};

// A scanner over terminal `id` alone (general-regex engine, whatever engine
// the lexer uses: this only checks that the pattern compiles).
std::expected<Scanner, LexerBuildError> compile_single_terminal(const TerminalTexts& context, std::uint32_t id);

// The lexer build error for a scanner build error: the terminal id becomes
// its name (empty when unknown) and the reason shows the translated regexp.
LexerBuildError scanner_error_to_build_error(const ScannerBuildError& error, std::span<const std::string> names,
                                             std::span<const std::string> translated);

}  // namespace quenvik
