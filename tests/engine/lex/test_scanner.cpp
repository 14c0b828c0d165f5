// The scanner: which patterns go FAST or SLOW under each engine, the SLOW
// part's names, anchored form and prefilter, the build errors' messages, the
// list-order choice of scan_at under all three engines, search caches, the
// single-terminal compile of the lexer build, and the environment switches
// (read once per process, so checked through qv-dev in child processes).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/lex/scanner.h"
#include "engine/lex/terminal_compile.h"
#include "tests/engine/support/qv_dev_child.h"

using quenvik::build_scanner;
using quenvik::FastEngine;
using quenvik::scan_at;
using quenvik::ScanCaches;
using quenvik::ScanHit;
using quenvik::Scanner;
using quenvik::ScannerBuildError;
using quenvik::ScanPattern;

namespace {

constexpr FastEngine kEngines[] = {FastEngine::Meta, FastEngine::Lazy, FastEngine::Dense};

const char* engine_name(FastEngine e) {
  return e == FastEngine::Meta ? "meta" : e == FastEngine::Lazy ? "lazy" : "dense";
}

// Patterns get terminal ids 100, 101, ... so that indexes and terminals differ.
std::vector<ScanPattern> patterns_of(const std::vector<std::string>& texts) {
  std::vector<ScanPattern> out;
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back({texts[i], static_cast<std::uint32_t>(100 + i)});
  return out;
}

Scanner build(const std::vector<std::string>& texts, FastEngine engine, std::uint32_t flags = 0) {
  auto s = build_scanner(patterns_of(texts), flags, engine);
  if (!s) {
    ADD_FAILURE() << quenvik::display_scanner_build_error(s.error());
    return Scanner{};
  }
  return std::move(*s);
}

std::string build_error(const std::vector<std::string>& texts, std::uint32_t flags,
                        FastEngine engine = FastEngine::Lazy) {
  auto s = build_scanner(patterns_of(texts), flags, engine);
  if (s) return "(built)";
  return quenvik::display_scanner_build_error(s.error());
}

std::vector<std::uint64_t> fast_indexes(const Scanner& s) {
  std::vector<std::uint64_t> out;
  if (s.fast)
    for (const auto& slot : s.fast->fast_ids) out.push_back(slot.index);
  return out;
}

std::vector<std::uint64_t> slow_indexes(const Scanner& s) {
  std::vector<std::uint64_t> out;
  if (s.slow)
    for (const auto& slot : s.slow->slow_ids) out.push_back(slot.index);
  return out;
}

// ---- build ----

TEST(ScannerBuild, EmptyListHasNoPartsAndNeverHits) {
  for (FastEngine e : kEngines) {
    Scanner s = build({}, e);
    EXPECT_FALSE(s.fast);
    EXPECT_FALSE(s.slow);
    EXPECT_TRUE(s.terminal_ids.empty());
    EXPECT_FALSE(scan_at(s, "", 0));
    EXPECT_FALSE(scan_at(s, "abc", 1));
  }
}

TEST(ScannerBuild, FlagChecks) {
  struct Row {
    std::uint32_t flags;
    std::string error;
  };
  const std::vector<Row> rows = {
      {0x7a, "(built)"},
      {32, "(built)"},
      {0x104, "unsupported g_regex_flags bit(s): re.L=4, re.A=256"},
      {0x80, "unsupported g_regex_flags bit(s): re.DEBUG=128"},
      {4 | 0x200, "unsupported g_regex_flags bit(s): re.L=4, 0x200"},
      {1, "unsupported g_regex_flags bit(s): 0x1"},
      {0x184 | 0x10001, "unsupported g_regex_flags bit(s): re.L=4, re.DEBUG=128, re.A=256, 0x10001"},
  };
  for (const Row& r : rows) {
    // Unsupported flags are refused before any pattern is looked at.
    if (r.error != "(built)") {
      EXPECT_EQ(build_error({"a", "("}, r.flags), r.error) << r.flags;
    }
    EXPECT_EQ(build_error({"a", "b(?=c)"}, r.flags), r.error) << r.flags;
  }
  // re.U changes nothing.
  Scanner plain = build({"\\w+", "(?<=a)\\d"}, FastEngine::Lazy, 0);
  Scanner unicode = build({"\\w+", "(?<=a)\\d"}, FastEngine::Lazy, 32);
  for (std::uint64_t pos : {0, 1, 2}) EXPECT_EQ(scan_at(plain, "a1\xc3\xa9", pos), scan_at(unicode, "a1\xc3\xa9", pos));
}

TEST(ScannerBuild, FastSlowSplitAndGroupNames) {
  struct Row {
    std::vector<std::string> patterns;
    FastEngine engine;
    std::vector<std::uint64_t> fast;
    std::vector<std::uint64_t> slow;
  };
  const std::vector<Row> rows = {
      {{"ab", "(?<=a)b", "c(?=d)", "(x)\\1"}, FastEngine::Lazy, {0}, {1, 2, 3}},
      {{"[a-z]+", "\\d+", "(x)\\1"}, FastEngine::Dense, {0, 1}, {2}},
      {{"[a-z]+", "\\d+", "(x)\\1"}, FastEngine::Meta, {0, 1}, {2}},
      // A Unicode word boundary: only the general regex runs it.
      {{"\\bfoo", "bar"}, FastEngine::Meta, {0, 1}, {}},
      {{"\\bfoo", "bar"}, FastEngine::Lazy, {1}, {0}},
      {{"\\bfoo", "bar"}, FastEngine::Dense, {1}, {0}},
      {{"x\\B", "bar"}, FastEngine::Lazy, {1}, {0}},
      // Atomic groups are for the backtracking engine only.
      {{"(?>a+)b"}, FastEngine::Meta, {}, {0}},
  };
  for (const Row& r : rows) {
    Scanner s = build(r.patterns, r.engine);
    EXPECT_EQ(fast_indexes(s), r.fast) << r.patterns[0] << " " << engine_name(r.engine);
    EXPECT_EQ(slow_indexes(s), r.slow) << r.patterns[0] << " " << engine_name(r.engine);
    std::vector<std::string> names;
    for (std::size_t k = 0; k < r.slow.size(); ++k) names.push_back("s" + std::to_string(k));
    EXPECT_EQ(s.slow ? s.slow->group_names : std::vector<std::string>{}, names);
    EXPECT_EQ(s.fast.has_value(), !r.fast.empty());
    EXPECT_EQ(s.slow.has_value(), !r.slow.empty());
    std::vector<std::uint32_t> terminals;
    for (std::size_t i = 0; i < r.patterns.size(); ++i) terminals.push_back(100 + i);
    EXPECT_EQ(s.terminal_ids, terminals);
    if (s.fast) {
      for (const auto& slot : s.fast->fast_ids) EXPECT_EQ(slot.terminal, 100 + slot.index);
    }
    if (s.slow) {
      for (const auto& slot : s.slow->slow_ids) EXPECT_EQ(slot.terminal, 100 + slot.index);
    }
  }
}

TEST(ScannerBuild, AnchoredFormAndPrefilter) {
  struct Row {
    std::vector<std::string> patterns;
    std::uint32_t flags;
    bool anchored;
    bool prefilter;
  };
  const std::vector<Row> rows = {
      {{"x(?=y)", "(a)\\1"}, 0, true, true},
      // A look-behind at the start, or a word boundary, needs the text before
      // the position: no anchored form.
      {{"x(?=y)", "(?<=a)b"}, 0, false, true},
      {{"\\bfoo", "x(?=y)"}, 0, false, true},
      {{"x(?=y)", "a(?<=xa)"}, 0, false, true},
      // Look-behind within the match is fine.
      {{"ab(?<=b)"}, 0, true, true},
      // A SLOW part that can match empty, or verbose mode: no prefilter.
      {{"a*(?=b)"}, 0, true, false},
      {{"x(?=y)"}, 64, true, false},
  };
  for (const Row& r : rows) {
    Scanner s = build(r.patterns, FastEngine::Lazy, r.flags);
    ASSERT_TRUE(s.slow) << r.patterns[0];
    EXPECT_EQ(s.slow->anchored.has_value(), r.anchored) << r.patterns[0];
    EXPECT_EQ(s.slow->prefilter.has_value(), r.prefilter) << r.patterns[0];
  }
  Scanner s = build({"x(?=y)", "(q)\\1"}, FastEngine::Lazy);
  ASSERT_TRUE(s.slow && s.slow->prefilter);
  for (int b = 0; b < 256; ++b) EXPECT_EQ((*s.slow->prefilter)[b] != 0, b == 'x' || b == 'q') << b;
}

TEST(ScannerBuild, WrappedTextsWithGlobalFlags) {
  // The pattern ends inside a verbose comment; the wrapper must close the
  // comment before its own parenthesis, and the global flags apply inside.
  Scanner ix = build({"a(?=b)#comment"}, FastEngine::Lazy, 2 | 64);
  ASSERT_TRUE(ix.slow);
  EXPECT_EQ(scan_at(ix, "AB", 0), (ScanHit{0, 1, 100}));
  EXPECT_FALSE(scan_at(ix, "A#", 0));
  Scanner inline_x = build({"(?x)a(?=b) # c"}, FastEngine::Lazy, 0);
  EXPECT_EQ(scan_at(inline_x, "ab", 0), (ScanHit{0, 1, 100}));
  // re.S and re.M reach SLOW patterns too.
  Scanner s = build({"a.(?=b)", "^c(?=d)"}, FastEngine::Lazy, 16 | 8);
  EXPECT_EQ(scan_at(s, "a\nb", 0), (ScanHit{0, 2, 100}));
  EXPECT_EQ(scan_at(s, "x\ncd", 2), (ScanHit{1, 1, 101}));
}

TEST(ScannerBuild, ErrorsNameTheFailingTerminal) {
  struct Row {
    std::vector<std::string> patterns;
    std::string prefix;
  };
  const std::vector<Row> rows = {
      // Only the second pattern fails alone.
      {{"a", "(?<=a+)b"}, "terminal 101 is uncompilable: Error compiling regex: "},
      {{"a(?=b)", "(?<=a+)b", "(c"}, "terminal 101 is uncompilable: Error compiling regex: "},
      {{"x", "(c"}, "terminal 101 is uncompilable: Parsing error at position "},
      {{"[a", "b"}, "terminal 100 is uncompilable: Parsing error at position "},
  };
  for (const Row& r : rows) {
    std::string e = build_error(r.patterns, 0);
    EXPECT_EQ(e.substr(0, r.prefix.size()), r.prefix) << e;
  }
}

// ---- matching ----

struct ScanCase {
  std::vector<std::string> patterns;
  std::string text;
  std::uint64_t pos;
  std::optional<ScanHit> hit;  // terminals are 100 + index
  std::uint32_t flags = 0;
};

std::optional<ScanHit> hit(std::uint64_t index, std::uint64_t length) {
  return ScanHit{index, length, static_cast<std::uint32_t>(100 + index)};
}

const std::vector<ScanCase>& scan_cases() {
  static const std::vector<ScanCase> cases = {
      // Leftmost-first in list order, whatever the lengths.
      {{"ab", "a"}, "abc", 0, hit(0, 2)},
      {{"a", "ab"}, "abc", 0, hit(0, 1)},
      {{"a", "ab"}, "xab", 1, hit(0, 1)},
      // Positions: at the end, past it, inside a UTF-8 sequence.
      {{"a"}, "a", 1, std::nullopt},
      {{"a*", "b"}, "a", 1, hit(0, 0)},
      {{"a"}, "a", 2, std::nullopt},
      {{"."}, "\xc3\xa9", 1, std::nullopt},
      {{"(?<=x).", "."}, "\xc3\xa9", 1, std::nullopt},
      {{"."}, "\xc3\xa9", 0, hit(0, 2)},
      // FAST index 3 against SLOW index 1, and the other way round.
      {{"x", "a(?=b)", "y", "z", "[a-z]+"}, "abc", 0, hit(1, 1)},
      {{"x", "[a-z]+", "y", "a(?=b)"}, "abc", 0, hit(1, 3)},
      // A look-behind sees the byte before pos.
      {{"(?<=x)a", "a+"}, "xaaa", 1, hit(0, 1)},
      {{"(?<=y)a", "a+"}, "xaaa", 1, hit(1, 3)},
      {{"[a-z](?<=[^x]a)", "a+"}, "xaaa", 1, hit(1, 3)},
      {{"[a-z](?<=[^x]a)", "a+"}, "yaaa", 1, hit(0, 1)},
      // A SLOW match that starts after pos does not count.
      {{"b(?=c)"}, "abc", 0, std::nullopt},
      {{"b(?=c)"}, "abc", 1, hit(0, 1)},
      // Back-references keep their meaning inside the union, and two SLOW
      // patterns may use one group name.
      {{"(?P<q>['\"]).*?(?P=q)", "(?P<q>x)(?P=q)"}, "'ab'c", 0, hit(0, 4)},
      {{"(?P<q>['\"]).*?(?P=q)", "(?P<q>x)(?P=q)"}, "xx", 0, hit(1, 2)},
      {{"(a)\\1", "a"}, "aa", 0, hit(0, 2)},
      // Word boundaries (FAST under Meta, SLOW under the DFAs).
      {{"\\bfoo\\b", "[a-z]+"}, "a foo", 2, hit(0, 3)},
      {{"\\bfoo\\b", "[a-z]+"}, "afoo", 1, hit(1, 3)},
      {{"\\bfoo\\b", "[a-z]+"}, "foos", 0, hit(1, 4)},
      {{"\\b\\w+"}, "\xc3\xa9t\xc3\xa9", 0, hit(0, 5)},
      // Line starts see the byte before pos (multi-line).
      {{"^b", "b"}, "a\nb", 2, hit(0, 1), 8},
      {{"^b", "b"}, "ab", 1, hit(1, 1), 8},
      // Case-insensitive SLOW patterns with non-ASCII case partners get past
      // the prefilter (U+212A KELVIN SIGN, U+017F LONG S).
      {{"k(?=x)"}, "\xe2\x84\xaax", 0, hit(0, 3), 2},
      {{"s(?=x)"}, "\xc5\xbfx", 0, hit(0, 2), 2},
      {{"[a-z]+(?=!)", "x"}, "K\xe2\x84\xaa!", 0, hit(0, 4), 2},
      // The SLOW part is searched whether or not the FAST part hit.
      {{"a", "b(?=c)"}, "bc", 0, hit(1, 1)},
      {{"a", "b(?=c)"}, "bd", 0, std::nullopt},
  };
  return cases;
}

TEST(ScanAt, ListOrderUnderEveryEngine) {
  for (FastEngine e : kEngines) {
    for (const ScanCase& c : scan_cases()) {
      Scanner s = build(c.patterns, e, c.flags);
      EXPECT_EQ(scan_at(s, c.text, c.pos), c.hit)
          << engine_name(e) << " " << c.patterns[0] << " at " << c.pos << " of \"" << c.text << "\"";
      // The same with the caller's caches.
      std::vector<quenvik::regex::DfaCacheEntry> caches;
      std::uint64_t last = 0;
      EXPECT_EQ(scan_at(s, c.text, c.pos, ScanCaches{caches, last}), c.hit) << engine_name(e) << " " << c.patterns[0];
    }
  }
}

TEST(ScanAt, StepLimitGivesNoSlowHitAndTheFastCandidateWins) {
  // (a|a)* before a missing "b" backtracks 2^40 ways: the engine gives up.
  const std::string text(40, 'a');
  for (FastEngine e : kEngines) {
    Scanner s = build({"(?:a|a)*(?=b)", "a+"}, e);
    EXPECT_EQ(scan_at(s, text, 0), hit(1, 40)) << engine_name(e);
    Scanner alone = build({"(?:a|a)*(?=b)"}, e);
    EXPECT_FALSE(scan_at(alone, text, 0)) << engine_name(e);
    EXPECT_EQ(scan_at(s, "aab", 0), hit(0, 2)) << engine_name(e);
  }
}

TEST(ScanAt, PrefilterOnlySkipsHopelessPositions) {
  // With and without the prefilter the answers agree at every position.
  Scanner with = build({"[0-9]+(?=;)", "(?i:k)(?=x)", "\\w+"}, FastEngine::Lazy);
  ASSERT_TRUE(with.slow && with.slow->prefilter);
  Scanner without = with;
  without.slow->prefilter.reset();
  const std::string text = "12;kx K\xe2\x84\xaax 7 k;";
  for (std::uint64_t pos = 0; pos <= text.size(); ++pos)
    EXPECT_EQ(scan_at(with, text, pos), scan_at(without, text, pos)) << pos;
}

TEST(ScanAt, CachesAreKeptPerLazyDfa) {
  Scanner a = build({"[a-z]+", "[0-9]+"}, FastEngine::Lazy);
  Scanner b = build({"[0-9]+", "[a-z]+"}, FastEngine::Lazy);
  ASSERT_TRUE(a.fast && b.fast);
  std::vector<quenvik::regex::DfaCacheEntry> caches;
  std::uint64_t last = 7;
  EXPECT_EQ(scan_at(a, "ab1", 0, ScanCaches{caches, last}), hit(0, 2));
  EXPECT_EQ(caches.size(), 1u);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(scan_at(b, "ab1", 0, ScanCaches{caches, last}), hit(1, 2));
  EXPECT_EQ(caches.size(), 2u);
  EXPECT_EQ(last, 1u);
  EXPECT_EQ(scan_at(a, "ab1", 2, ScanCaches{caches, last}), hit(1, 1));
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(scan_at(b, "ab1", 2, ScanCaches{caches, last}), hit(0, 1));
  EXPECT_EQ(last, 1u);
  EXPECT_EQ(caches.size(), 2u);
  // Meta and Dense automata never use the caller's caches.
  Scanner m = build({"[a-z]+"}, FastEngine::Meta);
  Scanner d = build({"[a-z]+"}, FastEngine::Dense);
  EXPECT_EQ(scan_at(m, "ab", 0, ScanCaches{caches, last}), hit(0, 2));
  EXPECT_EQ(scan_at(d, "ab", 0, ScanCaches{caches, last}), hit(0, 2));
  EXPECT_EQ(caches.size(), 2u);
}

// The lexers' inlined entry answers as scan_at does at every position
// (character starts, the inside of UTF-8 sequences, the end, past it) and
// moves the caller's cache list the same way, under every engine and with
// two scanners taking turns on one list.
TEST(ScanTokenAt, SameAsScanAtEverywhere) {
  using quenvik::scan_token_at;
  for (FastEngine e : kEngines) {
    for (const ScanCase& c : scan_cases()) {
      Scanner s = build(c.patterns, e, c.flags);
      Scanner other = build({"[0-9]+", "[a-z]+"}, e);
      std::vector<quenvik::regex::DfaCacheEntry> caches, ref_caches;
      std::uint64_t last = 0, ref_last = 0;
      for (std::uint64_t pos = 0; pos <= c.text.size() + 1; ++pos) {
        EXPECT_EQ(scan_token_at(s, c.text, pos, ScanCaches{caches, last}), scan_at(s, c.text, pos))
            << engine_name(e) << " " << c.patterns[0] << " at " << pos << " of \"" << c.text << "\"";
        scan_at(s, c.text, pos, ScanCaches{ref_caches, ref_last});
        EXPECT_EQ(last, ref_last);
        EXPECT_EQ(caches.size(), ref_caches.size());
        EXPECT_EQ(scan_token_at(other, "ab12", pos % 4, ScanCaches{caches, last}), scan_at(other, "ab12", pos % 4));
        scan_at(other, "ab12", pos % 4, ScanCaches{ref_caches, ref_last});
        EXPECT_EQ(last, ref_last);
      }
    }
  }
}

// ---- the lexer build's view ----

TEST(SingleTerminal, CompilesAloneAndMapsErrors) {
  const std::vector<std::string> names = {"A", "B", "C"};
  const std::vector<std::string> translated = {"[a-z]+", "(a", "(?<=a)b"};
  quenvik::TerminalTexts ctx{names, translated, 0};
  auto ok = quenvik::compile_single_terminal(ctx, 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(scan_at(*ok, "abc", 0), (ScanHit{0, 3, 0}));
  // Single-terminal compiles use the general regex, whatever the lexer's engine.
  auto slow = quenvik::compile_single_terminal(ctx, 2);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->slow);
  EXPECT_EQ(scan_at(*slow, "ab", 1), (ScanHit{0, 1, 2}));

  auto bad = quenvik::compile_single_terminal(ctx, 1);
  ASSERT_FALSE(bad);
  const auto* u = std::get_if<quenvik::LexerBuildError::Uncompilable>(&bad.error().value);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->terminal, "B");
  // The scanner's reason (not its whole message), then the translated regexp.
  const std::string scanner_msg = "Parsing error at position ";
  EXPECT_EQ(u->reason.substr(0, scanner_msg.size()), scanner_msg);
  EXPECT_EQ(u->reason.substr(u->reason.size() - 15), "; pattern: /(a/");

  quenvik::TerminalTexts flagged{names, translated, 4};
  auto f = quenvik::compile_single_terminal(flagged, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "unsupported g_regex_flags bits: 0x4");
}

TEST(SingleTerminal, ScannerErrorMapping) {
  const std::vector<std::string> names = {"A", "B"};
  const std::vector<std::string> translated = {"x"};
  using E = ScannerBuildError;
  using L = quenvik::LexerBuildError;
  struct Row {
    E error;
    L expected;
  };
  const std::vector<Row> rows = {
      {{E::UnsupportedFlags{0x104}}, {L::UnsupportedGlobalFlags{0x104}}},
      {{E::Uncompilable{0, "why"}}, {L::Uncompilable{"A", "why; pattern: /x/"}}},
      // A name without a translated regexp, and an id without either.
      {{E::Uncompilable{1, "why"}}, {L::Uncompilable{"B", "why"}}},
      {{E::Uncompilable{9, "why"}}, {L::Uncompilable{"", "why"}}},
  };
  for (const Row& r : rows) EXPECT_EQ(quenvik::scanner_error_to_build_error(r.error, names, translated), r.expected);
}

// ---- environment switches, in child processes ----

// The request form of one pattern list entry: [text, terminal]. (A braced
// pair would read as a JSON object.)
nlohmann::json one_pattern(const std::string& text, std::uint32_t terminal) {
  return nlohmann::json::array({nlohmann::json::array({text, terminal})});
}

TEST(ScannerEnvironment, EngineChoice) {
  if (qv_dev_child::tool() == nullptr) GTEST_SKIP() << "qv-dev not available";
  // \bfoo is FAST only under the general regex; engine null = the process's choice.
  const nlohmann::json info = {{"op", "scanner_info"}, {"engine", nullptr}, {"patterns", one_pattern("\\bfoo", 0)}};
  struct Row {
    std::vector<std::string> env;
    bool fast;
  };
  const std::vector<Row> rows = {
      {{}, false},
      {{"QV_ENGINE=meta"}, true},
      {{"QV_ENGINE=lazy"}, false},
      {{"QV_ENGINE=dense"}, false},
      {{"QV_ENGINE=Meta"}, false},
      {{"QV_ENGINE=meta "}, false},
      {{"QV_ENGINE="}, false},
  };
  for (const Row& r : rows) {
    auto out = qv_dev_child::run(r.env, {info});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["fast"].size() == 1, r.fast) << (r.env.empty() ? "(unset)" : r.env[0]) << " " << out[0];
  }
}

TEST(ScannerEnvironment, SameHitsUnderEveryEngineSwitch) {
  if (qv_dev_child::tool() == nullptr) GTEST_SKIP() << "qv-dev not available";
  std::vector<nlohmann::json> reqs;
  for (const ScanCase& c : scan_cases()) {
    nlohmann::json pats = nlohmann::json::array();
    for (std::size_t i = 0; i < c.patterns.size(); ++i) pats.push_back(nlohmann::json::array({c.patterns[i], 100 + i}));
    reqs.push_back({{"op", "scan"}, {"flags", c.flags}, {"patterns", pats}, {"text", c.text}, {"pos", c.pos}});
  }
  for (const char* env : {"QV_ENGINE=meta", "QV_ENGINE=lazy", "QV_ENGINE=dense", "QV_ENGINE=Dense"}) {
    auto out = qv_dev_child::run({env}, reqs);
    ASSERT_EQ(out.size(), reqs.size()) << env;
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      const auto& want = scan_cases()[i].hit;
      nlohmann::json expected = nullptr;
      if (want) expected = {{"index", want->index}, {"length", want->length}, {"terminal", want->terminal}};
      EXPECT_EQ(out[i]["hit"], expected) << env << " " << reqs[i];
    }
  }
}

TEST(ScannerEnvironment, NoPrefilterSwitch) {
  if (qv_dev_child::tool() == nullptr) GTEST_SKIP() << "qv-dev not available";
  const nlohmann::json info = {{"op", "scanner_info"}, {"engine", "lazy"}, {"patterns", one_pattern("x(?=y)", 0)}};
  const nlohmann::json scan = {
      {"op", "scan"}, {"engine", "lazy"}, {"patterns", one_pattern("x(?=y)", 0)}, {"text", "xy"}};
  struct Row {
    std::vector<std::string> env;
    nlohmann::json prefilter;
  };
  const std::vector<Row> rows = {
      {{}, {120}},
      {{"QV_NO_PREFILTER="}, nullptr},
      {{"QV_NO_PREFILTER=0"}, nullptr},
  };
  for (const Row& r : rows) {
    auto out = qv_dev_child::run(r.env, {info, scan});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["prefilter"], r.prefilter) << out[0];
    EXPECT_EQ(out[0]["anchored"], true);
    EXPECT_EQ(out[0]["group_names"], nlohmann::json({"s0"}));
    EXPECT_EQ(out[1]["hit"], nlohmann::json({{"index", 0}, {"length", 1}, {"terminal", 0}}));
  }
}

TEST(ScannerQvDev, ErrorsAndBadRequests) {
  if (qv_dev_child::tool() == nullptr) GTEST_SKIP() << "qv-dev not available";
  auto out = qv_dev_child::run(
      {}, {
              {{"op", "scan"}, {"engine", "lazy"}, {"flags", 0x80}, {"patterns", one_pattern("a", 0)}, {"text", "a"}},
              {{"op", "scanner_info"}, {"engine", "fast"}, {"patterns", one_pattern("a", 0)}},
              {{"op", "scan"}, {"patterns", nlohmann::json::array({nlohmann::json::array({"a"})})}, {"text", "a"}},
          });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], nlohmann::json({{"error", "unsupported g_regex_flags bit(s): re.DEBUG=128"}}));
  EXPECT_TRUE(out[1].contains("bad_request"));
  EXPECT_TRUE(out[2].contains("bad_request"));
}

}  // namespace
