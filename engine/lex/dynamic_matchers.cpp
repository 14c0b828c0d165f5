// Building the dynamic matchers (see dynamic_matchers.h). A terminal's
// matcher text is its Python `re` text after translation, except where the
// translation would change its meaning: with translate_python_regex off, a
// pattern in which the translation found anything at all keeps its own text
// (the scanner build then refuses what the engines cannot read); with it on,
// only a construct that has no rewrite keeps the own text.
#include "engine/lex/dynamic_matchers.h"

#include <algorithm>

#include "engine/base/quoted.h"
#include "engine/pattern/py_regex.h"
#include "engine/pattern/terminal_regexp.h"
#include "engine/pattern/width.h"

namespace quenvik {

namespace {

std::string matcher_text(const std::string& own, const PyRegexTranslation& translation, bool translate) {
  if (translation.constructs.empty()) return translation.text;
  if (!translate) return own;
  const bool unrewritable = std::any_of(translation.constructs.begin(), translation.constructs.end(),
                                        [](const FoundConstruct& c) { return !is_rewritten_construct(c.kind); });
  return unrewritable ? own : translation.text;
}

}  // namespace

std::expected<DynamicMatchers, std::string> build_dynamic_matchers(const LexerConf& conf) {
  DynamicMatchers out;
  out.scanners.reserve(conf.terminals.size());
  out.priorities.reserve(conf.terminals.size());
  const FastEngine engine = fast_engine_from_env();
  for (const TerminalDef& terminal : conf.terminals) {
    const std::string own = pattern_to_regexp(terminal.pattern);
    const PyRegexFlags flags = merge_regex_flags(terminal.pattern.flags, conf.g_regex_flags);
    const PyRegexTranslation translation = translate_py_regex(own, flags);
    std::string text = matcher_text(own, translation, conf.translate_python_regex);
    auto width = pattern_width(own, conf.g_regex_flags);
    if (!width)
      return std::unexpected("Bad regexp in token " + message_excerpt(terminal.name) + ": " + message_excerpt(own));
    if (width->min == 0) return std::unexpected(std::string("Dynamic Earley doesn't allow zero-width regexps"));
    std::vector<ScanPattern> patterns;
    patterns.push_back(ScanPattern{std::move(text), 0});
    auto scanner = build_scanner(std::move(patterns), conf.g_regex_flags, engine);
    if (!scanner) return std::unexpected(display_scanner_build_error(scanner.error()));
    out.scanners.push_back(std::make_shared<const Scanner>(std::move(*scanner)));
    out.priorities.push_back(terminal.priority);
  }
  return out;
}

}  // namespace quenvik
