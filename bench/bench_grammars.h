// Grammar texts shared by the benchmarks that compile, save and load
// grammars: a generated grammar of `kinds` statement kinds (keywords,
// optional groups, repetitions, a template, composed terminals), and the
// built-in Python grammar, taken from the built-in grammars that the library
// carries (absent while the library carries none).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/grammars/builtin_grammars.h"

namespace qvbench {

inline constexpr const char* kPythonStart = "file_input";

inline std::string generated_grammar(int kinds) {
  std::string g = "start: item*\n?item:";
  for (int i = 0; i < kinds; ++i) g += (i ? " | stmt_" : " stmt_") + std::to_string(i);
  g += "\n";
  for (int i = 0; i < kinds; ++i) {
    const std::string n = std::to_string(i);
    const std::string next = std::to_string((i + 1) % kinds);
    g += "stmt_" + n + ": \"kw_" + n + "\" NAME [\"(\" args \")\"] \"{\" body_" + n + "* \"}\"\n";
    g += "body_" + n + ": NAME \"=\" expr \";\" -> assign_" + n + "\n";
    g += "       | \"ret_" + n + "\" expr? \";\"\n";
    g += "       | stmt_" + next + "\n";
  }
  g += "args: sep{expr, \",\"}\n"
       "sep{x, d}: x (d x)*\n"
       "?expr: expr \"+\" term | expr \"-\" term | term\n"
       "?term: NAME | NUMBER | STRING | \"(\" expr \")\" | NAME \"[\" expr~1..3 \"]\"\n"
       "NAME: /[a-z_][a-z0-9_]*/\n"
       "NUMBER: DIGIT+ (\".\" DIGIT+)? | \"0x\" HEX+\n"
       "DIGIT: \"0\"..\"9\"\n"
       "HEX: DIGIT | \"a\"..\"f\" | \"A\"..\"F\"\n"
       "STRING: \"\\\"\" /[^\"]*/ \"\\\"\"\n"
       "%ignore /[ \\t\\n]+/\n";
  return g;
}

inline std::optional<std::string> python_grammar_text() {
  auto builtin = quenvik::load_builtin_grammar(std::nullopt, "python.tolm");
  if (!builtin) return std::nullopt;
  return std::move(builtin->second);
}

}  // namespace qvbench
