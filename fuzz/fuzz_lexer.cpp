// Fuzz harness of the basic lexer: random terminals (literals and Python
// regexps with flag letters and priorities, some of them ignored) are built
// into a lexer by each automaton engine, and each lexer runs over the text.
// The engines must agree on the build (the same refusal or none) and on the
// run (the same tokens and the same error); every token must be non-empty,
// follow the previous one and carry the text between its positions.
//
// Input: a byte of options (bits 0-3: re.I, re.M, re.S, re.X as the global
// flags; bit 4: translate Python regexps; bit 5: rewrite escaped strings), a
// byte whose bit k ignores terminal k, then fields: the terminals, and last
// the text. A terminal field is a byte (bit 0: a regexp; bits 1-4: the flag
// letters i, m, s, x; bits 5-7: priority) followed by its value.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/utf8.h"
#include "engine/lex/lexer.h"
#include "engine/pattern/terminal_regexp.h"
#include "harness.h"

namespace {

using namespace quenvik;

constexpr std::size_t kMaxTerminals = 8;
constexpr std::size_t kMaxValueBytes = 64;
constexpr std::size_t kMaxTextBytes = 256;

std::string describe(const LexError& e) {
  if (const auto* u = std::get_if<LexError::UnexpectedCharacters>(&e.value)) {
    std::string s = "unexpected " + std::to_string(u->char_) + " at " + std::to_string(u->char_pos) + " line " +
                    std::to_string(u->line) + " column " + std::to_string(u->column) + ", allowed";
    for (const auto& a : u->allowed) s += " " + a;
    return s;
  }
  if (const auto* m = std::get_if<LexError::Message>(&e.value)) return "message " + m->text;
  return "other error";
}

// The whole run as text, checking each token against the text on the way.
std::string lex_all(const BasicLexer& lexer, std::string_view text) {
  LexerRun run = begin_lexer_run(lexer.cache_pool(), text);
  std::string out;
  std::size_t next_start = 0;
  for (std::size_t count = 0; count <= text.size(); ++count) {
    LexResult r = next_token_dont_ignore(lexer, text, run.scratch());
    if (!r) return out + "error: " + describe(r.error());
    if (r->is_end_of_input()) return out + "end";
    std::string_view t = r->text.view();
    if (t.empty()) fuzz::fault("empty token at character " + std::to_string(r->start_pos));
    if (r->start_pos != next_start)
      fuzz::fault("token at character " + std::to_string(r->start_pos) + " after a token that ended at " +
                  std::to_string(next_start));
    next_start = r->end_pos;
    out += std::to_string(r->type_id) + " '" + fuzz::shown(t) + "' " + std::to_string(r->start_pos) + "-" +
           std::to_string(r->end_pos) + " " + std::to_string(r->line) + ":" + std::to_string(r->column) + "-" +
           std::to_string(r->end_line) + ":" + std::to_string(r->end_column) + "\n";
  }
  fuzz::fault("more tokens than bytes in the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  std::uint8_t options = in.byte();
  std::uint8_t ignored = in.byte();
  std::vector<std::string_view> fields;
  while (!in.at_end() && fields.size() <= kMaxTerminals) fields.push_back(in.field());
  if (fields.size() < 2) return 0;
  std::string_view text = fields.back();
  fields.pop_back();
  if (text.size() > kMaxTextBytes || find_invalid_utf8(text) != std::string_view::npos) return 0;

  LexerConf conf;
  conf.g_regex_flags = ((options & 1) ? kReIgnoreCase : 0) | ((options & 2) ? kReMultiline : 0) |
                       ((options & 4) ? kReDotAll : 0) | ((options & 8) ? kReVerbose : 0);
  conf.translate_python_regex = options & 16;
  conf.rewrite_escaped_strings = options & 32;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].empty()) return 0;
    auto head = static_cast<std::uint8_t>(fields[k][0]);
    std::string_view value = fields[k].substr(1);
    if (value.size() > kMaxValueBytes) return 0;
    TerminalDef t;
    t.name = "T" + std::to_string(k);
    t.pattern.kind = (head & 1) ? PatternKind::PatternRE : PatternKind::PatternStr;
    t.pattern.value = std::string(value);
    const char letters[] = {'i', 'm', 's', 'x'};
    for (int b = 0; b < 4; ++b)
      if (head & (2 << b)) t.pattern.flags += letters[b];
    t.priority = static_cast<std::int32_t>(head >> 5) - 3;
    if (ignored & (1u << k)) conf.ignore.push_back(t.name);
    conf.terminals.push_back(std::move(t));
  }

  std::string first;
  const char* first_engine = nullptr;
  for (FastEngine engine : {FastEngine::Meta, FastEngine::Lazy, FastEngine::Dense}) {
    const char* name = engine == FastEngine::Meta ? "meta" : engine == FastEngine::Lazy ? "lazy" : "dense";
    LexerConf c = conf;
    c.fast_engine = engine;
    auto lexer = build_basic_lexer(std::move(c), LexerBuildOptions{LexerBuildOptions::Full{false}});
    std::string result = lexer ? lex_all(**lexer, text) : "build error: " + lexer.error().message();
    if (!first_engine) {
      first = std::move(result);
      first_engine = name;
    } else if (result != first) {
      fuzz::fault(std::string("engines disagree over text '") + fuzz::shown(text) + "'\n" + first_engine + ":\n" +
                  first + "\n" + name + ":\n" + result);
    }
  }
  return 0;
}
