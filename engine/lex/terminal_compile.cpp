// Single-terminal compiles and the scanner-to-lexer error mapping (see
// terminal_compile.h).
#include "engine/lex/terminal_compile.h"

#include "engine/base/common.h"
#include "engine/base/quoted.h"

namespace quenvik {

// Turns terminal ids into scan patterns, compiles one such pattern as a scanner of its own, and
// rewrites a scanner build error as a lexer build error. The terminal id is the link: it is stored
// in the pattern and, in an error, indexes the names and translated texts, so those lists must be
// in id order.
ScanPattern TerminalTexts::scan_pattern(std::uint32_t id) const {
  if (id >= translated.size())
    throw InternalError("internal: terminal id " + std::to_string(id) + " has no translated regexp");
  // The list of compiled forms may be shorter than the texts: with two entries, id 3 gets null and
  // the scanner build compiles the text itself.
  return ScanPattern{translated[id], id, id < alone.size() ? alone[id] : nullptr};
}

std::expected<Scanner, LexerBuildError> compile_single_terminal(const TerminalTexts& context, std::uint32_t id) {
  std::vector<ScanPattern> one;
  one.push_back(context.scan_pattern(id));
  auto scanner = build_scanner(std::move(one), context.g_regex_flags, FastEngine::Meta);
  if (!scanner)
    return std::unexpected(scanner_error_to_build_error(scanner.error(), context.names, context.translated));
  return std::move(*scanner);
}

LexerBuildError scanner_error_to_build_error(const ScannerBuildError& error, std::span<const std::string> names,
                                             std::span<const std::string> translated) {
  if (const auto* u = std::get_if<ScannerBuildError::UnsupportedFlags>(&error.value))
    return {LexerBuildError::UnsupportedGlobalFlags{u->flags}};
  const auto& c = std::get<ScannerBuildError::Uncompilable>(error.value);
  // Unlike scan_pattern, an unknown id does not throw here, so the original reason still gets
  // through.
  std::string name = c.terminal < names.size() ? names[c.terminal] : std::string();
  std::string reason = c.reason;
  if (c.terminal < translated.size()) reason += "; pattern: /" + message_excerpt(translated[c.terminal]) + "/";
  return {LexerBuildError::Uncompilable{std::move(name), std::move(reason)}};
}

}  // namespace quenvik
