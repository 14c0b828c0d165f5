// Test helpers for lexer and parser suites: terminal definitions from a
// name and a literal string or a regular expression, with optional flags and
// priority.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "engine/pattern/terminal.h"

namespace terminal_test {

inline quenvik::TerminalDef lit(std::string name, std::string value, std::string flags = "",
                                std::int32_t priority = 0) {
  quenvik::TerminalDef t;
  t.name = std::move(name);
  t.pattern.kind = quenvik::PatternKind::PatternStr;
  t.pattern.value = std::move(value);
  t.pattern.flags = std::move(flags);
  t.priority = priority;
  return t;
}

inline quenvik::TerminalDef re(std::string name, std::string value, std::string flags = "", std::int32_t priority = 0) {
  quenvik::TerminalDef t = lit(std::move(name), std::move(value), std::move(flags), priority);
  t.pattern.kind = quenvik::PatternKind::PatternRE;
  return t;
}

}  // namespace terminal_test
