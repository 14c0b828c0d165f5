// The saved-grammar writer. The document is built as SaveValues, whose text
// form orders every object's members bytewise, so key order needs no care
// here; it is the two-space form with only `"`, `\` and control characters
// escaped (non-ASCII and `/` as they are).
//
// Terminal definitions and rules live once each in the memo table (terminal
// i under "i", rule j under "T + j"); every other place refers to them with
// {"@": n}.
//
// The table's states x symbols cells grow faster than the grammar (2,700
// rules of nested calls: 51 million cells, saved in 0.27 s): the walk of its
// rows and the writing of the document come to pause points.
#include "engine/instance/json_saver.h"

#include <algorithm>
#include <unordered_set>

#include "engine/base/common.h"
#include "engine/base/quoted.h"
#include "engine/instance/save_value.h"
#include "engine/pattern/terminal_regexp.h"
#include "engine/pattern/width.h"
#include "engine/threads/run_pause.h"

namespace quenvik {
namespace {

// The note is written into each document as the member "_note"; it is plain text beside the data,
// and its wording is part of the canonical bytes, so changing a word changes the output for every
// grammar.
constexpr const char* kNote =
    "quenvik save/load canonical JSON. data.parser.parser is the deterministic sorted-BFS LALR table (same "
    "convention as the differential corpus). Treat a saved blob as a cache re-derivable from .tolm source, not a "
    "long-term archive: table numbering is pin-derived and the quenvik_format_version header gates compatibility.";

// The reference holds the id as a number, while the memo's own keys are decimal strings:
// memo_ref(3) refers to the member stored under "3".
SaveValue memo_ref(std::size_t id) {
  SaveValue ref = SaveValue::object();
  ref.set("@", static_cast<std::uint64_t>(id));
  return ref;
}

// A table cell as a two-element array, such as ["shift", 12] or ["reduce", 4]. For a shift the
// number is a state, for a reduce it is the rule's index from 0, without the terminal count that
// memo ids add.
SaveValue pair(const char* tag, std::uint64_t n) { return SaveValue::Array{tag, n}; }

// Keeps an absent string apart from an empty one: only the absent one becomes null.
SaveValue or_null(const std::optional<std::string>& s) { return s ? SaveValue(*s) : SaveValue(); }

// One string per flag character (a whole UTF-8 sequence each), sorted.
SaveValue flag_list(const std::string& flags) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < flags.size();) {
    // A sequence is its first byte plus the following bytes of the form 10xxxxxx: for C3 A9, n
    // grows from 1 to 2. Starting at 1 also makes a stray continuation byte move the loop forward.
    std::size_t n = 1;
    while (i + n < flags.size() && (static_cast<unsigned char>(flags[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(flags.substr(i, n));
    i += n;
  }
  // Flags written in another order must give the same bytes: "si" and "is" both become ["i", "s"].
  // Repeated flags are kept.
  std::sort(out.begin(), out.end());
  return SaveValue::strings(out);
}

// Can fail only for a regular expression that carries no width, because that width has to be
// computed from the pattern here.
std::expected<SaveValue, std::string> terminal_record(const TerminalDef& t) {
  const Pattern& p = t.pattern;
  SaveValue pattern = SaveValue::object();
  pattern.set("__type__", p.kind == PatternKind::PatternStr ? "PatternStr" : "PatternRE");
  pattern.set("flags", flag_list(p.flags));
  pattern.set("raw", or_null(p.raw));
  pattern.set("value", p.value);
  // Only regular expressions get a "_width" member; a string pattern's record goes without one.
  if (p.kind == PatternKind::PatternRE) {
    std::pair<std::uint64_t, std::uint64_t> width;
    // A width already recorded on the pattern is taken as it is, so the pattern is analysed only
    // when none was stored.
    if (p.width) {
      width = *p.width;
    } else {
      // The width of the pattern itself: the global flags are saved beside
      // it, in the lexer configuration.
      auto w = pattern_width(pattern_to_regexp(p));
      if (!w) return std::unexpected("terminal " + message_excerpt(t.name) + ": width: " + w.error());
      width = {w->min, w->max};
    }
    pattern.set("_width", SaveValue::Array{width.first, width.second});
  }
  SaveValue record = SaveValue::object();
  record.set("__type__", "TerminalDef");
  record.set("name", t.name);
  record.set("pattern", std::move(pattern));
  record.set("priority", t.priority);
  return record;
}

// Serves both a rule's expansion and its origin. "filter_out" is written for terminals only, so a
// non-terminal's record has two members and a terminal's three.
SaveValue symbol_record(const Symbol& s) {
  SaveValue record = SaveValue::object();
  record.set("__type__", s.is_terminal ? "Terminal" : "NonTerminal");
  if (s.is_terminal) record.set("filter_out", s.filter_out);
  record.set("name", s.name);
  return record;
}

SaveValue rule_record(const RuleRecord& r, const ParseTable& tables) {
  SaveValue template_source;
  // The template source stays null for an aliased rule, whose display name is not even looked up.
  // Without an alias it is set only when the display name differs from the origin, so a rule
  // displayed under its own origin name also saves null.
  if (!r.alias) {
    // An id outside the names means inconsistent tables, not a grammar that cannot be saved, so it
    // is thrown instead of joining the returned refusals.
    if (r.display_id >= tables.display_names.size()) throw InternalError("rule display id outside display_names");
    const std::string& display = tables.display_names[r.display_id];
    if (display != r.origin) template_source = display;
  }
  SaveValue expansion = SaveValue::array();
  for (const Symbol& s : r.expansion) expansion.push_back(symbol_record(s));
  SaveValue options = SaveValue::object();
  options.set("__type__", "RuleOptions");
  options.set("empty_indices", SaveValue::bools(r.empty_indices));
  options.set("expand1", r.expand1);
  options.set("keep_all_tokens", r.keep_all_tokens);
  // Null stands for a rule without a priority, which stays distinct from a rule whose priority is
  // 0.
  options.set("priority", r.priority ? SaveValue(*r.priority) : SaveValue());
  options.set("template_source", std::move(template_source));
  SaveValue record = SaveValue::object();
  record.set("__type__", "Rule");
  record.set("alias", or_null(r.alias));
  record.set("expansion", std::move(expansion));
  record.set("options", std::move(options));
  // Orders are signed in the format; the compiler's are never negative.
  record.set("order", static_cast<std::int64_t>(r.order));
  record.set("origin", symbol_record(Symbol::nonterminal(r.origin)));
  return record;
}

// Builds one object per state, holding terminal actions and non-terminal gotos side by side under
// their symbol names. Only filled cells are written, so a reader must take a missing name as an
// empty cell.
SaveValue table_object(const ParseTable& tables) {
  SaveValue states = SaveValue::object();
  PauseCountdown<64> pause;
  for (std::uint32_t s = 0; s < tables.state_count; ++s) {
    // One tick per state, not per cell, keeps the inner loops free of pause checks.
    pause.tick();
    SaveValue state = SaveValue::object();
    auto actions = tables.action_row(s);
    for (std::size_t t = 0; t < actions.size(); ++t) {
      const std::int32_t c = actions[t];
      // Empty cells must be dropped before the cell is decoded below, where whatever is not a
      // reduce is written as a shift to state c.
      if (c == kNoAction) continue;
      state.set(tables.id_to_token.at(t),
                is_reduce_cell(c) ? pair("reduce", reduced_rule(c)) : pair("shift", static_cast<std::uint64_t>(c)));
    }
    auto gotos = tables.goto_row(s);
    for (std::size_t n = 0; n < gotos.size(); ++n) {
      // A cell with all 32 bits set means no goto. Any other value is the target state and is also
      // tagged "shift": a goto on expr to state 7 becomes "expr": ["shift", 7].
      const auto g = static_cast<std::uint32_t>(gotos[n]);
      if (g != 0xFFFFFFFFu) state.set(tables.nonterm_names.at(n), pair("shift", g));
    }
    // States are keyed by decimal strings, so with bytewise ordering "10" stands before "2" in the
    // text; the key, not the position, gives the state number.
    states.set(std::to_string(s), std::move(state));
  }
  SaveValue start_states = SaveValue::object(), end_states = SaveValue::object();
  for (const auto& [name, s] : tables.start_states) start_states.set(name, s);
  for (const auto& [name, s] : tables.end_states) end_states.set(name, s);
  SaveValue table = SaveValue::object();
  table.set("end_states", std::move(end_states));
  table.set("start_states", std::move(start_states));
  table.set("states", std::move(states));
  return table;
}

// Members given a constant here (false, null, an empty list or object) do not depend on
// SaveOptions, so the set of keys is the same for all settings. The field translate_python_regex
// is absent because it is saved with the lexer configuration.
SaveValue options_object(const SaveOptions& o) {
  SaveValue options = SaveValue::object();
  options.set("_plugins", SaveValue::object());
  options.set("ambiguity", o.ambiguity);
  options.set("cache", false);
  options.set("cache_grammar", false);
  options.set("debug", false);
  options.set("edit_terminals", nullptr);
  options.set("g_regex_flags", o.g_regex_flags);
  options.set("import_paths", SaveValue::array());
  options.set("keep_all_tokens", o.keep_all_tokens);
  options.set("lexer", o.lexer);
  options.set("lexer_callbacks", SaveValue::object());
  options.set("maybe_placeholders", o.maybe_placeholders);
  options.set("ordered_sets", o.ordered_sets);
  options.set("parser", o.parser);
  options.set("postlex", nullptr);
  options.set("priority", or_null(o.priority));
  options.set("propagate_positions", o.propagate_positions);
  options.set("regex", false);
  options.set("source_path", nullptr);
  options.set("start", SaveValue::strings(o.start));
  options.set("strict", false);
  options.set("transformer", nullptr);
  options.set("tree_class", nullptr);
  options.set("use_bytes", o.use_bytes);
  return options;
}

}  // namespace

// Assembles the document from the inside out: memo records first, then the configurations that
// refer to them by id, then the root. Each part is moved into its parent, so it must be complete
// before that point.
std::expected<std::string, std::string> to_canonical_json(const ParseTable& tables,
                                                          std::span<const TerminalDef> terminals,
                                                          std::span<const std::string> ignore,
                                                          std::span<const std::string> start,
                                                          const SaveOptions& options) {
  if (options.parser != "lalr") return std::unexpected("save is only implemented for the LALR(1) parser.");

  // The set holds views into the terminals' names, which the caller's span keeps alive for the
  // whole call.
  std::unordered_set<std::string_view> defined;
  for (const TerminalDef& t : terminals) defined.insert(t.name);
  SaveValue declared = SaveValue::array();
  bool any_declared = false;
  // Walking id_to_token gives the declared names in terminal id order; the hash set is only asked
  // about membership, so its unspecified order never reaches the output.
  for (const std::string& name : tables.id_to_token)
    if (name != "$END" && !defined.contains(name)) {
      declared.push_back(name);
      any_declared = true;
    }

  // Memo ids of rules start after the terminals: with 3 terminals, rule 0 is stored under "3" and
  // rule 1 under "4".
  const std::size_t t_count = terminals.size();
  SaveValue memo = SaveValue::object();
  SaveValue terminal_refs = SaveValue::array();
  for (std::size_t i = 0; i < t_count; ++i) {
    auto record = terminal_record(terminals[i]);
    // The first terminal whose width cannot be computed ends the save; no partial document is
    // returned.
    if (!record) return std::unexpected(std::move(record.error()));
    memo.set(std::to_string(i), std::move(*record));
    terminal_refs.push_back(memo_ref(i));
  }
  // The rule references appear twice: under the parser configuration and
  // under the data.
  SaveValue parser_rule_refs = SaveValue::array(), rule_refs = SaveValue::array();
  for (std::size_t j = 0; j < tables.rules.size(); ++j) {
    memo.set(std::to_string(t_count + j), rule_record(tables.rules[j], tables));
    parser_rule_refs.push_back(memo_ref(t_count + j));
    rule_refs.push_back(memo_ref(t_count + j));
  }

  SaveValue lexer_conf = SaveValue::object();
  lexer_conf.set("__type__", "LexerConf");
  lexer_conf.set("g_regex_flags", options.g_regex_flags);
  lexer_conf.set("ignore", SaveValue::strings(std::vector<std::string>(ignore.begin(), ignore.end())));
  lexer_conf.set("lexer_type", options.lexer);
  lexer_conf.set("terminals", std::move(terminal_refs));
  lexer_conf.set("translate_python_regex", options.translate_python_regex);
  lexer_conf.set("use_bytes", options.use_bytes);
  SaveValue parser_conf = SaveValue::object();
  parser_conf.set("__type__", "ParserConf");
  parser_conf.set("parser_type", "lalr");
  parser_conf.set("rules", std::move(parser_rule_refs));
  // These start names come from the `start` argument, while those under data.options come from
  // options.start; the two are written independently.
  parser_conf.set("start", SaveValue::strings(std::vector<std::string>(start.begin(), start.end())));
  SaveValue frontend = SaveValue::object();
  frontend.set("__type__", "ParsingFrontend");
  frontend.set("lexer_conf", std::move(lexer_conf));
  frontend.set("parser", table_object(tables));
  frontend.set("parser_conf", std::move(parser_conf));
  SaveValue data = SaveValue::object();
  data.set("__type__", "Tolm");
  data.set("options", options_object(options));
  data.set("parser", std::move(frontend));
  data.set("rules", std::move(rule_refs));
  SaveValue root = SaveValue::object();
  root.set("_note", kNote);
  root.set("data", std::move(data));
  root.set("memo", std::move(memo));
  root.set("quenvik_format_version", kSaveFormatVersion);
  // The key is left out altogether when each terminal has a definition, so no empty list is
  // written.
  if (any_declared) root.set("quenvik_declared_terminals", std::move(declared));

  // Writing the text can fail as well, and the newline is added only after it has succeeded.
  auto text = root.dump();
  if (!text) return std::unexpected("serialize envelope: " + text.error());
  *text += '\n';
  return text;
}

}  // namespace quenvik
