// Fuzz harness of the pattern layer: a Python pattern goes through the
// translation, and its translated text through what the lexer build asks of
// it (its width under the global flags, whether it may match a newline, and
// the analyses of backtracking-only patterns over its expression tree).
// Faults are crashes, sanitizer reports, internal errors and a reported
// construct outside the pattern.
//
// Input: one byte of options (bits 0-2: re.X, re.M, re.I for the
// translation; bit 3: re.S), then the pattern.
#include <cstdint>
#include <string>

#include "engine/pattern/py_regex.h"
#include "engine/pattern/slow_pattern.h"
#include "engine/pattern/terminal_regexp.h"
#include "engine/pattern/width.h"
#include "engine/regex/expr_tree.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenvik;
  if (size > 4096) return 0;
  fuzz::FuzzInput in(data, size);
  std::uint8_t options = in.byte();
  std::string_view pattern = in.field();
  PyRegexFlags flags;
  flags.verbose = options & 1;
  flags.multiline = options & 2;
  flags.ignore_case = options & 4;
  PyRegexTranslation t = translate_py_regex(pattern, flags);
  for (const FoundConstruct& c : t.constructs) {
    if (c.at >= pattern.size())
      fuzz::fault("construct " + std::string(construct_kind_name(c.kind)) + " reported at " + std::to_string(c.at) +
                  " of the " + std::to_string(pattern.size()) + "-byte pattern " + fuzz::shown(pattern));
  }
  std::uint32_t g_flags = (flags.verbose ? kReVerbose : 0) | (flags.multiline ? kReMultiline : 0) |
                          (flags.ignore_case ? kReIgnoreCase : 0) | ((options & 8) ? kReDotAll : 0);
  (void)pattern_width(t.text, g_flags);
  (void)regexp_may_match_newline(t.text, (options & 8) != 0);
  if (auto tree = regex::parse_expr_tree(t.text, regex::SyntaxSettings{})) {
    (void)min_width_before(*tree, 0);
    (void)max_width(*tree);
    (void)first_bytes(*tree);
  }
  return 0;
}
