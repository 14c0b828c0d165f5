// The scanner: an ordered list of terminal patterns compiled for one
// question, "which pattern of the list matches first (in list order) at this
// byte position, and how long is its match?". Patterns that the automaton
// engine can take go into one multi-pattern automaton (FAST); the others
// (look-around, back-references, patterns too large for the automaton) go
// into one alternation of named groups for the backtracking engine (SLOW).
// scan_at searches both parts and takes the candidate that comes first in
// the list, so the whole scanner behaves like one ordered alternation
// anchored at the position.
//
// A built Scanner is immutable and may be shared between threads; search
// caches come from the caller's LexerScratch or from the automaton's pools.
//
// Two environment switches are read once per process and kept: QV_ENGINE
// (the automaton kind, see fast_engine_from_env) and QV_NO_PREFILTER (no
// first-byte prefilter for the SLOW part).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/pattern/terminal_regexp.h"
#include "engine/regex/backtrack.h"
#include "engine/regex/fast_build.h"

namespace quenvik {

// The automaton kind of a scanner's FAST part.
enum class FastEngine : std::uint8_t { Meta = 0, Lazy = 1, Dense = 2 };

struct ScanPattern {
  std::string text;  // in the engines' dialect, without the global flags
  std::uint32_t terminal = 0;
  // The text compiled alone with the build's global flags, when the caller
  // has it already (a lexer build compiles each terminal once for all its
  // scanners); null: the build compiles it.
  std::shared_ptr<const regex::AlonePattern> alone = nullptr;
};

struct PatternSlot {
  std::uint64_t index = 0;  // position in the pattern list given to the build
  std::uint32_t terminal = 0;
  friend bool operator==(const PatternSlot&, const PatternSlot&) = default;
};

struct FastMatcher {
  // The kind asked for. A dense DFA over its state cap runs as a lazy DFA;
  // automaton.kind() tells what actually runs.
  FastEngine engine = FastEngine::Lazy;
  regex::FastAutomaton automaton;
  std::vector<PatternSlot> fast_ids;  // by automaton pattern id
};

struct SlowMatcher {
  regex::BacktrackRegex union_;     // every SLOW group joined by "|"
  regex::BacktrackRegex fullmatch;  // \A(?:union)\z
  // \A(?:union), searched on the text slice from the position; absent when a
  // pattern could look before its match start.
  std::optional<regex::BacktrackRegex> anchored;
  std::vector<PatternSlot> slow_ids;     // by group number k
  std::vector<std::string> group_names;  // "s0", "s1", ...
  // Non-zero entry b: byte b can begin a SLOW match.
  std::optional<std::array<std::uint8_t, 256>> prefilter;
};

struct Scanner {
  std::optional<FastMatcher> fast;
  std::optional<SlowMatcher> slow;
  std::vector<std::uint32_t> terminal_ids;  // every pattern's terminal, in input order
};

struct ScannerBuildError {
  struct UnsupportedFlags {
    std::uint32_t flags = 0;
    friend bool operator==(const UnsupportedFlags&, const UnsupportedFlags&) = default;
  };
  struct Uncompilable {
    std::uint32_t terminal = 0;
    std::string reason;
    friend bool operator==(const Uncompilable&, const Uncompilable&) = default;
  };
  using Variant = std::variant<UnsupportedFlags, Uncompilable>;
  Variant value;
  friend bool operator==(const ScannerBuildError&, const ScannerBuildError&) = default;
};

struct ScanHit {
  std::uint64_t index = 0;   // position of the winning pattern in the list
  std::uint64_t length = 0;  // match length in bytes (possibly 0)
  std::uint32_t terminal = 0;
  friend bool operator==(const ScanHit&, const ScanHit&) = default;
};

// Compiles the patterns, in priority order, with the global flags (Python
// `re` bits; only re.I, re.M, re.S, re.U and re.X are accepted).
std::expected<Scanner, ScannerBuildError> build_scanner(std::vector<ScanPattern> patterns, std::uint32_t g_regex_flags,
                                                        FastEngine engine);

// The lazy-DFA search caches that a caller brings (the `dfa_caches` and
// `last_cache` fields of its lexer run's scratch record).
struct ScanCaches {
  std::vector<regex::DfaCacheEntry>& dfa_caches;
  std::uint64_t& last_cache;
};

// The first pattern in list order that matches starting exactly at byte
// `pos` of `text`. `text` must be valid UTF-8 (the lexers only ever hold
// such text). A position past the end or inside a UTF-8 sequence gives no
// hit, and so does a search that the engines give up. `caches`, when given,
// supplies the lazy-DFA search cache and keeps it for the next search.
std::optional<ScanHit> scan_at(const Scanner& scanner, std::string_view text, std::uint64_t pos,
                               std::optional<ScanCaches> caches = std::nullopt);

// scan_at for the lexers' per-token call: the same result and the same use
// of the caches, with the common case (an automaton part alone, run as a
// lazy DFA) inlined into the caller and a dense DFA alone searched
// directly; every other case calls scan_at.
inline std::optional<ScanHit> scan_token_at(const Scanner& scanner, std::string_view text, std::uint64_t pos,
                                            ScanCaches caches);

// The process-wide automaton kind from QV_ENGINE, read on the first call:
// "meta" and "dense" (exactly) choose those, anything else the lazy DFA.
FastEngine fast_engine_from_env();

// Whether QV_NO_PREFILTER is set (to anything, even the empty string); read
// on the first call.
bool prefilter_disabled_by_env();

std::string display_scanner_build_error(const ScannerBuildError& error);

regex::AutomatonKind automaton_kind(FastEngine engine);

[[noreturn]] void throw_bad_automaton_match(std::uint64_t pattern, std::uint64_t end, std::uint64_t pos);
// scan_token_at's other cases, out of line so that the lazy-DFA path keeps
// its registers: a dense DFA alone is searched directly (it needs no
// cache), anything else by scan_at.
std::optional<ScanHit> scan_without_lazy_dfa(const Scanner& scanner, std::string_view text, std::uint64_t pos,
                                             ScanCaches caches);

inline std::optional<ScanHit> scan_token_at(const Scanner& scanner, std::string_view text, std::uint64_t pos,
                                            ScanCaches caches) {
  const FastMatcher* fast = scanner.fast && !scanner.slow ? &*scanner.fast : nullptr;
  // Past the end or inside a UTF-8 sequence: scan_at gives its answer.
  if (fast == nullptr || pos >= text.size() || (pos > 0 && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80))
      [[unlikely]]
    return scan_at(scanner, text, pos, caches);
  const regex::LazyDfa* dfa = fast->automaton.lazy();
  if (dfa == nullptr) return scan_without_lazy_dfa(scanner, text, pos, caches);
  regex::LazyCache* cache = nullptr;
  if (caches.last_cache < caches.dfa_caches.size()) {
    const regex::DfaCacheEntry& e = caches.dfa_caches[caches.last_cache];
    if (e.dfa_id == dfa->id()) cache = e.cache.get();
  }
  if (cache == nullptr) [[unlikely]]
    cache = &regex::find_lazy_cache(caches.dfa_caches, caches.last_cache, *dfa);
  regex::AutomatonMatch m{0, 0};
  if (!dfa->search_all(*cache, text, static_cast<std::size_t>(pos), m)) return std::nullopt;
  const std::vector<PatternSlot>& ids = fast->fast_ids;
  if (m.pattern >= ids.size() || m.end < pos) [[unlikely]]
    throw_bad_automaton_match(m.pattern, m.end, pos);
  return ScanHit{ids[m.pattern].index, m.end - pos, ids[m.pattern].terminal};
}

}  // namespace quenvik
