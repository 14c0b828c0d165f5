// qv-dev op `table`: builds the LALR(1) table of a small rule set and shows
// its cells, start and end states and name lists.
#include <algorithm>

#include "engine/lalr/build.h"
#include "registry.h"

namespace qvdev {
namespace {

// Turns a JSON rule list into rule records, builds the LALR(1) table from them and writes the
// table out row by row. Names are settled first, because each symbol is classed by looking it up
// among the terminals and each record stores its origin and display name as positions in the name
// lists. Those same lists then go to the table builder, so their order must not change once ids
// are given out. A refused rule or table gives an "error" answer.
json op_table_build(const json& req) {
  auto rules_in = field<json>(req, "rules");
  if (!rules_in.is_array()) throw BadRequest("field \"rules\" has the wrong type");
  auto terminals = field<std::vector<std::string>>(req, "terminals");
  // The end marker is added only if the request lacks it, so a caller can choose its position
  // without getting it twice.
  if (std::find(terminals.begin(), terminals.end(), "$END") == terminals.end()) terminals.push_back("$END");
  auto starts = field<std::vector<std::string>>(req, "start");

  std::vector<std::string> nonterms;
  if (req.contains("nonterm_names") && !req["nonterm_names"].is_null()) {
    nonterms = field<std::vector<std::string>>(req, "nonterm_names");
  } else {
    // Without a given list, the origins are taken once each in order of first appearance: rules
    // for a, b, a give [a, b].
    for (const json& r : rules_in) {
      auto origin = field<std::string>(r, "origin");
      if (std::find(nonterms.begin(), nonterms.end(), origin) == nonterms.end()) nonterms.push_back(origin);
    }
  }

  std::vector<std::string> display_names;
  std::vector<quenvik::RuleRecord> records;
  for (std::size_t i = 0; i < rules_in.size(); ++i) {
    const json& r = rules_in[i];
    if (!r.is_object()) throw BadRequest("a rule is an object");
    quenvik::RuleDef def;
    def.origin = field<std::string>(r, "origin");
    for (const auto& name : field<std::vector<std::string>>(r, "expansion")) {
      // The terminal list alone decides: a name not found in it becomes a non-terminal, even if no
      // rule has it as origin.
      bool term = std::find(terminals.begin(), terminals.end(), name) != terminals.end();
      def.expansion.push_back(term ? quenvik::Symbol::terminal(name) : quenvik::Symbol::nonterminal(name));
    }
    if (r.contains("priority") && !r["priority"].is_null()) def.priority = field<std::int32_t>(r, "priority");
    if (r.contains("alias") && !r["alias"].is_null()) def.alias = field<std::string>(r, "alias");
    def.order = i;
    // The origin id is the origin's (last) position among the non-terminal
    // names; the display id the position of the node's name among the
    // display names, in order of first use.
    std::uint32_t origin_id = quenvik::kAbsentIdx;
    for (std::size_t k = 0; k < nonterms.size(); ++k)
      if (nonterms[k] == def.origin) origin_id = static_cast<std::uint32_t>(k);
    // This refers into def, so the display id must be worked out before def is moved into the
    // record.
    const std::string& shown = def.alias ? *def.alias : def.origin;
    auto d = std::find(display_names.begin(), display_names.end(), shown);
    // Inserting may move the vector's storage, so the iterator is replaced by the one insert
    // returns. Shown names s, x, s get ids 0, 1, 0.
    if (d == display_names.end()) d = display_names.insert(display_names.end(), shown);
    auto display_id = static_cast<std::uint32_t>(d - display_names.begin());
    auto rec = quenvik::build_rule_record(std::move(def), origin_id, display_id, false);
    if (!rec) return {{"error", rec.error().message}};
    records.push_back(std::move(*rec));
  }

  auto table = quenvik::build_lalr_table(std::move(records), terminals, nonterms, display_names, starts);
  if (!table) return {{"error", table.error()}};
  json action_rows = json::array(), goto_rows = json::array();
  for (std::uint32_t s = 0; s < table->state_count; ++s) {
    auto a = table->action_row(s);
    auto g = table->goto_row(s);
    action_rows.push_back(std::vector<std::int32_t>(a.begin(), a.end()));
    goto_rows.push_back(std::vector<std::int32_t>(g.begin(), g.end()));
  }
  // Starting as objects makes an empty map print as {} and not null.
  json start_states = json::object(), end_states = json::object();
  for (const auto& [name, st] : table->start_states) start_states[name] = st;
  for (const auto& [name, st] : table->end_states) end_states[name] = st;
  return {{"states", table->state_count},         {"action_rows", action_rows}, {"goto_rows", goto_rows},
          {"start_states", start_states},         {"end_states", end_states},   {"id_to_token", table->id_to_token},
          {"nonterm_names", table->nonterm_names}};
}

}  // namespace

QV_DEV_OP("table", op_table_build);

}  // namespace qvdev
