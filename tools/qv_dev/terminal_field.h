// A terminal definition as qv-dev requests give it: {name, kind: "str"|"re",
// value, flags: "" (letters), priority: 0}. Shared by the lexer and parse ops;
// the parse op also knows "declared" terminals and checks for them first.
#pragma once

#include <cstdint>
#include <string>

#include "engine/pattern/terminal.h"
#include "registry.h"

namespace qvdev {

inline quenvik::TerminalDef terminal_field(const json& t, const char* kinds_wanted = "\"str\" or \"re\"") {
  using quenvik::PatternKind;
  if (!t.is_object()) throw BadRequest("a terminal is an object");
  quenvik::TerminalDef def;
  def.name = field<std::string>(t, "name");
  const std::string kind = field<std::string>(t, "kind");
  if (kind == "str") {
    def.pattern.kind = PatternKind::PatternStr;
  } else if (kind == "re") {
    def.pattern.kind = PatternKind::PatternRE;
  } else {
    throw BadRequest(std::string("field \"kind\" must be ") + kinds_wanted);
  }
  def.pattern.value = field<std::string>(t, "value");
  def.pattern.flags = field_or<std::string>(t, "flags", "");
  def.priority = field_or<std::int32_t>(t, "priority", 0);
  return def;
}

}  // namespace qvdev
