// The meta-grammar's tables and their one-time compile; see meta_grammar.h.
//
// The MetaParser lives in a process-wide EngineOnce rather than std::call_once
// or a static: a throwing build must leave the slot empty and open for the
// next caller, a reader that finds it built takes no lock, and a fork waits
// for a build under way on another thread (engine/threads/engine_once.h).
#include "engine/compiler/meta_grammar.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/stack_room.h"
#include "engine/lalr/build.h"
#include "engine/lalr/run.h"
#include "engine/threads/engine_once.h"
#include "engine/threads/run_pause.h"

namespace quenvik {

namespace {

struct MetaTerminal {
  std::string_view name;
  std::string_view pattern;
};

// In this order: the order in which the lexer receives them decides between
// equal matches.
constexpr std::array<MetaTerminal, 30> kMetaTerminals = {{
    {"_LPAR", R"(\()"},
    {"_RPAR", R"(\))"},
    {"_LBRA", R"(\[)"},
    {"_RBRA", R"(\])"},
    {"_LBRACE", R"(\{)"},
    {"_RBRACE", R"(\})"},
    {"OP", R"([+*]|[?](?![a-z_]))"},
    {"_COLON", R"(:)"},
    {"_COMMA", R"(,)"},
    {"_OR", R"(\|)"},
    {"_DOT", R"(\.(?!\.))"},
    {"_DOTDOT", R"(\.\.)"},
    {"TILDE", R"(~)"},
    {"RULE_MODIFIERS", R"((!|![?]?|[?]!?)(?=[_a-z]))"},
    {"RULE", R"(_?[a-z][_a-z0-9]*)"},
    {"TERMINAL", R"(_?[A-Z][_A-Z0-9]*)"},
    {"STRING", R"("(\\"|\\\\|[^"\n])*?"i?)"},
    {"REGEXP", R"(/(?!/)(\\/|\\\\|[^/])*?/[imslux]*)"},
    {"_NL", R"((\r?\n)+\s*)"},
    {"_NL_OR", R"((\r?\n)+\s*\|)"},
    {"WS", R"([ \t]+)"},
    {"COMMENT", R"(\s*//[^\n]*|\s*#[^\n]*)"},
    {"BACKSLASH", R"(\\[ ]*\n)"},
    {"_TO", R"(->)"},
    {"_IGNORE", R"(%ignore)"},
    {"_OVERRIDE", R"(%override)"},
    {"_DECLARE", R"(%declare)"},
    {"_EXTEND", R"(%extend)"},
    {"_IMPORT", R"(%import)"},
    {"NUMBER", R"([+-]?\d+)"},
}};

constexpr std::array<std::string_view, 3> kMetaIgnore = {"WS", "COMMENT", "BACKSLASH"};

// A rule: its name (a leading `?` makes it expand1) and its alternatives,
// symbols separated by blanks; "" is the empty alternative.
struct MetaRule {
  std::string_view name;
  std::vector<std::string_view> alternatives;
};

const std::vector<MetaRule>& meta_rules() {
  // Never destroyed: a run on another thread may read it while the process exits.
  static const auto& rules = *new std::vector<MetaRule>{
      {"start", {"_list"}},
      {"_list", {"_item", "_list _item"}},
      {"_item", {"rule", "term", "ignore", "import", "declare", "override", "extend", "_NL"}},
      {"rule", {"rule_modifiers RULE template_params priority _COLON expansions _NL"}},
      {"rule_modifiers", {"RULE_MODIFIERS", ""}},
      {"priority", {"_DOT NUMBER", ""}},
      {"template_params", {"_LBRACE _template_params _RBRACE", ""}},
      {"_template_params", {"RULE", "_template_params _COMMA RULE"}},
      {"expansions", {"_expansions"}},
      {"_expansions", {"alias", "_expansions _OR alias", "_expansions _NL_OR alias"}},
      {"?alias", {"expansion _TO nonterminal", "expansion"}},
      {"expansion", {"_expansion"}},
      {"_expansion", {"", "_expansion expr"}},
      {"?expr", {"atom", "atom OP", "atom TILDE NUMBER", "atom TILDE NUMBER _DOTDOT NUMBER"}},
      {"?atom", {"_LPAR expansions _RPAR", "maybe", "value"}},
      {"value", {"terminal", "nonterminal", "literal", "range", "template_usage"}},
      {"terminal", {"TERMINAL"}},
      {"nonterminal", {"RULE"}},
      {"?name", {"RULE", "TERMINAL"}},
      {"?symbol", {"terminal", "nonterminal"}},
      {"maybe", {"_LBRA expansions _RBRA"}},
      {"range", {"STRING _DOTDOT STRING"}},
      {"template_usage", {"nonterminal _LBRACE _template_args _RBRACE"}},
      {"_template_args", {"value", "_template_args _COMMA value"}},
      {"term", {"TERMINAL _COLON expansions _NL", "TERMINAL _DOT NUMBER _COLON expansions _NL"}},
      {"override", {"_OVERRIDE rule", "_OVERRIDE term"}},
      {"extend", {"_EXTEND rule", "_EXTEND term"}},
      {"ignore", {"_IGNORE expansions _NL"}},
      {"declare", {"_DECLARE _declare_args _NL"}},
      {"import",
       {"_IMPORT _import_path _NL", "_IMPORT _import_path _LPAR name_list _RPAR _NL",
        "_IMPORT _import_path _TO name _NL"}},
      {"_import_path", {"import_lib", "import_rel"}},
      {"import_lib", {"_import_args"}},
      {"import_rel", {"_DOT _import_args"}},
      {"_import_args", {"name", "_import_args _DOT name"}},
      {"name_list", {"_name_list"}},
      {"_name_list", {"name", "_name_list _COMMA name"}},
      {"_declare_args", {"symbol", "_declare_args symbol"}},
      {"literal", {"REGEXP", "STRING"}},
  };
  return rules;
}

[[noreturn]] void bootstrap_failed(const std::string& message) {
  throw InternalError("meta-grammar bootstrap must build: " + message);
}

std::uint32_t intern(std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<std::uint32_t>(i);
  }
  names.emplace_back(name);
  return static_cast<std::uint32_t>(names.size() - 1);
}

// A piece with a capital letter and no small one is a terminal; `_`-named
// terminals are dropped from the tree.
Symbol meta_symbol(std::string_view piece) {
  bool upper = false;
  bool lower = false;
  for (char c : piece) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
  }
  if (upper && !lower) return Symbol::terminal(std::string(piece), piece.starts_with('_'));
  return Symbol::nonterminal(std::string(piece));
}

std::vector<Symbol> split_symbols(std::string_view alternative) {
  std::vector<Symbol> out;
  std::size_t i = 0;
  while (i < alternative.size()) {
    if (alternative[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(alternative.find(' ', i), alternative.size());
    out.push_back(meta_symbol(alternative.substr(i, end - i)));
    i = end;
  }
  return out;
}

// Built once per process, by the first grammar build of any thread.
constinit EngineOnce<MetaParser> g_meta_parser;

// The stack the build takes below its check (stack_room.h): 30 KiB (x86-64,
// g++ 12 -O3, PCRE2 10.42), nearly all of it below the lexer's build of a
// terminal that PCRE2 compiles.
constexpr std::size_t kMetaParserBuildRoom = 32 * 1024;

[[gnu::noinline]] MetaParser build_meta_parser() {
  LexerConf conf;
  conf.terminals.reserve(kMetaTerminals.size());
  for (const MetaTerminal& t : kMetaTerminals) {
    TerminalDef def;
    def.name = std::string(t.name);
    def.pattern.kind = PatternKind::PatternRE;
    def.pattern.value = std::string(t.pattern);
    conf.terminals.push_back(std::move(def));
  }

  std::vector<std::string> nonterm_names;
  std::vector<std::string> display_names;
  std::vector<RuleRecord> records;
  for (const MetaRule& row : meta_rules()) {
    std::string_view name = row.name;
    const bool expand1 = name.starts_with('?');
    while (name.starts_with('?')) name.remove_prefix(1);
    const std::uint32_t origin_id = intern(nonterm_names, name);
    const DisplayId display_id = intern(display_names, name);
    for (std::size_t order = 0; order < row.alternatives.size(); ++order) {
      std::vector<Symbol> expansion = split_symbols(row.alternatives[order]);
      auto shape = build_rule_shape(std::string(name), false, expansion, expand1, false, {}, false, display_id);
      if (!shape) bootstrap_failed("meta rule `" + std::string(name) + "` shape: " + shape.error().message);
      RuleRecord record;
      record.origin = std::string(name);
      record.expansion = std::move(expansion);
      record.shape = std::move(*shape);
      record.order = order;
      record.origin_id = origin_id;
      record.display_id = display_id;
      record.expand1 = expand1;
      records.push_back(std::move(record));
    }
  }

  std::vector<std::string> id_to_token;
  id_to_token.reserve(kMetaTerminals.size() + 1);
  for (const MetaTerminal& t : kMetaTerminals) id_to_token.emplace_back(t.name);
  id_to_token.emplace_back("$END");

  auto table = build_lalr_table(std::move(records), std::move(id_to_token), std::move(nonterm_names),
                                std::move(display_names), {std::string(kMetaStart)});
  if (!table) bootstrap_failed(table.error());

  for (std::string_view name : kMetaIgnore) conf.ignore.emplace_back(name);
  auto lexer = build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Full{}});
  if (!lexer) bootstrap_failed("meta lexer build failed: " + lexer.error().debug_form());

  return MetaParser{std::make_shared<const ParseTable>(std::move(*table)), std::move(*lexer)};
}

}  // namespace

MetaParser bootstrap_meta_grammar() {
  // The build goes deep once: its lexer compiles the terminals that look
  // ahead (OP, _DOT, RULE_MODIFIERS, REGEXP) with PCRE2, whose compile takes
  // a frame of 18 KiB. The room is checked here, above the build's own
  // frame; a refusal leaves the parser unmade for the next caller of
  // ensure_meta_parser.
  require_stack_room("this thread's stack has no room left to build the grammar language's own parser",
                     kMetaParserBuildRoom);
  return build_meta_parser();
}

const MetaParser& ensure_meta_parser() {
  return g_meta_parser.get([] {
    // Without pauses: under the build's lock, a pause could run a signal
    // handler that builds a grammar on this thread, give the interpreter
    // lock to a thread that waits for this one, or park at the exit, and
    // each of them would then wait for the lock for ever. The build takes
    // a few milliseconds, once.
    PauselessScope pauseless;
    return bootstrap_meta_grammar();
  });
}

std::expected<TreeArena, ParseError> parse_with_meta_grammar(std::string_view text) {
  require_stack_room(kNoRoomToReadGrammar, kMetaParseRoom);
  const MetaParser& meta = ensure_meta_parser();
  LalrRunConfig config;
  config.source.value = TokenSource::Basic{meta.lexer};
  config.tables = meta.table;
  config.text = text;
  config.start = std::string(kMetaStart);
  return run_lalr_parse(config, nullptr);
}

}  // namespace quenvik
