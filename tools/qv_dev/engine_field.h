// The request field "engine" shared by qv-dev's lexer and scanner ops: which
// automaton kind a build uses. A null or missing field means the process's
// own choice from QV_ENGINE.
#pragma once

#include <string>

#include "engine/lex/scanner.h"
#include "registry.h"

namespace qvdev {

inline quenvik::FastEngine engine_field(const json& req) {
  using quenvik::FastEngine;
  auto it = req.find("engine");
  if (it == req.end() || it->is_null()) return quenvik::fast_engine_from_env();
  if (!it->is_string()) throw BadRequest("field \"engine\" has the wrong type");
  const std::string name = it->get<std::string>();
  if (name == "meta") return FastEngine::Meta;
  if (name == "lazy") return FastEngine::Lazy;
  if (name == "dense") return FastEngine::Dense;
  throw BadRequest("unknown engine " + name);
}

}  // namespace qvdev
