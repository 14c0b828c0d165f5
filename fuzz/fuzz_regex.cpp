// Fuzz harness of the regex engines: one to three patterns go through the
// dialect parser; when every one is regular, the NFA simulation, the general
// regex, the lazy DFA (default and smallest capacity), the dense DFA and the
// backtracking engine search the text from every character start, over all
// patterns and over each one alone, and must agree (tests/engine's
// regex_engines.h runs them). A pattern outside the regular subset (look-
// around, back-references, atomic groups) still goes through the backtracking
// engine's emitter and compile.
//
// Input: one byte of flags (bit 0 i, bit 1 m, bit 2 s, bit 3 x), then fields:
// the patterns, and last the text (a single field is a pattern with an empty
// text). Only valid UTF-8 texts are searched.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/utf8.h"
#include "engine/regex/backtrack.h"
#include "engine/regex/syntax.h"
#include "harness.h"
#include "tests/engine/support/regex_engines.h"

namespace {

using namespace quenvik::regex;

constexpr std::size_t kMaxFuzzPatterns = 3;
constexpr std::size_t kMaxPatternBytes = 256;
constexpr std::size_t kMaxTextBytes = 64;

bool char_start(std::string_view text, std::size_t pos) {
  return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  std::uint8_t options = in.byte();
  SyntaxSettings settings;
  settings.case_insensitive = options & 1;
  settings.multi_line = options & 2;
  settings.dot_matches_newline = options & 4;
  settings.ignore_whitespace = options & 8;
  std::vector<std::string_view> fields;
  while (!in.at_end() && fields.size() <= kMaxFuzzPatterns) fields.push_back(in.field());
  if (fields.empty()) return 0;
  std::string_view text = fields.size() > 1 ? fields.back() : std::string_view();
  if (fields.size() > 1) fields.pop_back();
  if (text.size() > kMaxTextBytes || quenvik::find_invalid_utf8(text) != std::string_view::npos) return 0;

  std::vector<Hir> hirs;
  std::vector<ParsedPattern> parsed;
  bool regular = true;
  for (std::string_view p : fields) {
    if (p.size() > kMaxPatternBytes) return 0;
    auto pp = parse_pattern(p, settings);
    if (!pp) return 0;
    auto h = lower_to_hir(*pp);
    if (!h) {
      regular = false;
      (void)BacktrackRegex::compile_parsed(*pp);
    } else {
      hirs.push_back(std::move(*h));
    }
    parsed.push_back(std::move(*pp));
  }
  if (!regular) return 0;

  std::optional<regex_engines::Engines> engines;
  try {
    engines.emplace(hirs);
  } catch (const std::runtime_error&) {
    return 0;  // over the automaton size limits
  }
  std::vector<const ParsedPattern*> parts;
  for (const ParsedPattern& pp : parsed) parts.push_back(&pp);
  if (auto bt = BacktrackRegex::compile_union(parts, UnionForm::Search)) engines->backtracking = std::move(*bt);
  engines->tolerate_backtracking_errors = true;

  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    if (!char_start(text, pos)) continue;
    for (int only = -1; only < static_cast<int>(hirs.size()); ++only) {
      std::optional<PatternId> pattern;
      if (only >= 0) pattern = static_cast<PatternId>(only);
      std::string disagree;
      engines->run(text, pos, pattern, disagree);
      if (!disagree.empty()) {
        std::string patterns;
        for (std::string_view p : fields) patterns += " /" + fuzz::shown(p) + "/";
        fuzz::fault("engines disagree: " + disagree + "flags " + std::to_string(options & 15) + " patterns" + patterns +
                    " text '" + fuzz::shown(text) + "' pos " + std::to_string(pos) + " only " + std::to_string(only));
      }
    }
  }
  return 0;
}
