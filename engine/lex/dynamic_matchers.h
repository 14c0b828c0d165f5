// The per-terminal matchers of dynamic (scannerless) lexing: one scanner per
// terminal, each over that terminal's pattern alone, so that the Earley
// recognizer can ask at any position whether a given terminal matches there
// and how far, and the terminals' priorities in the same order. A grammar
// instance builds them for its dynamic lexer kinds; the Earley scan reads them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine/lex/lexer.h"
#include "engine/lex/scanner.h"

namespace quenvik {

struct DynamicMatchers {
  // By terminal id; a null entry never matches.
  std::vector<std::shared_ptr<const Scanner>> scanners;
  std::vector<std::int32_t> priorities;  // by terminal id
};

// One matcher per terminal of `conf`, in order, with the configuration's
// global flags and the process's automaton choice (QV_ENGINE; the
// configuration's own choice serves the token lexers only). The first
// failure stops the build: "Bad regexp in token {}: {}" (name, regexp text)
// when the pattern's width cannot be measured, "Dynamic Earley doesn't allow
// zero-width regexps", or the scanner build's display text.
std::expected<DynamicMatchers, std::string> build_dynamic_matchers(const LexerConf& conf);

}  // namespace quenvik
