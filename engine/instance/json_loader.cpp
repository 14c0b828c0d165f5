// The saved-grammar loader, in the document's reading order: the memo, the
// lexer configuration with its terminal definitions, the format version, the
// parser configuration and its rules, the declared terminals, the states and
// the start and end states. The first problem ends the load, so the order of
// the checks decides which message a broken document gets.
//
// Symbol ids are assigned afresh (terminal definitions, then declared
// terminals sorted bytewise, then "$END"; non-terminals and display names in
// order of first use); only state numbers and rule positions come from the
// document.
//
// A saved table holds states x symbols cells, which grows faster than its
// grammar (2,700 rules of nested calls save 51 million cells, loaded in
// 0.26 s): the reading of the document, the fill and the walks of the cells
// and the checks come to pause points as the table's build does.
#include "engine/instance/json_loader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/base/common.h"
#include "engine/base/quoted.h"
#include "engine/instance/json_saver.h"
#include "engine/instance/table_check.h"
#include "engine/lex/scanner.h"
#include "engine/threads/paused_growth.h"

namespace quenvik {
namespace {

using Fail = std::unexpected<std::string>;

constexpr std::int64_t kPriorityBound = 2147483647;  // -2^31 is refused as well

// The member `key` of an object; none for a missing key or a value that is
// not an object.
JsonValue member(JsonValue value, std::string_view key) { return value ? value.find(key) : JsonValue(); }

JsonValue follow(JsonValue root, std::initializer_list<std::string_view> path) {
  JsonValue at = root;
  for (std::string_view key : path)
    if (!(at = member(at, key))) return {};
  return at;
}

// The members of an object whose keys are decimal numbers written as
// std::to_string writes them (memo ids, state ids), by number: a lookup of
// n finds what member(object, std::to_string(n)) finds, without forming the
// key or searching for it.
class DecimalKeys {
 public:
  explicit DecimalKeys(JsonValue object) : object_(object) {
    if (!object.is_object()) return;
    by_number_.resize(object.size());
    for (std::size_t m = 0; m < object.size(); ++m) {
      const std::string_view key = object.key_at(m);
      std::uint64_t n = 0;
      if (key.empty() || (key.size() > 1 && key[0] == '0')) continue;
      auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
      if (ec == std::errc() && ptr == key.data() + key.size() && n < by_number_.size())
        by_number_[n] = object.value_at(m);
    }
  }

  JsonValue operator()(std::uint64_t n) const {
    if (n < by_number_.size()) return by_number_[n];
    return member(object_, std::to_string(n));
  }

 private:
  JsonValue object_;
  std::vector<JsonValue> by_number_;
};

// A JSON integer that is not negative.
inline std::optional<std::uint64_t> as_u64(JsonValue v) {
  if (v.is_number_unsigned()) return v.unsigned_number();
  if (v.is_number_integer() && v.integer_number() >= 0) return static_cast<std::uint64_t>(v.integer_number());
  return std::nullopt;
}

// A JSON integer that fits a signed 64-bit value; fractions never count.
std::optional<std::int64_t> as_i64(JsonValue v) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.unsigned_number();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.integer_number();
  return std::nullopt;
}

// A floating-point number as messages show it: the shortest digits that read
// back the same, never an exponent ("-1", "1.5").
std::string float_text(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::size_t code_point_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The names of a string array, or the message for the array (`what` in
// backticks) or for one of its entries.
std::expected<std::vector<std::string>, std::string> string_list(JsonValue v, const std::string& what) {
  if (!v || !v.is_array()) return Fail("`" + what + "` is not an array");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) {
    const JsonValue e = v[k];
    if (!e.is_string()) return Fail("`" + what + "` holds a non-string entry");
    out.emplace_back(e.string());
  }
  return out;
}

std::expected<std::uint64_t, std::string> width_bound(JsonValue b, const std::string& where) {
  if (!b.is_number()) return Fail(where + "._width holds a non-numeric bound");
  if (auto u = as_u64(b)) return *u;
  const double d = b.float_number();
  // The writer's 2^64 - 1 reads back as an integer; a bound written as any
  // larger number is the same unbounded sentinel.
  if (std::isfinite(d) && d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return Fail(where + "._width bound " + float_text(d) + " is neither a u64 nor the 2**64 sentinel");
}

// `where` is "terminals[i] (name)".
std::expected<Pattern, std::string> load_pattern(JsonValue record, const std::string& where) {
  if (!record) return Fail(where + ".pattern missing");
  const JsonValue type = member(record, "__type__");
  if (!type || !type.is_string()) return Fail(where + ".pattern.__type__ missing");
  Pattern p;
  const std::string_view type_name = type.string();
  if (type_name == "PatternStr") {
    p.kind = PatternKind::PatternStr;
  } else if (type_name == "PatternRE") {
    p.kind = PatternKind::PatternRE;
  } else {
    return Fail(where + ".pattern.__type__ is " + debug_quoted(type_name) + ", expected PatternStr or PatternRE");
  }
  const JsonValue value = member(record, "value");
  if (!value || !value.is_string()) return Fail(where + ".pattern.value missing or not a string");
  p.value = value.string();
  const JsonValue flags = member(record, "flags");
  if (!flags || !flags.is_array()) return Fail(where + ".pattern.flags is not an array");
  for (std::size_t k = 0; k < flags.size(); ++k) {
    const JsonValue f = flags[k];
    if (!f.is_string()) return Fail(where + ".pattern.flags holds a non-string entry");
    const std::string_view letter = f.string();
    if (code_point_count(letter) != 1)
      return Fail(where + ".pattern.flags entry " + debug_quoted(letter) + " is not a single character");
    p.flags += letter;
  }
  if (const JsonValue raw = member(record, "raw"); raw && !raw.is_null()) {
    if (!raw.is_string()) return Fail(where + ".pattern.raw is not a string");
    p.raw = std::string(raw.string());
  }
  if (p.kind == PatternKind::PatternRE) {
    const JsonValue width = member(record, "_width");
    if (!width || !width.is_array()) return Fail(where + ".pattern._width is not an array");
    if (width.size() != 2) return Fail(where + ".pattern._width is not a [min, max] pair");
    auto lo = width_bound(width[0], where + ".pattern");
    if (!lo) return Fail(std::move(lo.error()));
    auto hi = width_bound(width[1], where + ".pattern");
    if (!hi) return Fail(std::move(hi.error()));
    p.width = std::pair{*lo, *hi};
  }
  return p;
}

std::expected<TerminalDef, std::string> load_terminal(const DecimalKeys& memo, JsonValue entry, std::size_t i) {
  const std::string at = "terminals[" + std::to_string(i) + "]";
  // Terminals follow one level of reference only.
  const JsonValue ref = member(entry, "@");
  std::optional<std::uint64_t> id = ref ? as_u64(ref) : std::nullopt;
  if (!id) return Fail(at + " is not a memo ref {\"@\": n}");
  const JsonValue record = memo(*id);
  if (!record) return Fail(at + " memo ref @" + std::to_string(*id) + " not present in top-level `memo`");
  const JsonValue name = member(record, "name");
  if (!name || !name.is_string()) return Fail(at + ".name missing or not a string");
  TerminalDef t;
  t.name = name.string();
  const std::string where = at + " (" + message_excerpt(t.name) + ")";
  const JsonValue priority = member(record, "priority");
  std::optional<std::int64_t> prio = priority ? as_i64(priority) : std::nullopt;
  if (!prio) return Fail(where + ".priority missing or not an int");
  if (*prio < -kPriorityBound || *prio > kPriorityBound)
    return Fail(where + ".priority " + std::to_string(*prio) + " out of range");
  t.priority = static_cast<std::int32_t>(*prio);
  auto pattern = load_pattern(member(record, "pattern"), where);
  if (!pattern) return Fail(std::move(pattern.error()));
  t.pattern = std::move(*pattern);
  return t;
}

// Steps up to the lexer options; the caller prefixes the messages.
std::expected<LexerConf, std::string> load_lexer_conf(JsonValue root) {
  const JsonValue memo = member(root, "memo");
  if (!memo || !memo.is_object()) return Fail("missing top-level `memo` object");
  const JsonValue conf = follow(root, {"data", "parser", "lexer_conf"});
  if (!conf) return Fail("missing `data.parser.lexer_conf`");
  const JsonValue terminals = member(conf, "terminals");
  if (!terminals || !terminals.is_array()) return Fail("`data.parser.lexer_conf.terminals` is not an array");
  LexerConf out;
  out.terminals.reserve(terminals.size());
  const DecimalKeys memo_ids(memo);
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    auto t = load_terminal(memo_ids, terminals[i], i);
    if (!t) return Fail(std::move(t.error()));
    out.terminals.push_back(std::move(*t));
  }
  auto ignore = string_list(member(conf, "ignore"), "data.parser.lexer_conf.ignore");
  if (!ignore) return Fail(std::move(ignore.error()));
  out.ignore = std::move(*ignore);
  const JsonValue flags = member(conf, "g_regex_flags");
  std::optional<std::uint64_t> bits = flags ? as_u64(flags) : std::nullopt;
  if (!bits) return Fail("`data.parser.lexer_conf.g_regex_flags` is not an int");
  if (*bits > 0xFFFFFFFFu)
    return Fail("`data.parser.lexer_conf.g_regex_flags` = " + std::to_string(*bits) + " exceeds u32");
  out.g_regex_flags = static_cast<std::uint32_t>(*bits);
  if (const JsonValue translate = member(conf, "translate_python_regex")) {
    if (!translate.is_boolean()) return Fail("`data.parser.lexer_conf.translate_python_regex` is not a bool");
    out.translate_python_regex = translate.boolean();
  }
  out.rewrite_escaped_strings = true;
  out.fast_engine = fast_engine_from_env();
  return out;
}

// Every entry of parser_conf.rules resolved through the memo: an object whose
// one key is "@" refers to a memo entry, which may refer on; anything else is
// the rule itself. Ids already resolved are remembered, so many rules that
// share a long chain cost the chain once.
std::expected<std::vector<JsonValue>, std::string> resolve_memo_refs(const DecimalKeys& memo, JsonValue rules) {
  std::vector<JsonValue> out;
  out.reserve(rules.size());
  std::unordered_map<std::uint64_t, JsonValue> resolved;
  for (std::size_t j = 0; j < rules.size(); ++j) {
    const JsonValue entry = rules[j];
    JsonValue value = entry;
    std::vector<std::uint64_t> chain;
    std::unordered_set<std::uint64_t> seen;
    while (value.is_object() && value.size() == 1 && value.find("@")) {
      const std::string at = "rules[" + std::to_string(j) + "]: ";
      std::optional<std::uint64_t> id = as_u64(value.find("@"));
      if (!id) return Fail(at + "memo ref `@` is not a non-negative integer");
      if (auto known = resolved.find(*id); known != resolved.end()) {
        value = known->second;
        break;
      }
      if (!seen.insert(*id).second) return Fail(at + "cyclic memo reference through @" + std::to_string(*id));
      const JsonValue next = memo(*id);
      if (!next) return Fail(at + "dangling memo reference @" + std::to_string(*id));
      chain.push_back(*id);
      value = next;
    }
    for (std::uint64_t id : chain) resolved.emplace(id, value);
    out.push_back(value);
  }
  return out;
}

// Names to ids in first-use order.
struct NameIds {
  std::vector<std::string> names;
  std::unordered_map<std::string, std::uint32_t> ids;

  std::uint32_t intern(const std::string& name) {
    auto [it, added] = ids.try_emplace(name, static_cast<std::uint32_t>(names.size()));
    if (added) names.push_back(name);
    return it->second;
  }
};

std::expected<RuleRecord, std::string> load_rule(JsonValue entry, std::size_t j, bool maybe_placeholders,
                                                 NameIds& origins, NameIds& displays) {
  auto at = [j] { return "rules[" + std::to_string(j) + "]: "; };
  const JsonValue origin = follow(entry, {"origin", "name"});
  if (!origin || !origin.is_string()) return Fail(at() + "missing origin/name");
  RuleDef def;
  def.origin = origin.string();
  const std::uint32_t origin_id = origins.intern(def.origin);
  if (const JsonValue order = member(entry, "order")) def.order = static_cast<std::uint64_t>(as_i64(order).value_or(0));
  if (const JsonValue alias = member(entry, "alias"); alias && alias.is_string())
    def.alias = std::string(alias.string());

  const JsonValue options = member(entry, "options");
  if (!options) return Fail(at() + "missing options");
  auto flag = [&](std::string_view key) {
    const JsonValue v = member(options, key);
    return v && v.is_boolean() && v.boolean();
  };
  def.expand1 = flag("expand1");
  def.keep_all_tokens = flag("keep_all_tokens");
  if (const JsonValue priority = member(options, "priority")) {
    // Only an integer counts; other values, and integers past the signed
    // 64-bit range, mean no priority.
    if (auto p = as_i64(priority)) {
      if (*p < -kPriorityBound || *p > kPriorityBound)
        return Fail(at() + "priority " + std::to_string(*p) + " out of range");
      def.priority = static_cast<std::int32_t>(*p);
    }
  }
  if (const JsonValue source = member(options, "template_source"); source && source.is_string())
    def.template_source = std::string(source.string());
  if (const JsonValue empty = member(options, "empty_indices"); empty && empty.is_array()) {
    def.empty_indices.reserve(empty.size());
    for (std::size_t k = 0; k < empty.size(); ++k) {
      const JsonValue e = empty[k];
      if (!e.is_boolean()) return Fail(at() + "empty_indices holds a non-boolean");
      def.empty_indices.push_back(e.boolean());
    }
  }

  const JsonValue expansion = member(entry, "expansion");
  if (!expansion || !expansion.is_array()) return Fail(at() + "missing expansion array");
  def.expansion.reserve(expansion.size());
  for (std::size_t k = 0; k < expansion.size(); ++k) {
    const JsonValue s = expansion[k];
    const JsonValue type = member(s, "__type__");
    if (!type || !type.is_string()) return Fail(at() + "expansion symbol missing __type__");
    const JsonValue name = member(s, "name");
    if (!name || !name.is_string()) return Fail(at() + "expansion symbol missing name");
    const std::string_view type_name = type.string();
    if (type_name == "Terminal") {
      const JsonValue filter = member(s, "filter_out");
      const bool filter_out = filter && filter.is_boolean() && filter.boolean();
      def.expansion.push_back(Symbol::terminal(std::string(name.string()), filter_out));
    } else if (type_name == "NonTerminal") {
      def.expansion.push_back(Symbol::nonterminal(std::string(name.string())));
    } else {
      return Fail(at() + "expansion symbol __type__ " + debug_quoted(type_name) + ", expected Terminal or NonTerminal");
    }
  }

  const std::string& display = def.alias ? *def.alias : def.template_source ? *def.template_source : def.origin;
  const DisplayId display_id = displays.intern(display);
  auto record = build_rule_record(std::move(def), origin_id, display_id, maybe_placeholders);
  if (!record) return Fail(at() + "shape (" + message_excerpt(record.error().origin) + "): " + record.error().message);
  return std::move(*record);
}

// Terminal names that rules use without a definition, then those listed
// under quenvik_declared_terminals, sorted bytewise.
std::expected<std::vector<std::string>, std::string> declared_terminals(JsonValue root, const LexerConf& conf,
                                                                        const std::vector<RuleRecord>& rules) {
  std::unordered_set<std::string_view> defined;
  for (const TerminalDef& t : conf.terminals) defined.insert(t.name);
  std::vector<std::string> out;
  std::unordered_set<std::string> collected;
  auto note = [&](const std::string& name) {
    if (name != "$END" && !defined.contains(name) && collected.insert(name).second) out.push_back(name);
  };
  for (const RuleRecord& r : rules)
    for (const Symbol& s : r.expansion)
      if (s.is_terminal) note(s.name);
  if (const JsonValue listed = member(root, "quenvik_declared_terminals")) {
    auto names = string_list(listed, "quenvik_declared_terminals");
    if (!names) return Fail(std::move(names.error()));
    for (const std::string& name : *names) note(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string state_entry_error(std::uint32_t state, std::string_view key, const std::string& detail) {
  return "state " + std::to_string(state) + ", key " + debug_quoted(key) + ": " + detail;
}

// Fills the table's rows from data.parser.parser.states. The symbol names
// and rules are already in `table`.
std::expected<void, std::string> load_states(JsonValue states, ParseTable& table) {
  const std::uint64_t state_count = states.size();
  const std::uint64_t symbols = table.id_to_token.size() + table.nonterm_names.size();
  if (state_count > kMaxSavedTableCells / symbols)
    return Fail("`parser.states` asks for " + std::to_string(state_count) + " states x " + std::to_string(symbols) +
                " symbols, more than the " + std::to_string(kMaxSavedTableCells) +
                " table cells a saved grammar may have");
  const auto s_count = static_cast<std::uint32_t>(state_count);
  const std::string s_text = std::to_string(s_count);

  // Terminals first: a key that names both a terminal and a rule origin is
  // the terminal. Later ids win among equal names (a definition named $END
  // yields to the real one). One map for both kinds: one lookup a cell.
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct SymbolIds {
    std::uint32_t terminal = kNone;
    std::uint32_t nonterminal = kNone;
  };
  std::unordered_map<std::string_view, SymbolIds> symbol_ids;
  symbol_ids.reserve(table.id_to_token.size() + table.nonterm_names.size());
  for (std::size_t i = 0; i < table.id_to_token.size(); ++i)
    symbol_ids[table.id_to_token[i]].terminal = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i < table.nonterm_names.size(); ++i)
    symbol_ids[table.nonterm_names[i]].nonterminal = static_cast<std::uint32_t>(i);
  const DecimalKeys state_ids(states);

  const std::size_t width_t = table.id_to_token.size(), width_n = table.nonterm_names.size();
  table.state_count = s_count;
  assign_with_pauses(table.action_cells, std::size_t{s_count} * width_t, kNoAction);
  assign_with_pauses(table.goto_cells, std::size_t{s_count} * width_n, kNoAction);
  const std::uint64_t rule_count = table.rules.size();
  PauseCountdown<64> pause;
  for (std::uint32_t s = 0; s < s_count; ++s) {
    pause.tick();
    const JsonValue state = state_ids(s);
    if (!state) return Fail("`parser.states` missing id " + std::to_string(s) + "; must be dense 0.." + s_text);
    if (!state.is_object()) return Fail("state " + std::to_string(s) + " is not an object");
    for (std::size_t m = 0; m < state.size(); ++m) {
      const std::string_view key = state.key_at(m);
      const JsonValue v = state.value_at(m);
      if (!v.is_array()) return Fail(state_entry_error(s, key, "action is not a 2-element array"));
      if (v.size() != 2)
        return Fail(state_entry_error(s, key, "action array has " + std::to_string(v.size()) + " elements, want 2"));
      if (!v[0].is_string()) return Fail(state_entry_error(s, key, "action[0] is not a string"));
      std::optional<std::uint64_t> n = as_u64(v[1]);
      if (!n) return Fail(state_entry_error(s, key, "action[1] is not a non-negative integer"));
      auto ids = symbol_ids.find(key);
      if (ids == symbol_ids.end())
        return Fail(state_entry_error(s, key, "names neither a known terminal (nor `$END`) nor a rule origin"));
      const std::uint32_t terminal = ids->second.terminal, nonterminal = ids->second.nonterminal;
      const std::string_view kind = v[0].string();
      if (kind == "shift") {
        if (*n >= s_count)
          return Fail(state_entry_error(
              s, key, "shift target " + std::to_string(*n) + " out of range (states 0.." + s_text + ")"));
        if (terminal != kNone) {
          table.action_cells[std::size_t{s} * width_t + terminal] = static_cast<std::int32_t>(*n);
        } else {
          table.goto_cells[std::size_t{s} * width_n + nonterminal] = static_cast<std::int32_t>(*n);
        }
      } else if (kind == "reduce") {
        if (terminal == kNone) return Fail(state_entry_error(s, key, "goto entry is a `reduce`, expected `shift`"));
        if (*n >= rule_count)
          return Fail(state_entry_error(s, key,
                                        "reduce rule index " + std::to_string(*n) + " out of range (rules 0.." +
                                            std::to_string(rule_count) + ")"));
        table.action_cells[std::size_t{s} * width_t + terminal] = reduce_cell(static_cast<std::uint32_t>(*n));
      } else {
        return Fail(state_entry_error(s, key, "action " + debug_quoted(kind) + ", expected `shift` or `reduce`"));
      }
    }
  }
  return {};
}

// start_states or end_states: name -> state, in name order.
std::expected<std::vector<std::pair<std::string, std::uint32_t>>, std::string> load_state_map(
    JsonValue parser, const std::string& key, std::uint32_t state_count) {
  const JsonValue map = member(parser, key);
  if (!map || !map.is_object()) return Fail("`parser." + key + "` is not an object");
  std::vector<std::pair<std::string, std::uint32_t>> out;
  out.reserve(map.size());
  for (std::size_t m = 0; m < map.size(); ++m) {
    const std::string name(map.key_at(m));
    std::optional<std::uint64_t> id = as_u64(map.value_at(m));
    if (!id) return Fail("`parser." + key + "." + message_excerpt(name) + "` is not an integer");
    if (*id >= state_count)
      return Fail("`parser." + key + "." + message_excerpt(name) + "` id " + std::to_string(*id) +
                  " out of range (states 0.." + std::to_string(state_count) + ")");
    out.emplace_back(name, static_cast<std::uint32_t>(*id));
  }
  // The object's keys are already in bytewise order.
  return out;
}

// A parse of `name` accepts on "$END" when its stack holds just its start
// state and its end state, and the value that the edge between them pushed
// is the tree. So the end state must be the start state's goto on `name`
// (the value of a rule of that name), and no other edge of the start state
// may enter it: a shifted token, or the value of another rule, would be the
// tree, and a token that no rule keeps is not even stored. `nonterminal`
// is the id of `name` (kNoSymbol when no rule has that name).
constexpr std::uint32_t kNoSymbol = std::numeric_limits<std::uint32_t>::max();
std::expected<void, std::string> check_accepting_state(const ParseTable& table, const std::string& name,
                                                       std::uint32_t first, std::uint32_t last,
                                                       std::uint32_t nonterminal) {
  const std::string fail = "start `" + message_excerpt(name) + "` begins in state " + std::to_string(first) +
                           " and accepts in state " + std::to_string(last) + ", but state " + std::to_string(first);
  const std::int32_t on_start = nonterminal == kNoSymbol ? -1 : table.goto_state(first, nonterminal);
  if (on_start < 0) return Fail(fail + " has no goto on `" + message_excerpt(name) + "`");
  if (static_cast<std::uint32_t>(on_start) != last)
    return Fail(fail + " goes to state " + std::to_string(on_start) + " on `" + message_excerpt(name) + "`");
  const auto actions = table.action_row(first);
  for (std::size_t t = 0; t < actions.size(); ++t)
    if (actions[t] == static_cast<std::int32_t>(last))
      return Fail(fail + " also enters it by a shift of `" + message_excerpt(table.id_to_token[t]) + "`");
  const auto gotos = table.goto_row(first);
  for (std::size_t a = 0; a < gotos.size(); ++a)
    if (a != nonterminal && gotos[a] == static_cast<std::int32_t>(last))
      return Fail(fail + " also enters it by a goto on `" + message_excerpt(table.nonterm_names[a]) + "`");
  return {};
}

}  // namespace

std::expected<SavedDocument, std::string> parse_saved_document(std::string_view text) {
  return SavedDocument::parse(text, kMaxSavedJsonDepth);
}

std::expected<SavedDocument, std::string> open_saved_document(std::string_view text) {
  auto document = parse_saved_document(text);
  if (!document) return Fail("parse grammar JSON: " + document.error());
  if (auto version = check_format_version(*document); !version) return Fail(std::move(version.error()));
  return document;
}

std::expected<void, std::string> check_format_version(const SavedDocument& document) {
  const JsonValue version = member(document.root(), "quenvik_format_version");
  if (!version) return {};
  std::optional<std::uint64_t> v = as_u64(version);
  if (!v) return Fail("`quenvik_format_version` is not a non-negative integer");
  if (*v > kSaveFormatVersion)
    return Fail("grammar was saved with quenvik_format_version " + std::to_string(*v) +
                ", newer than this build supports (" + std::to_string(kSaveFormatVersion) +
                "); re-derive it from the .tolm source");
  return {};
}

std::expected<CompiledGrammar, std::string> load_saved_grammar(const SavedDocument& document, bool maybe_placeholders) {
  const JsonValue root = document.root();
  auto conf = load_lexer_conf(root);
  if (!conf) return Fail("lexer_conf: " + conf.error());
  if (auto version = check_format_version(document); !version) return Fail(std::move(version.error()));
  const JsonValue memo = member(root, "memo");
  if (!memo || !memo.is_object()) return Fail("missing top-level `memo` object");

  const JsonValue parser_conf = follow(root, {"data", "parser", "parser_conf"});
  if (!parser_conf) return Fail("missing `data.parser.parser_conf`");
  auto start = string_list(member(parser_conf, "start"), "start");
  if (!start) return Fail(std::move(start.error()));
  const JsonValue rules_in = member(parser_conf, "rules");
  if (!rules_in || !rules_in.is_array()) return Fail("`parser_conf.rules` is not an array");
  auto entries = resolve_memo_refs(DecimalKeys(memo), rules_in);
  if (!entries) return Fail(std::move(entries.error()));

  ParseTable table;
  NameIds origins, displays;
  table.rules.reserve(entries->size());
  for (std::size_t j = 0; j < entries->size(); ++j) {
    auto rule = load_rule((*entries)[j], j, maybe_placeholders, origins, displays);
    if (!rule) return Fail(std::move(rule.error()));
    table.rules.push_back(std::move(*rule));
  }
  for (const RuleRecord& r : table.rules)
    for (const Symbol& s : r.expansion)
      if (!s.is_terminal && !origins.ids.contains(s.name))
        return Fail("rule `" + message_excerpt(r.origin) + "` body references undefined nonterminal `" +
                    message_excerpt(s.name) + "` (no such rule)");

  auto declared = declared_terminals(root, *conf, table.rules);
  if (!declared) return Fail(std::move(declared.error()));
  table.id_to_token.reserve(conf->terminals.size() + declared->size() + 1);
  for (const TerminalDef& t : conf->terminals) table.id_to_token.push_back(t.name);
  for (std::string& name : *declared) table.id_to_token.push_back(std::move(name));
  table.id_to_token.push_back("$END");
  table.nonterm_names = std::move(origins.names);
  table.display_names = std::move(displays.names);

  const JsonValue parser = follow(root, {"data", "parser", "parser"});
  if (!parser) return Fail("missing `data.parser.parser`");
  const JsonValue states = member(parser, "states");
  if (!states || !states.is_object()) return Fail("`parser.states` is not an object");
  if (auto loaded = load_states(states, table); !loaded) return Fail(std::move(loaded.error()));
  auto start_states = load_state_map(parser, "start_states", table.state_count);
  if (!start_states) return Fail(std::move(start_states.error()));
  auto end_states = load_state_map(parser, "end_states", table.state_count);
  if (!end_states) return Fail(std::move(end_states.error()));
  table.start_states = std::move(*start_states);
  table.end_states = std::move(*end_states);
  auto find = [](const auto& sorted_pairs, const std::string& name) -> std::optional<std::uint32_t> {
    auto it = std::lower_bound(sorted_pairs.begin(), sorted_pairs.end(), name,
                               [](const auto& p, const std::string& n) { return p.first < n; });
    if (it == sorted_pairs.end() || it->first != name) return std::nullopt;
    return it->second;
  };
  for (const std::string& name : *start) {
    if (!find(table.start_states, name))
      return Fail("declared start `" + message_excerpt(name) + "` has no start state");
    if (!find(table.end_states, name)) return Fail("declared start `" + message_excerpt(name) + "` has no end state");
  }
  if (auto sound = check_table_reductions(table); !sound) return Fail(std::move(sound.error()));
  for (const std::string& name : *start) {
    const auto origin = origins.ids.find(name);
    const std::uint32_t nonterminal = origin == origins.ids.end() ? kNoSymbol : origin->second;
    if (auto accepts = check_accepting_state(table, name, *find(table.start_states, name),
                                             *find(table.end_states, name), nonterminal);
        !accepts)
      return Fail(std::move(accepts.error()));
  }

  CompiledGrammar out;
  out.lexer_conf = std::move(*conf);
  out.parse_table = std::move(table);
  out.start = std::move(*start);
  return out;
}

}  // namespace quenvik
