// The saved-grammar writer. The document is built as an nlohmann::json value,
// whose objects are std::maps ordered bytewise, so key order needs no care
// here; dump(2) gives the two-space text form with only `"`, `\` and control
// characters escaped (non-ASCII and `/` as they are).
//
// Terminal definitions and rules live once each in the memo table (terminal
// i under "i", rule j under "T + j"); every other place refers to them with
// {"@": n}.
#include "engine/instance/json_saver.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "engine/common.h"
#include "engine/pattern/terminal_regexp.h"
#include "engine/pattern/width.h"

namespace quenvik {
namespace {

using json = nlohmann::json;

constexpr const char* kNote =
    "quenvik save/load canonical JSON. data.parser.parser is the deterministic sorted-BFS LALR table (same "
    "convention as the differential corpus). Treat a saved blob as a cache re-derivable from .tolm source, not a "
    "long-term archive: table numbering is pin-derived and the quenvik_format_version header gates compatibility.";

json memo_ref(std::size_t id) { return json{{"@", id}}; }

// One string per flag character (a whole UTF-8 sequence each), sorted.
json flag_list(const std::string& flags) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < flags.size();) {
    std::size_t n = 1;
    while (i + n < flags.size() && (static_cast<unsigned char>(flags[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(flags.substr(i, n));
    i += n;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<json, std::string> terminal_record(const TerminalDef& t) {
  const Pattern& p = t.pattern;
  json pattern = {{"__type__", p.kind == PatternKind::PatternStr ? "PatternStr" : "PatternRE"},
                  {"flags", flag_list(p.flags)},
                  {"raw", p.raw ? json(*p.raw) : json(nullptr)},
                  {"value", p.value}};
  if (p.kind == PatternKind::PatternRE) {
    std::pair<std::uint64_t, std::uint64_t> width;
    if (p.width) {
      width = *p.width;
    } else {
      // The width of the pattern itself: the global flags are saved beside
      // it, in the lexer configuration.
      auto w = pattern_width(pattern_to_regexp(p));
      if (!w) return std::unexpected("terminal " + t.name + ": width: " + w.error());
      width = {w->min, w->max};
    }
    pattern["_width"] = json::array({width.first, width.second});
  }
  return json{{"__type__", "TerminalDef"}, {"name", t.name}, {"pattern", std::move(pattern)}, {"priority", t.priority}};
}

json symbol_record(const Symbol& s) {
  if (s.is_terminal) return {{"__type__", "Terminal"}, {"filter_out", s.filter_out}, {"name", s.name}};
  return {{"__type__", "NonTerminal"}, {"name", s.name}};
}

json rule_record(const RuleRecord& r, const ParseTable& tables) {
  json template_source = nullptr;
  if (!r.alias) {
    if (r.display_id >= tables.display_names.size()) throw InternalError("rule display id outside display_names");
    const std::string& display = tables.display_names[r.display_id];
    if (display != r.origin) template_source = display;
  }
  json expansion = json::array();
  for (const Symbol& s : r.expansion) expansion.push_back(symbol_record(s));
  json options = {{"__type__", "RuleOptions"},
                  {"empty_indices", r.empty_indices},
                  {"expand1", r.expand1},
                  {"keep_all_tokens", r.keep_all_tokens},
                  {"priority", r.priority ? json(*r.priority) : json(nullptr)},
                  {"template_source", std::move(template_source)}};
  return {{"__type__", "Rule"},
          {"alias", r.alias ? json(*r.alias) : json(nullptr)},
          {"expansion", std::move(expansion)},
          {"options", std::move(options)},
          // Orders are signed in the format; the compiler's are never negative.
          {"order", static_cast<std::int64_t>(r.order)},
          {"origin", symbol_record(Symbol::nonterminal(r.origin))}};
}

json table_object(const ParseTable& tables) {
  json states = json::object();
  for (std::uint32_t s = 0; s < tables.state_count; ++s) {
    json state = json::object();
    auto actions = tables.action_row(s);
    for (std::size_t t = 0; t < actions.size(); ++t) {
      const std::int32_t c = actions[t];
      if (c == kNoAction) continue;
      state[tables.id_to_token.at(t)] =
          is_reduce_cell(c) ? json::array({"reduce", reduced_rule(c)}) : json::array({"shift", c});
    }
    auto gotos = tables.goto_row(s);
    for (std::size_t n = 0; n < gotos.size(); ++n) {
      const auto g = static_cast<std::uint32_t>(gotos[n]);
      if (g != 0xFFFFFFFFu) state[tables.nonterm_names.at(n)] = json::array({"shift", g});
    }
    states[std::to_string(s)] = std::move(state);
  }
  json start_states = json::object(), end_states = json::object();
  for (const auto& [name, s] : tables.start_states) start_states[name] = s;
  for (const auto& [name, s] : tables.end_states) end_states[name] = s;
  return {
      {"end_states", std::move(end_states)}, {"start_states", std::move(start_states)}, {"states", std::move(states)}};
}

json options_object(const SaveOptions& o) {
  return {{"_plugins", json::object()},
          {"ambiguity", o.ambiguity},
          {"cache", false},
          {"cache_grammar", false},
          {"debug", false},
          {"edit_terminals", nullptr},
          {"g_regex_flags", o.g_regex_flags},
          {"import_paths", json::array()},
          {"keep_all_tokens", o.keep_all_tokens},
          {"lexer", o.lexer},
          {"lexer_callbacks", json::object()},
          {"maybe_placeholders", o.maybe_placeholders},
          {"ordered_sets", o.ordered_sets},
          {"parser", o.parser},
          {"postlex", nullptr},
          {"priority", o.priority ? json(*o.priority) : json(nullptr)},
          {"propagate_positions", o.propagate_positions},
          {"regex", false},
          {"source_path", nullptr},
          {"start", o.start},
          {"strict", false},
          {"transformer", nullptr},
          {"tree_class", nullptr},
          {"use_bytes", o.use_bytes}};
}

}  // namespace

std::expected<std::string, std::string> to_canonical_json(const ParseTable& tables,
                                                          std::span<const TerminalDef> terminals,
                                                          std::span<const std::string> ignore,
                                                          std::span<const std::string> start,
                                                          const SaveOptions& options) {
  if (options.parser != "lalr") return std::unexpected("save is only implemented for the LALR(1) parser.");

  std::unordered_set<std::string_view> defined;
  for (const TerminalDef& t : terminals) defined.insert(t.name);
  json declared = json::array();
  for (const std::string& name : tables.id_to_token)
    if (name != "$END" && !defined.contains(name)) declared.push_back(name);

  const std::size_t t_count = terminals.size();
  json memo = json::object();
  json terminal_refs = json::array();
  for (std::size_t i = 0; i < t_count; ++i) {
    auto record = terminal_record(terminals[i]);
    if (!record) return std::unexpected(std::move(record.error()));
    memo[std::to_string(i)] = std::move(*record);
    terminal_refs.push_back(memo_ref(i));
  }
  json rule_refs = json::array();
  for (std::size_t j = 0; j < tables.rules.size(); ++j) {
    memo[std::to_string(t_count + j)] = rule_record(tables.rules[j], tables);
    rule_refs.push_back(memo_ref(t_count + j));
  }

  json lexer_conf = {{"__type__", "LexerConf"},
                     {"g_regex_flags", options.g_regex_flags},
                     {"ignore", std::vector<std::string>(ignore.begin(), ignore.end())},
                     {"lexer_type", options.lexer},
                     {"terminals", std::move(terminal_refs)},
                     {"translate_python_regex", options.translate_python_regex},
                     {"use_bytes", options.use_bytes}};
  json parser_conf = {{"__type__", "ParserConf"},
                      {"parser_type", "lalr"},
                      {"rules", rule_refs},
                      {"start", std::vector<std::string>(start.begin(), start.end())}};
  json frontend = {{"__type__", "ParsingFrontend"},
                   {"lexer_conf", std::move(lexer_conf)},
                   {"parser", table_object(tables)},
                   {"parser_conf", std::move(parser_conf)}};
  json root = {{"_note", kNote},
               {"data",
                {{"__type__", "Tolm"},
                 {"options", options_object(options)},
                 {"parser", std::move(frontend)},
                 {"rules", std::move(rule_refs)}}},
               {"memo", std::move(memo)},
               {"quenvik_format_version", kSaveFormatVersion}};
  if (!declared.empty()) root["quenvik_declared_terminals"] = std::move(declared);

  std::string text;
  try {
    text = root.dump(2);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("serialize envelope: ") + e.what());
  }
  text += '\n';
  return text;
}

}  // namespace quenvik
