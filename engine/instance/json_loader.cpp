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

#include "engine/common.h"
#include "engine/instance/json_saver.h"
#include "engine/instance/table_check.h"
#include "engine/lex/scanner.h"
#include "engine/quoted.h"

namespace quenvik {
namespace {

using json = nlohmann::json;
using Fail = std::unexpected<std::string>;

constexpr std::int64_t kPriorityBound = 2147483647;  // -2^31 is refused as well

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const json* follow(const json& root, std::initializer_list<std::string_view> path) {
  const json* at = &root;
  for (std::string_view key : path)
    if (!(at = member(*at, key))) return nullptr;
  return at;
}

// A JSON integer that is not negative.
std::optional<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// A JSON integer that fits a signed 64-bit value; fractions never count.
std::optional<std::int64_t> as_i64(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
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
std::expected<std::vector<std::string>, std::string> string_list(const json* v, const std::string& what) {
  if (!v || !v->is_array()) return Fail("`" + what + "` is not an array");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const json& e : *v) {
    if (!e.is_string()) return Fail("`" + what + "` holds a non-string entry");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<std::uint64_t, std::string> width_bound(const json& b, const std::string& where) {
  if (!b.is_number()) return Fail(where + "._width holds a non-numeric bound");
  if (auto u = as_u64(b)) return *u;
  const double d = b.get<double>();
  // The writer's 2^64 - 1 reads back as an integer; a bound written as any
  // larger number is the same unbounded sentinel.
  if (std::isfinite(d) && d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return Fail(where + "._width bound " + float_text(d) + " is neither a u64 nor the 2**64 sentinel");
}

// `where` is "terminals[i] (name)".
std::expected<Pattern, std::string> load_pattern(const json* record, const std::string& where) {
  if (!record) return Fail(where + ".pattern missing");
  const json* type = member(*record, "__type__");
  if (!type || !type->is_string()) return Fail(where + ".pattern.__type__ missing");
  Pattern p;
  const auto& type_name = type->get_ref<const std::string&>();
  if (type_name == "PatternStr") {
    p.kind = PatternKind::PatternStr;
  } else if (type_name == "PatternRE") {
    p.kind = PatternKind::PatternRE;
  } else {
    return Fail(where + ".pattern.__type__ is " + debug_quoted(type_name) + ", expected PatternStr or PatternRE");
  }
  const json* value = member(*record, "value");
  if (!value || !value->is_string()) return Fail(where + ".pattern.value missing or not a string");
  p.value = value->get<std::string>();
  const json* flags = member(*record, "flags");
  if (!flags || !flags->is_array()) return Fail(where + ".pattern.flags is not an array");
  for (const json& f : *flags) {
    if (!f.is_string()) return Fail(where + ".pattern.flags holds a non-string entry");
    const auto& letter = f.get_ref<const std::string&>();
    if (code_point_count(letter) != 1)
      return Fail(where + ".pattern.flags entry " + debug_quoted(letter) + " is not a single character");
    p.flags += letter;
  }
  if (const json* raw = member(*record, "raw"); raw && !raw->is_null()) {
    if (!raw->is_string()) return Fail(where + ".pattern.raw is not a string");
    p.raw = raw->get<std::string>();
  }
  if (p.kind == PatternKind::PatternRE) {
    const json* width = member(*record, "_width");
    if (!width || !width->is_array()) return Fail(where + ".pattern._width is not an array");
    if (width->size() != 2) return Fail(where + ".pattern._width is not a [min, max] pair");
    auto lo = width_bound((*width)[0], where + ".pattern");
    if (!lo) return Fail(std::move(lo.error()));
    auto hi = width_bound((*width)[1], where + ".pattern");
    if (!hi) return Fail(std::move(hi.error()));
    p.width = std::pair{*lo, *hi};
  }
  return p;
}

std::expected<TerminalDef, std::string> load_terminal(const json& memo, const json& entry, std::size_t i) {
  const std::string at = "terminals[" + std::to_string(i) + "]";
  // Terminals follow one level of reference only.
  const json* ref = member(entry, "@");
  std::optional<std::uint64_t> id = ref ? as_u64(*ref) : std::nullopt;
  if (!id) return Fail(at + " is not a memo ref {\"@\": n}");
  const json* record = member(memo, std::to_string(*id));
  if (!record) return Fail(at + " memo ref @" + std::to_string(*id) + " not present in top-level `memo`");
  const json* name = member(*record, "name");
  if (!name || !name->is_string()) return Fail(at + ".name missing or not a string");
  TerminalDef t;
  t.name = name->get<std::string>();
  const std::string where = at + " (" + t.name + ")";
  const json* priority = member(*record, "priority");
  std::optional<std::int64_t> prio = priority ? as_i64(*priority) : std::nullopt;
  if (!prio) return Fail(where + ".priority missing or not an int");
  if (*prio < -kPriorityBound || *prio > kPriorityBound)
    return Fail(where + ".priority " + std::to_string(*prio) + " out of range");
  t.priority = static_cast<std::int32_t>(*prio);
  auto pattern = load_pattern(member(*record, "pattern"), where);
  if (!pattern) return Fail(std::move(pattern.error()));
  t.pattern = std::move(*pattern);
  return t;
}

// Steps up to the lexer options; the caller prefixes the messages.
std::expected<LexerConf, std::string> load_lexer_conf(const json& root) {
  const json* memo = member(root, "memo");
  if (!memo || !memo->is_object()) return Fail("missing top-level `memo` object");
  const json* conf = follow(root, {"data", "parser", "lexer_conf"});
  if (!conf) return Fail("missing `data.parser.lexer_conf`");
  const json* terminals = member(*conf, "terminals");
  if (!terminals || !terminals->is_array()) return Fail("`data.parser.lexer_conf.terminals` is not an array");
  LexerConf out;
  out.terminals.reserve(terminals->size());
  for (std::size_t i = 0; i < terminals->size(); ++i) {
    auto t = load_terminal(*memo, (*terminals)[i], i);
    if (!t) return Fail(std::move(t.error()));
    out.terminals.push_back(std::move(*t));
  }
  auto ignore = string_list(member(*conf, "ignore"), "data.parser.lexer_conf.ignore");
  if (!ignore) return Fail(std::move(ignore.error()));
  out.ignore = std::move(*ignore);
  const json* flags = member(*conf, "g_regex_flags");
  std::optional<std::uint64_t> bits = flags ? as_u64(*flags) : std::nullopt;
  if (!bits) return Fail("`data.parser.lexer_conf.g_regex_flags` is not an int");
  if (*bits > 0xFFFFFFFFu)
    return Fail("`data.parser.lexer_conf.g_regex_flags` = " + std::to_string(*bits) + " exceeds u32");
  out.g_regex_flags = static_cast<std::uint32_t>(*bits);
  if (const json* translate = member(*conf, "translate_python_regex")) {
    if (!translate->is_boolean()) return Fail("`data.parser.lexer_conf.translate_python_regex` is not a bool");
    out.translate_python_regex = translate->get<bool>();
  }
  out.rewrite_escaped_strings = true;
  out.fast_engine = fast_engine_from_env();
  return out;
}

// The JSON library's own document builder, fed by its event parser, with a
// count of open brackets: the first bracket past the limit stops the parse
// there, before anything deeper is read or built. The parser itself keeps
// its nesting on a heap stack, so no depth reaches the native stack.
class DepthLimitedBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  DepthLimitedBuilder(json& result, int limit) : dom_(result, true), limit_(limit) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) { return dom_.number_float(v, text); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool open() {
    if (++depth_ <= limit_) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int limit_;
  int depth_ = 0;
  bool too_deep_ = false;
};

// Every entry of parser_conf.rules resolved through the memo: an object whose
// one key is "@" refers to a memo entry, which may refer on; anything else is
// the rule itself. Ids already resolved are remembered, so many rules that
// share a long chain cost the chain once.
std::expected<std::vector<const json*>, std::string> resolve_memo_refs(const json& memo, const json& rules) {
  std::vector<const json*> out;
  out.reserve(rules.size());
  std::unordered_map<std::uint64_t, const json*> resolved;
  for (std::size_t j = 0; j < rules.size(); ++j) {
    const std::string at = "rules[" + std::to_string(j) + "]: ";
    const json* value = &rules[j];
    std::vector<std::uint64_t> chain;
    std::unordered_set<std::uint64_t> seen;
    while (value->is_object() && value->size() == 1 && value->contains("@")) {
      std::optional<std::uint64_t> id = as_u64((*value)["@"]);
      if (!id) return Fail(at + "memo ref `@` is not a non-negative integer");
      if (auto known = resolved.find(*id); known != resolved.end()) {
        value = known->second;
        break;
      }
      if (!seen.insert(*id).second) return Fail(at + "cyclic memo reference through @" + std::to_string(*id));
      const json* next = member(memo, std::to_string(*id));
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

std::expected<RuleRecord, std::string> load_rule(const json& entry, std::size_t j, bool maybe_placeholders,
                                                 NameIds& origins, NameIds& displays) {
  const std::string at = "rules[" + std::to_string(j) + "]: ";
  const json* origin = follow(entry, {"origin", "name"});
  if (!origin || !origin->is_string()) return Fail(at + "missing origin/name");
  RuleDef def;
  def.origin = origin->get<std::string>();
  const std::uint32_t origin_id = origins.intern(def.origin);
  if (const json* order = member(entry, "order")) def.order = static_cast<std::uint64_t>(as_i64(*order).value_or(0));
  if (const json* alias = member(entry, "alias"); alias && alias->is_string()) def.alias = alias->get<std::string>();

  const json* options = member(entry, "options");
  if (!options) return Fail(at + "missing options");
  auto flag = [&](std::string_view key) {
    const json* v = member(*options, key);
    return v && v->is_boolean() && v->get<bool>();
  };
  def.expand1 = flag("expand1");
  def.keep_all_tokens = flag("keep_all_tokens");
  if (const json* priority = member(*options, "priority")) {
    // Only an integer counts; other values, and integers past the signed
    // 64-bit range, mean no priority.
    if (auto p = as_i64(*priority)) {
      if (*p < -kPriorityBound || *p > kPriorityBound)
        return Fail(at + "priority " + std::to_string(*p) + " out of range");
      def.priority = static_cast<std::int32_t>(*p);
    }
  }
  if (const json* source = member(*options, "template_source"); source && source->is_string())
    def.template_source = source->get<std::string>();
  if (const json* empty = member(*options, "empty_indices"); empty && empty->is_array()) {
    def.empty_indices.reserve(empty->size());
    for (const json& e : *empty) {
      if (!e.is_boolean()) return Fail(at + "empty_indices holds a non-boolean");
      def.empty_indices.push_back(e.get<bool>());
    }
  }

  const json* expansion = member(entry, "expansion");
  if (!expansion || !expansion->is_array()) return Fail(at + "missing expansion array");
  def.expansion.reserve(expansion->size());
  for (const json& s : *expansion) {
    const json* type = member(s, "__type__");
    if (!type || !type->is_string()) return Fail(at + "expansion symbol missing __type__");
    const json* name = member(s, "name");
    if (!name || !name->is_string()) return Fail(at + "expansion symbol missing name");
    const auto& type_name = type->get_ref<const std::string&>();
    if (type_name == "Terminal") {
      const json* filter = member(s, "filter_out");
      const bool filter_out = filter && filter->is_boolean() && filter->get<bool>();
      def.expansion.push_back(Symbol::terminal(name->get<std::string>(), filter_out));
    } else if (type_name == "NonTerminal") {
      def.expansion.push_back(Symbol::nonterminal(name->get<std::string>()));
    } else {
      return Fail(at + "expansion symbol __type__ " + debug_quoted(type_name) + ", expected Terminal or NonTerminal");
    }
  }

  const std::string& display = def.alias ? *def.alias : def.template_source ? *def.template_source : def.origin;
  const DisplayId display_id = displays.intern(display);
  auto record = build_rule_record(std::move(def), origin_id, display_id, maybe_placeholders);
  if (!record) return Fail(at + "shape (" + record.error().origin + "): " + record.error().message);
  return std::move(*record);
}

// Terminal names that rules use without a definition, then those listed
// under quenvik_declared_terminals, sorted bytewise.
std::expected<std::vector<std::string>, std::string> declared_terminals(const json& root, const LexerConf& conf,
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
  if (const json* listed = member(root, "quenvik_declared_terminals")) {
    auto names = string_list(listed, "quenvik_declared_terminals");
    if (!names) return Fail(std::move(names.error()));
    for (const std::string& name : *names) note(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string state_entry_error(std::uint32_t state, const std::string& key, const std::string& detail) {
  return "state " + std::to_string(state) + ", key " + debug_quoted(key) + ": " + detail;
}

// Fills the table's rows from data.parser.parser.states. The symbol names
// and rules are already in `table`.
std::expected<void, std::string> load_states(const json& states, ParseTable& table) {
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
  // yields to the real one).
  std::unordered_map<std::string_view, std::uint32_t> terminal_ids, nonterminal_ids;
  for (std::size_t i = 0; i < table.id_to_token.size(); ++i)
    terminal_ids[table.id_to_token[i]] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i < table.nonterm_names.size(); ++i)
    nonterminal_ids[table.nonterm_names[i]] = static_cast<std::uint32_t>(i);

  const std::size_t width_t = table.id_to_token.size(), width_n = table.nonterm_names.size();
  table.state_count = s_count;
  table.action_cells.assign(std::size_t{s_count} * width_t, kNoAction);
  table.goto_cells.assign(std::size_t{s_count} * width_n, kNoAction);
  const std::uint64_t rule_count = table.rules.size();
  for (std::uint32_t s = 0; s < s_count; ++s) {
    const json* state = member(states, std::to_string(s));
    if (!state) return Fail("`parser.states` missing id " + std::to_string(s) + "; must be dense 0.." + s_text);
    if (!state->is_object()) return Fail("state " + std::to_string(s) + " is not an object");
    for (const auto& [key, v] : state->items()) {
      if (!v.is_array()) return Fail(state_entry_error(s, key, "action is not a 2-element array"));
      if (v.size() != 2)
        return Fail(state_entry_error(s, key, "action array has " + std::to_string(v.size()) + " elements, want 2"));
      if (!v[0].is_string()) return Fail(state_entry_error(s, key, "action[0] is not a string"));
      std::optional<std::uint64_t> n = as_u64(v[1]);
      if (!n) return Fail(state_entry_error(s, key, "action[1] is not a non-negative integer"));
      auto t = terminal_ids.find(key);
      auto nt = t == terminal_ids.end() ? nonterminal_ids.find(key) : nonterminal_ids.end();
      if (t == terminal_ids.end() && nt == nonterminal_ids.end())
        return Fail(state_entry_error(s, key, "names neither a known terminal (nor `$END`) nor a rule origin"));
      const auto& kind = v[0].get_ref<const std::string&>();
      if (kind == "shift") {
        if (*n >= s_count)
          return Fail(state_entry_error(
              s, key, "shift target " + std::to_string(*n) + " out of range (states 0.." + s_text + ")"));
        if (t != terminal_ids.end()) {
          table.action_cells[std::size_t{s} * width_t + t->second] = static_cast<std::int32_t>(*n);
        } else {
          table.goto_cells[std::size_t{s} * width_n + nt->second] = static_cast<std::int32_t>(*n);
        }
      } else if (kind == "reduce") {
        if (t == terminal_ids.end())
          return Fail(state_entry_error(s, key, "goto entry is a `reduce`, expected `shift`"));
        if (*n >= rule_count)
          return Fail(state_entry_error(s, key,
                                        "reduce rule index " + std::to_string(*n) + " out of range (rules 0.." +
                                            std::to_string(rule_count) + ")"));
        table.action_cells[std::size_t{s} * width_t + t->second] = reduce_cell(static_cast<std::uint32_t>(*n));
      } else {
        return Fail(state_entry_error(s, key, "action " + debug_quoted(kind) + ", expected `shift` or `reduce`"));
      }
    }
  }
  return {};
}

// start_states or end_states: name -> state, in name order.
std::expected<std::vector<std::pair<std::string, std::uint32_t>>, std::string> load_state_map(
    const json& parser, const std::string& key, std::uint32_t state_count) {
  const json* map = member(parser, key);
  if (!map || !map->is_object()) return Fail("`parser." + key + "` is not an object");
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& [name, v] : map->items()) {
    std::optional<std::uint64_t> id = as_u64(v);
    if (!id) return Fail("`parser." + key + "." + name + "` is not an integer");
    if (*id >= state_count)
      return Fail("`parser." + key + "." + name + "` id " + std::to_string(*id) + " out of range (states 0.." +
                  std::to_string(state_count) + ")");
    out.emplace_back(name, static_cast<std::uint32_t>(*id));
  }
  // The object's keys are already in bytewise order.
  return out;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_saved_document(std::string_view text) {
  json document;
  DepthLimitedBuilder builder(document, kMaxSavedJsonDepth);
  try {
    const bool done = json::sax_parse(text.data(), text.data() + text.size(), &builder);
    if (builder.too_deep()) return Fail("nesting deeper than " + std::to_string(kMaxSavedJsonDepth) + " levels");
    if (!done) throw InternalError("the JSON parser stopped without an error");
  } catch (const json::exception& e) {
    // Malformed text is a parse error, a number past the range of a double
    // an out-of-range error: both are the text's fault.
    return Fail(e.what());
  }
  return document;
}

std::expected<nlohmann::json, std::string> open_saved_document(std::string_view text) {
  auto document = parse_saved_document(text);
  if (!document) return Fail("parse grammar JSON: " + document.error());
  if (auto version = check_format_version(*document); !version) return Fail(std::move(version.error()));
  return document;
}

std::expected<void, std::string> check_format_version(const nlohmann::json& document) {
  const json* version = member(document, "quenvik_format_version");
  if (!version) return {};
  std::optional<std::uint64_t> v = as_u64(*version);
  if (!v) return Fail("`quenvik_format_version` is not a non-negative integer");
  if (*v > kSaveFormatVersion)
    return Fail("grammar was saved with quenvik_format_version " + std::to_string(*v) +
                ", newer than this build supports (" + std::to_string(kSaveFormatVersion) +
                "); re-derive it from the .tolm source");
  return {};
}

std::expected<CompiledGrammar, std::string> load_saved_grammar(const nlohmann::json& root, bool maybe_placeholders) {
  auto conf = load_lexer_conf(root);
  if (!conf) return Fail("lexer_conf: " + conf.error());
  if (auto version = check_format_version(root); !version) return Fail(std::move(version.error()));
  const json* memo = member(root, "memo");
  if (!memo || !memo->is_object()) return Fail("missing top-level `memo` object");

  const json* parser_conf = follow(root, {"data", "parser", "parser_conf"});
  if (!parser_conf) return Fail("missing `data.parser.parser_conf`");
  auto start = string_list(member(*parser_conf, "start"), "start");
  if (!start) return Fail(std::move(start.error()));
  const json* rules_in = member(*parser_conf, "rules");
  if (!rules_in || !rules_in->is_array()) return Fail("`parser_conf.rules` is not an array");
  auto entries = resolve_memo_refs(*memo, *rules_in);
  if (!entries) return Fail(std::move(entries.error()));

  ParseTable table;
  NameIds origins, displays;
  table.rules.reserve(entries->size());
  for (std::size_t j = 0; j < entries->size(); ++j) {
    auto rule = load_rule(*(*entries)[j], j, maybe_placeholders, origins, displays);
    if (!rule) return Fail(std::move(rule.error()));
    table.rules.push_back(std::move(*rule));
  }
  for (const RuleRecord& r : table.rules)
    for (const Symbol& s : r.expansion)
      if (!s.is_terminal && !origins.ids.contains(s.name))
        return Fail("rule `" + r.origin + "` body references undefined nonterminal `" + s.name + "` (no such rule)");

  auto declared = declared_terminals(root, *conf, table.rules);
  if (!declared) return Fail(std::move(declared.error()));
  table.id_to_token.reserve(conf->terminals.size() + declared->size() + 1);
  for (const TerminalDef& t : conf->terminals) table.id_to_token.push_back(t.name);
  for (std::string& name : *declared) table.id_to_token.push_back(std::move(name));
  table.id_to_token.push_back("$END");
  table.nonterm_names = std::move(origins.names);
  table.display_names = std::move(displays.names);

  const json* parser = follow(root, {"data", "parser", "parser"});
  if (!parser) return Fail("missing `data.parser.parser`");
  const json* states = member(*parser, "states");
  if (!states || !states->is_object()) return Fail("`parser.states` is not an object");
  if (auto loaded = load_states(*states, table); !loaded) return Fail(std::move(loaded.error()));
  auto start_states = load_state_map(*parser, "start_states", table.state_count);
  if (!start_states) return Fail(std::move(start_states.error()));
  auto end_states = load_state_map(*parser, "end_states", table.state_count);
  if (!end_states) return Fail(std::move(end_states.error()));
  table.start_states = std::move(*start_states);
  table.end_states = std::move(*end_states);
  auto has = [](const auto& sorted_pairs, const std::string& name) {
    auto it = std::lower_bound(sorted_pairs.begin(), sorted_pairs.end(), name,
                               [](const auto& p, const std::string& n) { return p.first < n; });
    return it != sorted_pairs.end() && it->first == name;
  };
  for (const std::string& name : *start) {
    if (!has(table.start_states, name)) return Fail("declared start `" + name + "` has no start state");
    if (!has(table.end_states, name)) return Fail("declared start `" + name + "` has no end state");
  }
  if (auto sound = check_table_reductions(table); !sound) return Fail(std::move(sound.error()));

  CompiledGrammar out;
  out.lexer_conf = std::move(*conf);
  out.parse_table = std::move(table);
  out.start = std::move(*start);
  return out;
}

}  // namespace quenvik
