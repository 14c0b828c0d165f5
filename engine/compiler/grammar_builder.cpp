// Defining, overriding and extending names in a GrammarBuilder's table; see
// grammar_builder.h. Loading itself is in load_grammar.cpp.
#include "engine/compiler/grammar_builder.h"

#include "engine/base/quoted.h"

namespace quenvik {

namespace {

std::string kind_word(bool is_term) { return is_term ? "terminal" : "rule"; }

}  // namespace

// Every check comes before the table is touched, so a refused definition leaves it as it was. The
// lookup goes by name alone: a rule and a terminal cannot share a name.
std::expected<void, std::string> GrammarBuilder::define(UnpackedDefinition def, bool override_existing) {
  const bool exists = table.find(def.name) != nullptr;
  if (exists && !override_existing)
    return std::unexpected(std::string(def.is_term ? "Terminal" : "Rule") + " '" + message_excerpt(def.name) +
                           "' defined more than once");
  if (!exists && override_existing)
    return std::unexpected("Cannot override a nonexisting " + kind_word(def.is_term) + " " + message_excerpt(def.name));
  if (def.name.size() >= 2 && def.name.starts_with("__"))
    return std::unexpected("Names starting with double-underscore are reserved (Error at " + message_excerpt(def.name) +
                           ")");
  // Terminals hold another option type and are left alone. The builder's flag can only switch the
  // rule's own setting on, never off.
  if (auto* rule = std::get_if<DefinitionOptions::Rule>(&def.options.value))
    rule->keep_all_tokens = rule->keep_all_tokens || keep_all_tokens;
  Definition definition;
  definition.params = std::move(def.params);
  definition.tree = std::move(def.tree);
  definition.options = std::move(def.options);
  definition.is_term = def.is_term;
  insert_definition(std::move(def.name), std::move(definition));
  return {};
}

void GrammarBuilder::insert_definition(std::string name, Definition definition) {
  // try_emplace leaves `definition` alone when the name is already a key.
  auto [it, inserted] = table.definitions.try_emplace(name, std::move(definition));
  if (inserted) {
    // Only a new key is appended, so a replaced name stays listed once: with order a, b, c,
    // replacing b leaves a, b, c.
    table.order.push_back(std::move(name));
  } else {
    it->second = std::move(definition);
  }
}

std::expected<void, std::string> GrammarBuilder::extend(UnpackedDefinition def) {
  const std::string kind = kind_word(def.is_term);
  Definition* existing = table.find(def.name);
  if (existing == nullptr)
    return std::unexpected("Can't extend " + kind + " " + message_excerpt(def.name) + " as it wasn't defined before");
  if (existing->is_term != def.is_term)
    return std::unexpected("Cannot extend " + kind + " " + message_excerpt(def.name) +
                           " - one is a terminal, while the other is not.");
  // Old and new alternatives end up under one parameter list, the existing one, so the two must
  // agree.
  if (existing->params != def.params)
    return std::unexpected("Cannot extend " + kind + " with different parameters: " + message_excerpt(def.name));
  if (!existing->tree)
    return std::unexpected("Can't extend " + kind + " " + message_excerpt(def.name) + " - it is abstract.");
  std::vector<ExprAlternative> alternatives;
  // A statement without a tree adds nothing, and the old alternatives go back unchanged.
  if (def.tree) alternatives = std::move(def.tree->alternatives);
  auto& old = existing->tree->alternatives;
  // Two new alternatives and three old ones give five: the new at 0 and 1, the old at 2 to 4.
  alternatives.reserve(alternatives.size() + old.size());
  for (ExprAlternative& alt : old) alternatives.push_back(std::move(alt));
  // Only the alternatives change; the existing options stay and those of the statement are
  // dropped.
  existing->tree->alternatives = std::move(alternatives);
  return {};
}

}  // namespace quenvik
