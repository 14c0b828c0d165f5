// Scanner build and matching (see scanner.h).
//
// Build: every pattern is first tried alone on the automaton engine (the FAST
// test); what passes goes into one multi-pattern automaton (joined from the
// NFAs the test compiled, so no pattern is compiled twice), what fails is
// parsed by the backtracking engine's parser and, wrapped with the global
// flags, becomes group "s{k}" of one backtracking alternation. Patterns are
// compiled alone first so that a failure names its terminal; the aggregate
// builds can then only fail for reasons of size.
//
// Matching: both parts are searched anchored at the position; the candidate
// whose pattern comes first in the list wins, whatever the lengths.
#include "engine/lex/scanner.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/base/common.h"
#include "engine/pattern/py_regex.h"
#include "engine/pattern/slow_pattern.h"
#include "engine/regex/expr_tree.h"

namespace quenvik {

using regex::AutomatonKind;
using regex::BacktrackRegex;
using regex::SyntaxSettings;

namespace {

constexpr std::string_view kAggregatePrefix =
    "fast multi-pattern build failed (aggregate; each pattern compiled alone, so no single terminal is at fault): ";

// The pattern as a SLOW group sees it: the global flags as a scoped flag
// group, and a newline that closes a verbose comment the pattern ends in (it
// would otherwise swallow the closing parenthesis of the wrapper).
std::string wrapped_text(const std::string& text, std::uint32_t flags) {
  PyRegexFlags py;
  py.verbose = (flags & kReVerbose) != 0;
  py.multiline = (flags & kReMultiline) != 0;
  py.ignore_case = false;
  bool nl = translate_py_regex(text, py).ends_in_comment;
  std::string letters = inline_flag_letters(flags);
  if (!letters.empty()) return "(?" + letters + ":" + text + (nl ? "\n" : "") + ")";
  if (nl) return text + "\n";
  return text;
}

// Environment switches: 0 = not read yet, otherwise 1 + the value.
std::atomic<std::uint8_t> g_engine_choice{0};
std::atomic<std::uint8_t> g_no_prefilter{0};

ScannerBuildError uncompilable(std::uint32_t terminal, std::string reason) {
  return {ScannerBuildError::Uncompilable{terminal, std::move(reason)}};
}

[[noreturn, gnu::cold, gnu::noinline]] void throw_slot_out_of_range(std::size_t i) {
  throw InternalError("internal: scanner pattern id " + std::to_string(i) + " out of range");
}

inline const PatternSlot& slot_at(const std::vector<PatternSlot>& slots, std::size_t i) {
  if (i >= slots.size()) [[unlikely]]
    throw_slot_out_of_range(i);
  return slots[i];
}

// The lazy-DFA search cache of `dfa` from the caller's list: the entry used
// last is checked here, the rest of the lookup is find_lazy_cache's.
regex::LazyCache& cache_for(const ScanCaches& caches, const regex::LazyDfa& dfa) {
  if (caches.last_cache < caches.dfa_caches.size()) {
    const regex::DfaCacheEntry& e = caches.dfa_caches[caches.last_cache];
    if (e.dfa_id == dfa.id() && e.cache) return *e.cache;
  }
  return regex::find_lazy_cache(caches.dfa_caches, caches.last_cache, dfa);
}

// scan_at for a scanner with only an automaton part that runs as a lazy DFA,
// searched with the caller's caches: the lexers' common case, kept apart so
// that it carries none of the backtracking part's setup. `at` is a checked
// position.
std::optional<ScanHit> scan_lazy_only(const FastMatcher& f, const regex::LazyDfa& dfa, std::string_view text,
                                      std::size_t at, const ScanCaches& caches) {
  const std::optional<regex::AutomatonMatch> m = dfa.search(cache_for(caches, dfa), text, at);
  if (!m) return std::nullopt;
  const PatternSlot& s = slot_at(f.fast_ids, m->pattern);
  if (m->end < at) throw InternalError("internal: automaton match ends before its start");
  return ScanHit{s.index, m->end - at, s.terminal};
}

}  // namespace

void throw_bad_automaton_match(std::uint64_t pattern, std::uint64_t end, std::uint64_t pos) {
  throw InternalError("internal: automaton match of pattern " + std::to_string(pattern) + " ending at " +
                      std::to_string(end) + " is not a match at " + std::to_string(pos));
}

std::optional<ScanHit> scan_without_lazy_dfa(const Scanner& scanner, std::string_view text, std::uint64_t pos,
                                             ScanCaches caches) {
  const regex::DenseDfa* dense = scanner.fast && !scanner.slow && scanner.fast->automaton.lazy() == nullptr
                                     ? scanner.fast->automaton.dense()
                                     : nullptr;
  // The position checks of scan_at, then the dense search that its general
  // path would reach through the automaton.
  if (dense == nullptr || pos >= text.size() || (pos > 0 && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80))
    return scan_at(scanner, text, pos, caches);
  const std::optional<regex::AutomatonMatch> m = dense->search(text, static_cast<std::size_t>(pos));
  if (!m) return std::nullopt;
  const PatternSlot& s = slot_at(scanner.fast->fast_ids, m->pattern);
  if (m->end < pos) throw_bad_automaton_match(m->pattern, m->end, pos);
  return ScanHit{s.index, m->end - pos, s.terminal};
}

regex::AutomatonKind automaton_kind(FastEngine engine) {
  switch (engine) {
    case FastEngine::Meta:
      return AutomatonKind::Meta;
    case FastEngine::Lazy:
      return AutomatonKind::Lazy;
    case FastEngine::Dense:
      return AutomatonKind::Dense;
  }
  throw InternalError("internal: unknown fast engine " + std::to_string(static_cast<int>(engine)));
}

FastEngine fast_engine_from_env() {
  std::uint8_t v = g_engine_choice.load(std::memory_order_acquire);
  if (v == 0) {
    const char* env = std::getenv("QV_ENGINE");
    FastEngine e = FastEngine::Lazy;
    if (env != nullptr && std::strcmp(env, "meta") == 0) e = FastEngine::Meta;
    if (env != nullptr && std::strcmp(env, "dense") == 0) e = FastEngine::Dense;
    std::uint8_t want = static_cast<std::uint8_t>(1 + static_cast<std::uint8_t>(e));
    std::uint8_t expected = 0;
    // Two first readers compute the same value; the first store wins.
    g_engine_choice.compare_exchange_strong(expected, want, std::memory_order_acq_rel);
    v = g_engine_choice.load(std::memory_order_acquire);
  }
  return static_cast<FastEngine>(v - 1);
}

bool prefilter_disabled_by_env() {
  std::uint8_t v = g_no_prefilter.load(std::memory_order_acquire);
  if (v == 0) {
    std::uint8_t want = std::getenv("QV_NO_PREFILTER") != nullptr ? 2 : 1;
    std::uint8_t expected = 0;
    g_no_prefilter.compare_exchange_strong(expected, want, std::memory_order_acq_rel);
    v = g_no_prefilter.load(std::memory_order_acquire);
  }
  return v == 2;
}

std::string display_scanner_build_error(const ScannerBuildError& error) {
  if (const auto* u = std::get_if<ScannerBuildError::UnsupportedFlags>(&error.value)) {
    std::string list;
    auto add = [&list](const std::string& item) {
      if (!list.empty()) list += ", ";
      list += item;
    };
    if (u->flags & kReLocale) add("re.L=4");
    if (u->flags & kReDebug) add("re.DEBUG=128");
    if (u->flags & kReAscii) add("re.A=256");
    std::uint32_t rest = u->flags & ~(kAllowedRegexFlags | kReLocale | kReDebug | kReAscii);
    if (rest != 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%x", rest);
      add(buf);
    }
    return "unsupported g_regex_flags bit(s): " + list;
  }
  const auto& c = std::get<ScannerBuildError::Uncompilable>(error.value);
  return "terminal " + std::to_string(c.terminal) + " is uncompilable: " + c.reason;
}

std::expected<Scanner, ScannerBuildError> build_scanner(std::vector<ScanPattern> patterns, std::uint32_t g_regex_flags,
                                                        FastEngine engine) {
  // Built in place: moving the error's variant makes g++ 12 warn about the
  // other alternative's string.
  if (g_regex_flags & ~kAllowedRegexFlags)
    return std::expected<Scanner, ScannerBuildError>(std::unexpect, ScannerBuildError::UnsupportedFlags{g_regex_flags});
  const SyntaxSettings settings = syntax_settings_from_flags(g_regex_flags);
  const AutomatonKind kind = automaton_kind(engine);

  Scanner scanner;
  scanner.terminal_ids.reserve(patterns.size());
  for (const ScanPattern& p : patterns) scanner.terminal_ids.push_back(p.terminal);

  std::vector<PatternSlot> fast_ids;
  std::vector<std::shared_ptr<const regex::AlonePattern>> fast_parts;
  std::vector<PatternSlot> slow_ids;
  std::vector<std::string> group_names;
  std::vector<regex::ParsedPattern> slow_parsed;  // each pattern's wrapped text
  bool anchorable = true;

  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const ScanPattern& p = patterns[i];
    std::shared_ptr<const regex::AlonePattern> alone = p.alone;
    if (!alone) alone = std::make_shared<const regex::AlonePattern>(regex::compile_alone(p.text, settings));
    if (regex::fast_test(*alone, kind)) {
      fast_ids.push_back({i, p.terminal});
      fast_parts.push_back(std::move(alone));
      continue;
    }

    // The backtracking parser's tree, with the global flags as parser flags.
    auto tree = regex::parse_expr_tree(p.text, settings);
    if (!tree) return std::unexpected(uncompilable(p.terminal, regex::describe_parse_error(tree.error())));
    auto parsed = regex::parse_pattern(wrapped_text(p.text, g_regex_flags), SyntaxSettings{});
    if (!parsed) return std::unexpected(uncompilable(p.terminal, regex::describe_parse_error(parsed.error())));
    // Compiled alone only to prove that it compiles; the union is built below.
    auto compiled = BacktrackRegex::compile_parsed(*parsed);
    if (!compiled) return std::unexpected(uncompilable(p.terminal, compiled.error()));
    group_names.push_back("s" + std::to_string(slow_ids.size()));
    slow_ids.push_back({i, p.terminal});
    slow_parsed.push_back(std::move(*parsed));
    if (!min_width_before(*tree, 0)) anchorable = false;
  }
  patterns.clear();

  if (!fast_ids.empty()) {
    // The NFAs compiled alone for the FAST test make the multi-pattern NFA;
    // a single one is that NFA already.
    std::vector<const regex::Nfa*> parts;
    for (const auto& part : fast_parts) parts.push_back(part->nfa.get());
    auto automaton = parts.size() == 1 ? regex::build_fast_automaton(fast_parts[0]->nfa, kind)
                                       : regex::build_fast_automaton(std::span<const regex::Nfa* const>(parts), kind);
    if (!automaton) {
      return std::unexpected(uncompilable(fast_ids[0].terminal, std::string(kAggregatePrefix) + automaton.error()));
    }
    scanner.fast = FastMatcher{engine, std::move(*automaton), std::move(fast_ids)};
  }

  if (!slow_ids.empty()) {
    std::vector<const regex::ParsedPattern*> parts;
    parts.reserve(slow_parsed.size());
    for (const auto& sp : slow_parsed) parts.push_back(&sp);
    const std::uint32_t first = slow_ids[0].terminal;
    auto failed = [first](const char* label, const std::string& why) {
      return std::unexpected(uncompilable(first, std::string("slow ") + label + " build failed: " + why));
    };
    auto u = BacktrackRegex::compile_union(parts, regex::UnionForm::Search);
    if (!u) return failed("union", u.error());
    auto full = BacktrackRegex::compile_union(parts, regex::UnionForm::FullMatch);
    if (!full) return failed("fullmatch", full.error());
    std::optional<BacktrackRegex> anchored;
    if (anchorable) {
      auto a = BacktrackRegex::compile_union(parts, regex::UnionForm::Anchored);
      if (!a) return failed("anchored", a.error());
      anchored = std::move(*a);
    }
    SlowMatcher slow{std::move(*u),       std::move(*full),       std::move(anchored),
                     std::move(slow_ids), std::move(group_names), std::nullopt};
    // The prefilter lets a search skip the backtracking engine when the byte
    // at the position cannot begin any SLOW match. Verbose mode is left out:
    // the first-byte rules read pattern text literally.
    if (!prefilter_disabled_by_env() && !(g_regex_flags & kReVerbose)) {
      regex::ExprNode union_tree = regex::union_expr_tree(parts);
      auto fb = first_bytes(union_tree);
      if (fb && !fb->nullable) slow.prefilter = fb->bytes;
    }
    scanner.slow = std::move(slow);
  }
  return scanner;
}

namespace {

// scan_at for every other case, at a checked position; kept out of line so
// that scan_at and its lean path (scan_lazy_only) carry none of its stack
// frame.
[[gnu::noinline]] std::optional<ScanHit> scan_general(const Scanner& scanner, std::string_view text, std::size_t at,
                                                      const std::optional<ScanCaches>& caches) {
  const std::size_t len = text.size();
  std::optional<ScanHit> fast_hit;
  if (scanner.fast) {
    const FastMatcher& f = *scanner.fast;
    std::optional<regex::AutomatonMatch> m;
    if (caches && f.automaton.lazy() != nullptr) {
      // The position is already checked: straight to the lazy DFA with the
      // caller's cache.
      const regex::LazyDfa& dfa = *f.automaton.lazy();
      m = dfa.search(cache_for(*caches, dfa), text, at);
    } else if (caches) {
      m = f.automaton.search(text, at, caches->dfa_caches, caches->last_cache);
    } else {
      m = f.automaton.search(text, at);
    }
    if (m) {
      const PatternSlot& s = slot_at(f.fast_ids, m->pattern);
      if (m->end < at) throw InternalError("internal: automaton match ends before its start");
      fast_hit = ScanHit{s.index, m->end - at, s.terminal};
    }
  }

  std::optional<ScanHit> slow_hit;
  if (scanner.slow) {
    const SlowMatcher& s = *scanner.slow;
    bool skip = s.prefilter && at < len && (*s.prefilter)[static_cast<std::uint8_t>(text[at])] == 0;
    if (!skip) {
      std::expected<std::optional<regex::BacktrackMatch>, std::string> r;
      std::size_t base = 0;
      if (s.anchored) {
        r = s.anchored->search(text.substr(at), 0, true, regex::TextCheck::ValidUtf8);
        base = 0;
      } else {
        // Anchored at pos over the whole text: look-behinds see the bytes
        // before pos, and a miss does not scan the rest of the text.
        r = s.union_.search(text, at, true, regex::TextCheck::ValidUtf8);
        base = at;
      }
      if (r && r->has_value()) {
        const regex::BacktrackMatch& m = **r;
        if (m.start == base && m.end >= base && m.pattern) {
          const PatternSlot& slot = slot_at(s.slow_ids, *m.pattern);
          slow_hit = ScanHit{slot.index, m.end - base, slot.terminal};
        }
      }
    }
  }

  if (fast_hit && slow_hit) return fast_hit->index <= slow_hit->index ? fast_hit : slow_hit;
  if (fast_hit) return fast_hit;
  return slow_hit;
}

}  // namespace

std::optional<ScanHit> scan_at(const Scanner& scanner, std::string_view text, std::uint64_t pos,
                               std::optional<ScanCaches> caches) {
  const std::size_t len = text.size();
  if (pos > len) return std::nullopt;
  if (pos > 0 && pos < len && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(pos);
  if (caches && !scanner.slow && scanner.fast && scanner.fast->automaton.lazy() != nullptr)
    return scan_lazy_only(*scanner.fast, *scanner.fast->automaton.lazy(), text, at, *caches);
  return scan_general(scanner, text, at, caches);
}

}  // namespace quenvik
