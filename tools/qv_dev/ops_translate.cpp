// qv-dev ops of the pattern translation: `translate` (a Python pattern into
// the engines' dialect, with the constructs found) and `pattern_to_regexp`
// (a terminal's pattern into its Python `re` text).
#include "engine/pattern/py_regex.h"
#include "engine/pattern/terminal_regexp.h"
#include "registry.h"

namespace qvdev {
namespace {

json op_translate(const json& req) {
  quenvik::PyRegexFlags flags;
  flags.verbose = field_or<bool>(req, "verbose", false);
  flags.multiline = field_or<bool>(req, "multiline", false);
  flags.ignore_case = field_or<bool>(req, "ignore_case", false);
  const auto result = quenvik::translate_py_regex(field<std::string>(req, "pattern"), flags);
  json constructs = json::array();
  for (const auto& found : result.constructs)
    constructs.push_back(json::array({found.at, static_cast<int>(found.kind)}));
  return {{"text", result.text}, {"constructs", constructs}, {"ends_in_comment", result.ends_in_comment}};
}

json op_pattern_to_regexp(const json& req) {
  quenvik::Pattern pattern;
  const auto kind = field<std::string>(req, "kind");
  if (kind == "str") {
    pattern.kind = quenvik::PatternKind::PatternStr;
  } else if (kind == "re") {
    pattern.kind = quenvik::PatternKind::PatternRE;
  } else {
    throw BadRequest("field \"kind\" must be \"str\" or \"re\"");
  }
  pattern.value = field<std::string>(req, "value");
  pattern.flags = field_or<std::string>(req, "flags", "");
  return {{"text", quenvik::pattern_to_regexp(pattern)}};
}

}  // namespace

QV_DEV_OP("translate", op_translate);
QV_DEV_OP("pattern_to_regexp", op_pattern_to_regexp);

}  // namespace qvdev
