// qv-dev ops of the grammar compiler: `load_grammar` reads grammar text into
// a definition table and lists the definitions, the %ignore names and the
// declared terminals.
#include "engine/compiler/grammar_builder.h"
#include "registry.h"

namespace qvdev {
namespace {

json op_load_grammar(const json& req) {
  auto text = field<std::string>(req, "grammar");
  auto source_path = field_or<std::string>(req, "source_path", "<string>");
  quenvik::GrammarBuilder builder;
  auto loaded = builder.load_grammar(text, source_path, nullptr);
  if (!loaded) return {{"error", loaded.error()}};

  json definitions = json::array();
  json declare = json::array();
  for (const std::string& name : builder.table.order) {
    const quenvik::Definition& def = builder.table.at(name);
    json priority = nullptr;
    if (const auto* rule = def.options.rule()) {
      if (rule->priority) priority = *rule->priority;
    } else if (const auto* term = def.options.terminal()) {
      priority = term->priority;
    }
    definitions.push_back(
        {{"name", name}, {"kind", def.is_term ? "term" : "rule"}, {"params", def.params}, {"priority", priority}});
    if (def.is_term && !def.tree) declare.push_back(name);
  }
  return {{"definitions", std::move(definitions)}, {"ignore", builder.ignore}, {"declare", std::move(declare)}};
}

QV_DEV_OP("load_grammar", op_load_grammar);

}  // namespace
}  // namespace qvdev
