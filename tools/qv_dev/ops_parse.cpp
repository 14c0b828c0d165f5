// qv-dev op `parse`: builds the LALR(1) table of a small rule set and a
// contextual (default) or basic lexer over its terminals, runs a whole-text
// parse (optionally through the Indenter) and shows the tree as nested JSON,
// or the parse error with its kind and fields.
//
// Terminal ids: the pattern terminals in request order (the lexer's own ids),
// then the declared ones, then "$END". As the compiler does by default, a
// terminal whose name starts with "_" is filtered out of trees.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/common.h"
#include "engine/lalr/build.h"
#include "engine/lalr/run.h"
#include "engine/lex/contextual.h"
#include "engine/lex/lexer.h"
#include "engine/lex/postlex.h"
#include "parse_output.h"
#include "registry.h"
#include "terminal_field.h"

namespace qvdev {
namespace {

using namespace quenvik;

// The two lists share their indexes: lexed[i] has the name names[i]. `names` runs on past the end
// of `lexed` with the declared terminals and "$END", which the lexer is given no pattern for.
struct Terminals {
  std::vector<TerminalDef> lexed;
  std::vector<std::string> names;  // id_to_token
};

Terminals terminals_of(const json& req) {
  auto in = req.find("terminals");
  if (in == req.end() || !in->is_array()) throw BadRequest("field \"terminals\" must be a list");
  Terminals out;
  std::vector<std::string> declared;
  for (const json& t : *in) {
    // is_object is tested first because value() throws on anything else. A terminal with no "kind"
    // compares as null and goes on to terminal_field.
    if (t.is_object() && t.value("kind", json()) == "declared") {
      declared.push_back(field<std::string>(t, "name"));
      continue;
    }
    TerminalDef def = terminal_field(t, "\"str\", \"re\" or \"declared\"");
    out.names.push_back(def.name);
    out.lexed.push_back(std::move(def));
  }
  // Declared names wait until all patterns are in, so that they do not shift the lexer's ids: A,
  // declared C, B gives A, B, C, "$END" with ids 0 to 3.
  out.names.insert(out.names.end(), declared.begin(), declared.end());
  out.names.push_back("$END");
  return out;
}

std::expected<ParseTable, std::string> table_of(const json& req, const std::vector<std::string>& terminals,
                                                const std::string& start) {
  auto rules_in = field<json>(req, "rules");
  if (!rules_in.is_array()) throw BadRequest("field \"rules\" has the wrong type");
  // This first pass numbers the origins by first appearance, so rules for a, b, a have origin ids
  // 0, 1, 0. It also means the lookup of def.origin in the second pass cannot fail.
  std::vector<std::string> nonterms;
  for (const json& r : rules_in) {
    if (!r.is_object()) throw BadRequest("a rule is an object");
    auto origin = field<std::string>(r, "origin");
    if (std::find(nonterms.begin(), nonterms.end(), origin) == nonterms.end()) nonterms.push_back(origin);
  }
  std::vector<std::string> display_names;
  std::vector<RuleRecord> records;
  for (std::size_t i = 0; i < rules_in.size(); ++i) {
    const json& r = rules_in[i];
    RuleDef def;
    def.origin = field<std::string>(r, "origin");
    for (const auto& name : field<std::vector<std::string>>(r, "expansion")) {
      // A name found among the terminals is a terminal; any other is taken as a nonterminal, even
      // when no rule has it as origin.
      const bool term = std::find(terminals.begin(), terminals.end(), name) != terminals.end();
      def.expansion.push_back(term ? Symbol::terminal(name, !name.empty() && name[0] == '_')
                                   : Symbol::nonterminal(name));
    }
    if (r.contains("priority") && !r["priority"].is_null()) def.priority = field<std::int32_t>(r, "priority");
    if (r.contains("alias") && !r["alias"].is_null()) def.alias = field<std::string>(r, "alias");
    // The order is the rule's place in the whole request, not among the rules of its origin.
    def.order = i;
    const auto origin_id =
        static_cast<std::uint32_t>(std::find(nonterms.begin(), nonterms.end(), def.origin) - nonterms.begin());
    // `shown` refers into `def`, so it must be used before `def` is moved into build_rule_record.
    const std::string& shown = def.alias ? *def.alias : def.origin;
    auto d = std::find(display_names.begin(), display_names.end(), shown);
    // The iterator is taken anew from insert, since growing the vector can invalidate the old one.
    // Rules a with alias x, plain a, and b with alias x give the display names x, a and the ids 0,
    // 1, 0.
    if (d == display_names.end()) d = display_names.insert(display_names.end(), shown);
    const auto display_id = static_cast<std::uint32_t>(d - display_names.begin());
    auto rec = build_rule_record(std::move(def), origin_id, display_id, false);
    if (!rec) return std::unexpected(rec.error().message);
    records.push_back(std::move(*rec));
  }
  return build_lalr_table(std::move(records), terminals, nonterms, display_names, {start});
}

// Malformed fields throw BadRequest, while a refused table or lexer is answered with an "error"
// message and a failed parse with parse_error_json.
json op_parse(const json& req) {
  Terminals terms = terminals_of(req);
  const std::string start = field<std::string>(req, "start");
  const std::string text = field<std::string>(req, "text");
  const bool positions = field_or<bool>(req, "positions", false);
  const std::string lexer_kind = field_or<std::string>(req, "lexer", "contextual");
  if (lexer_kind != "basic" && lexer_kind != "contextual")
    throw BadRequest("field \"lexer\" must be \"basic\" or \"contextual\"");

  auto table = table_of(req, terms.names, start);
  if (!table) return {{"error", table.error()}};
  // Shared because the run configuration holds the table too; the contextual lexer is built from
  // it and the tree is printed with it.
  auto shared_table = std::make_shared<const ParseTable>(std::move(*table));

  LexerConf conf;
  // Only the lexer's half of `terms` is moved out, after table_of has read the names.
  conf.terminals = std::move(terms.lexed);
  conf.ignore = field_or<std::vector<std::string>>(req, "ignore", {});
  conf.fast_engine = fast_engine_from_env();
  std::shared_ptr<const PostLex> postlex = indenter_field(req);

  LalrRunConfig config;
  if (lexer_kind == "basic") {
    auto lexer = build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Full{false}});
    if (!lexer) return {{"error", lexer.error().message()}};
    config.source.value = TokenSource::Basic{*lexer};
  } else {
    std::vector<std::string> always;
    // Read here because `postlex` is moved into the configuration further down. Without a
    // post-lexer the list stays empty; the basic lexer takes no such list.
    if (postlex) always = postlex->always_accept();
    auto lexer = build_contextual_lexer(*shared_table, conf, always, cover_enabled_from_env());
    if (!lexer) return {{"error", lexer.error().message()}};
    config.source.value = TokenSource::Contextual{*lexer};
  }
  config.tables = shared_table;
  config.text = text;
  config.start = start;
  config.postlex = std::move(postlex);
  config.propagate_positions = positions;
  auto result = run_lalr_parse(config, nullptr);
  if (!result) return parse_error_json(result.error());
  return {{"tree", tree_json(*result, *shared_table, positions)}};
}

}  // namespace

QV_DEV_OP("parse", op_parse);

}  // namespace qvdev
