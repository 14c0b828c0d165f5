// Grammar texts shared by the benchmarks that compile, save and load
// grammars: the generated grammar of the test fixtures
// (tests/engine/fixtures/generated_grammar.h), and the built-in Python
// grammar, taken from the built-in grammars that the library carries (absent
// while the library carries none).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/grammars/builtin_grammars.h"
#include "tests/engine/fixtures/generated_grammar.h"

namespace qvbench {

inline constexpr const char* kPythonStart = "file_input";

using qvfixture::generated_grammar;

inline std::optional<std::string> python_grammar_text() {
  auto builtin = quenvik::load_builtin_grammar(std::nullopt, "python.tolm");
  if (!builtin) return std::nullopt;
  return std::move(builtin->second);
}

}  // namespace qvbench
