// qv-dev ops of the automaton regex engine: anchored multi-pattern search
// under each engine kind, the FAST test, and the definite-match probe.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/pattern/re_flags.h"
#include "engine/regex/fast_build.h"
#include "engine/regex/probe.h"
#include "engine/regex/syntax.h"
#include "registry.h"

namespace qvdev {
namespace {

using namespace quenvik::regex;

// One bit outside kAllowedRegexFlags refuses the whole request; the flags are not masked down to
// the allowed ones.
SyntaxSettings settings_from_flags(const json& req) {
  auto flags = field_or<std::uint32_t>(req, "flags", 0);
  if (flags & ~quenvik::kAllowedRegexFlags) throw BadRequest("unsupported flags " + std::to_string(flags));
  return quenvik::syntax_settings_from_flags(flags);
}

// The request's own name is checked strictly, but the environment's is not: when QV_ENGINE is
// unset or holds a name other than "meta" or "dense", the result is Lazy.
AutomatonKind engine_of(const json& req) {
  auto it = req.find("engine");
  std::string name;
  if (it == req.end() || it->is_null()) {
    const char* env = std::getenv("QV_ENGINE");
    name = env ? env : "";
  } else if (it->is_string()) {
    name = it->get<std::string>();
    if (name != "meta" && name != "lazy" && name != "dense") throw BadRequest("unknown engine " + name);
  } else {
    throw BadRequest("field \"engine\" has the wrong type");
  }
  if (name == "meta") return AutomatonKind::Meta;
  if (name == "dense") return AutomatonKind::Dense;
  return AutomatonKind::Lazy;
}

// Parses every pattern; on failure the error answer is returned in `error`.
bool parse_all(const json& req, std::vector<Hir>& out, json& error) {
  // The same flags apply to every pattern. Parsing stops at the first failure with the earlier
  // patterns left in `out`, so callers return `error` at once and do not use the list.
  SyntaxSettings settings = settings_from_flags(req);
  for (const std::string& p : field<std::vector<std::string>>(req, "patterns")) {
    auto hir = parse_hir(p, settings);
    if (!hir) {
      error = {{"error", hir.error().message}};
      return false;
    }
    out.push_back(std::move(*hir));
  }
  return true;
}

// Without "pattern" the optional stays empty and the search is not tied to one pattern. The answer
// is a pair, the pattern and the end of the match, or null when nothing matches.
json dfa_search(const json& req) {
  AutomatonKind kind = engine_of(req);
  std::vector<Hir> hirs;
  json error;
  if (!parse_all(req, hirs, error)) return error;
  auto text = field<std::string>(req, "text");
  auto pos = field_or<std::size_t>(req, "pos", 0);
  auto it = req.find("pattern");
  std::optional<PatternId> pattern;
  if (it != req.end() && !it->is_null()) pattern = field<PatternId>(req, "pattern");
  auto automaton = build_fast_automaton(hirs, kind);
  if (!automaton) return {{"error", automaton.error()}};
  auto m = automaton->search(text, pos, pattern);
  if (!m) return {{"match", nullptr}};
  return {{"match", {m->pattern, m->end}}};
}

// Only the presence of a result is reported, so false does not tell why the pattern was turned
// down.
json fast_test_op(const json& req) {
  AutomatonKind kind = engine_of(req);
  auto r = fast_test(field<std::string>(req, "pattern"), settings_from_flags(req), kind);
  return {{"fast", r.has_value()}};
}

json probe(const json& req) {
  std::vector<Hir> hirs;
  json error;
  if (!parse_all(req, hirs, error)) return error;
  auto bytes = field<std::vector<std::uint8_t>>(req, "bytes");
  // Checked before the automaton is built, so a wrong count costs no compile.
  if (bytes.empty() || bytes.size() > 2) throw BadRequest("\"bytes\" holds one or two byte values");
  std::optional<std::uint8_t> context;
  auto it = req.find("context");
  if (it != req.end() && !it->is_null()) context = field<std::uint8_t>(req, "context");
  auto nfa = compile_nfa(hirs);
  if (!nfa) return {{"error", nfa.error()}};
  auto dfa = DenseDfa::build(*nfa, false);
  if (!dfa) return {{"error", dfa.error()}};
  // start_context_at takes a pointer, so the context byte needs a variable of its own. The 0 is
  // just a filler: without a context the next line picks StartContext::Text and does not read it.
  std::uint8_t ctx_byte = context.value_or(0);
  StartContext ctx = context ? start_context_at(&ctx_byte, 1) : StartContext::Text;
  std::uint32_t state = (*dfa)->start_state(ctx);
  // Walks the bytes in order from the start state: for [97, 98] the state after 97 is the one 98
  // is applied to.
  for (std::uint8_t b : bytes) state = (*dfa)->next_byte(state, b);
  // The memo starts empty for each request, as the DFA is also built anew and its state numbers
  // mean nothing in another one.
  std::unordered_map<std::uint32_t, bool> memo;
  auto m = probe_definite_pattern(**dfa, state, context, bytes, memo);
  if (!m) return {{"result", nullptr}};
  return {{"result", {m->pattern, m->length}}};
}

QV_DEV_OP("dfa_search", dfa_search);
QV_DEV_OP("fast_test", fast_test_op);
QV_DEV_OP("probe", probe);

}  // namespace
}  // namespace qvdev
