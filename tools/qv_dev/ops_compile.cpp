// qv-dev op `compile`: compiles grammar text with the compile options (the
// import directories become file loaders) and shows what the compile gives: terminals in final order, the name lists,
// the rule records, the start names, the used files and the table's state count.
#include <memory>

#include "engine/compiler/compiled_grammar.h"
#include "engine/instance/instance_options.h"
#include "instance_request.h"
#include "registry.h"

namespace qvdev {
namespace {

// A missing field and a null one are different requests: missing gives Auto, null gives None.
// Testing for null first also keeps it away from the string read below.
quenvik::PriorityMode priority_field(const json& req) {
  auto it = req.find("priority");
  if (it == req.end()) return quenvik::PriorityMode::Auto;
  if (it->is_null()) return quenvik::PriorityMode::None;
  auto mode = quenvik::priority_mode_named(field<std::string>(req, "priority"));
  if (!mode) throw BadRequest("field \"priority\" must be \"auto\", \"normal\", \"invert\" or null");
  return *mode;
}

json op_compile(const json& req) {
  const auto text = field<std::string>(req, "grammar");
  quenvik::CompileOptions options;
  // Without "start" the compile gets a list of one name, "start".
  options.start = field_or<std::vector<std::string>>(req, "start", {"start"});
  if (auto it = req.find("source_path"); it != req.end() && !it->is_null())
    options.source_path = field<std::string>(req, "source_path");
  // `loaders` owns the objects and the options only borrow raw pointers to them, so this vector
  // must stay alive until compile_grammar has returned. Passing the result on as a temporary would
  // leave the pointers dangling.
  const auto loaders = file_import_loaders(field_or<std::vector<std::string>>(req, "import_paths", {}));
  for (const auto& loader : loaders) options.import_loaders.push_back(loader.get());
  options.keep_all_tokens = field_or<bool>(req, "keep_all_tokens", false);
  // This option and "lalr" are on unless the request turns them off; the other switches here start
  // off.
  options.maybe_placeholders = field_or<bool>(req, "maybe_placeholders", true);
  options.lalr = field_or<bool>(req, "lalr", true);
  options.collect_used_files = field_or<bool>(req, "collect_used_files", false);
  options.priority = priority_field(req);

  // The options are moved away here, so anything needed from them must be read before this call.
  auto compiled = quenvik::compile_grammar(text, std::move(options));
  if (!compiled) return {{"error", compiled.error()}};

  // Starts as an explicit array because a default json is null: a grammar with no terminals then
  // shows [] and not null. The same holds for the other lists below.
  json terminals = json::array();
  for (const quenvik::TerminalDef& t : compiled->lexer_conf.terminals) {
    terminals.push_back({{"name", t.name},
                         {"kind", t.pattern.kind == quenvik::PatternKind::PatternStr ? "str" : "re"},
                         {"value", t.pattern.value},
                         {"flags", t.pattern.flags},
                         {"priority", t.priority}});
  }
  // A reference into `compiled`, which must therefore outlive the building of the answer.
  const quenvik::ParseTable& table = compiled->parse_table;
  json rules = json::array();
  for (const quenvik::RuleRecord& r : table.rules) {
    json expansion = json::array();
    // Symbols are shown by name alone, so the answer does not mark which are terminals.
    for (const quenvik::Symbol& s : r.expansion) expansion.push_back(s.name);
    rules.push_back({{"origin", r.origin},
                     {"expansion", std::move(expansion)},
                     {"alias", r.alias ? json(*r.alias) : json(nullptr)},
                     {"order", r.order},
                     {"expand1", r.expand1},
                     {"keep_all_tokens", r.keep_all_tokens},
                     {"priority", r.priority ? json(*r.priority) : json(nullptr)},
                     {"empty_indices", r.empty_indices}});
  }
  json used_files = json::array();
  // Each file becomes a two-element list, its path and whether it is from the standard library.
  for (const quenvik::UsedFile& f : compiled->used_files) used_files.push_back({f.path, f.from_stdlib});
  return {{"terminals", std::move(terminals)},
          {"ignore", compiled->lexer_conf.ignore},
          {"id_to_token", table.id_to_token},
          {"nonterm_names", table.nonterm_names},
          {"display_names", table.display_names},
          {"rules", std::move(rules)},
          {"start", compiled->start},
          {"used_files", std::move(used_files)},
          {"states", table.state_count}};
}

QV_DEV_OP("compile", op_compile);

}  // namespace
}  // namespace qvdev
