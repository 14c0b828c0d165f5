// The backtracking adapter: unions with per-pattern groups, the three union
// forms, search positions and the error texts. Span agreement with Python's
// own engine is checked in tests/python/test_regex_backtrack.py.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/regex/backtrack.h"
#include "tests/engine/support/nested_patterns.h"

namespace quenvik::regex {
namespace {

ParsedPattern parsed(const char* p, SyntaxSettings s = {}) {
  auto r = parse_pattern(p, s);
  EXPECT_TRUE(r.has_value()) << p;
  return r ? *r : ParsedPattern{};
}

struct Hit {
  std::size_t start, end;
  std::optional<std::size_t> pattern;
  friend bool operator==(const Hit&, const Hit&) = default;
};

std::optional<Hit> find(const BacktrackRegex& re, std::string_view text, std::size_t pos, bool anchored) {
  auto r = re.search(text, pos, anchored);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  if (!r || !*r) return std::nullopt;
  return Hit{(*r)->start, (*r)->end, (*r)->pattern};
}

TEST(Backtrack, UnionRenumbersEachPatternsGroups) {
  // Back-references keep pointing at their own pattern's groups, and two
  // patterns may use the same group name.
  auto a = parsed("(a)\\1");
  auto b = parsed("(?P<q>['\"]).*?(?P=q)");
  auto c = parsed("(?P<q>x)(?P=q)");
  auto re = BacktrackRegex::compile_union({&a, &b, &c}, UnionForm::Search);
  ASSERT_TRUE(re.has_value()) << re.error();
  EXPECT_EQ(find(*re, "aa", 0, true), (Hit{0, 2, 0}));
  EXPECT_EQ(find(*re, "'b'", 0, true), (Hit{0, 3, 1}));
  EXPECT_EQ(find(*re, "xx", 0, true), (Hit{0, 2, 2}));
  EXPECT_EQ(find(*re, "ab", 0, true), std::nullopt);
  EXPECT_EQ(find(*re, "zzxx", 0, false), (Hit{2, 4, 2}));
}

TEST(Backtrack, UnionForms) {
  auto a = parsed("a");
  auto ab = parsed("ab");
  auto full = BacktrackRegex::compile_union({&a, &ab}, UnionForm::FullMatch);
  auto anchored = BacktrackRegex::compile_union({&a, &ab}, UnionForm::Anchored);
  ASSERT_TRUE(full && anchored);
  EXPECT_EQ(find(*full, "ab", 0, true), (Hit{0, 2, 1}));
  EXPECT_EQ(find(*full, "abc", 0, true), std::nullopt);
  EXPECT_EQ(find(*anchored, "abc", 0, true), (Hit{0, 1, 0}));
  // The anchored form is searched on a slice; \A is the slice's start.
  EXPECT_EQ(find(*anchored, std::string_view("xab").substr(1), 0, true), (Hit{0, 1, 0}));
  EXPECT_EQ(find(*anchored, "xab", 1, false), std::nullopt);
}

TEST(Backtrack, LiteralRunsMatchAsTheirCharacters) {
  // A run is emitted character by character: a quantifier takes only the
  // last one, case partners stay classes, and a look-behind over a run has
  // the run's width in characters.
  struct Row {
    const char* pattern;
    const char* text;
    std::size_t pos;
    std::optional<std::size_t> end;
  };
  const Row rows[] = {
      {"abc+", "abccc", 0, 5},
      {"abc+", "ababc", 0, std::nullopt},
      {"(?i)xks+", "XK\xC5\xBFS", 0, 5},
      {"(?i)xks+", "XKZ", 0, std::nullopt},
      {"(?<=a\xC3\xA9"
       "b)c",
       "a\xC3\xA9"
       "bc",
       4, 5},
      {"(?<=a\xC3\xA9"
       "b)c",
       "aebc", 3, std::nullopt},
      {"a\\x62{2}", "abb", 0, 3},
  };
  for (const Row& r : rows) {
    auto re = BacktrackRegex::compile(r.pattern);
    ASSERT_TRUE(re.has_value()) << r.pattern << ": " << re.error();
    auto hit = find(*re, r.text, r.pos, true);
    EXPECT_EQ(hit ? std::optional<std::size_t>(hit->end) : std::nullopt, r.end) << r.pattern << " on " << r.text;
  }
}

TEST(Backtrack, SearchSeesTextBeforePos) {
  auto re = BacktrackRegex::compile("(?<=a)b|\\bc");
  ASSERT_TRUE(re.has_value());
  EXPECT_TRUE(find(*re, "ab", 1, true).has_value());
  EXPECT_FALSE(find(*re, "xb", 1, true).has_value());
  EXPECT_FALSE(find(*re, "ac", 1, true).has_value());
  EXPECT_TRUE(find(*re, " c", 1, true).has_value());
  auto start = BacktrackRegex::compile("^a");
  ASSERT_TRUE(start.has_value());
  EXPECT_FALSE(find(*start, "ba", 1, true).has_value());
}

TEST(Backtrack, PositionsAndText) {
  auto re = BacktrackRegex::compile("é|");
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(find(*re, "é", 0, true), (Hit{0, 2, std::nullopt}));
  EXPECT_EQ(find(*re, "é", 1, true), std::nullopt);  // inside a UTF-8 sequence
  EXPECT_EQ(find(*re, "é", 2, true), (Hit{2, 2, std::nullopt}));
  EXPECT_EQ(find(*re, "é", 3, true), std::nullopt);  // past the end
  auto bad = re->search("\xff", 0, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Error executing regex: "));
}

TEST(Backtrack, MatchesEmpty) {
  const std::pair<const char*, bool> cases[] = {{"a*", true},   {"a", false}, {"(?=a)", false},
                                                {"\\b", false}, {"^$", true}, {"", true}};
  for (const auto& [p, want] : cases) {
    auto re = BacktrackRegex::compile(p);
    ASSERT_TRUE(re.has_value()) << p;
    EXPECT_EQ(re->matches_empty(), want) << p;
  }
}

TEST(Backtrack, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"(a", "Parsing error at position 0: "},   {"a{2,1}", "Parsing error at position 1: "},
      {"(?<=a|bc)d", "Error compiling regex: "}, {"(?<=a*)d", "Error compiling regex: "},
      {"a{65536}", "Error compiling regex: "},
  };
  for (const auto& [p, prefix] : cases) {
    auto re = BacktrackRegex::compile(p);
    ASSERT_FALSE(re.has_value()) << p;
    EXPECT_TRUE(re.error().starts_with(prefix)) << p << ": " << re.error();
  }
  EXPECT_TRUE(BacktrackRegex::compile("(?<=ab|cd)e").has_value());
  EXPECT_TRUE(BacktrackRegex::compile("a{65535}").has_value());
}

TEST(Backtrack, PatternsNestedToTheLimitCompileOrFindNoRoomOnEveryStack) {
  // From the text (the parse first) and from a tree parsed on a roomy
  // thread (the emitter and the library's compile first); what compiles
  // matches.
  for (const auto& row : quenvik::testing::nested_patterns()) {
    const ParsedPattern tree = parsed(row.text.c_str());
    auto summary = [&](const std::expected<BacktrackRegex, std::string>& re) {
      if (!re) return re.error();
      auto m = re->search(row.subject, 0, true);
      return std::string(m && *m && (*m)->end == row.subject.size() ? "matches" : "no match");
    };
    EXPECT_EQ(
        quenvik::testing::result_or_no_room(row.shape, [&] { return summary(BacktrackRegex::compile(row.text)); }),
        "matches")
        << row.shape;
    EXPECT_EQ(
        quenvik::testing::result_or_no_room(row.shape, [&] { return summary(BacktrackRegex::compile_parsed(tree)); }),
        "matches")
        << row.shape;
  }
}

TEST(Backtrack, ALookBehindDeeperThanTheParserMakesCompilesOrFindsNoRoom) {
  // Its width is read before its body is emitted: 2000 sequences, each
  // around the next, as the emitter's depth guard allows.
  ParsedPattern deep;
  deep.root.kind = AstKind::Dot;
  for (int i = 0; i < 2000; ++i) {
    Ast sequence;
    sequence.kind = AstKind::Concat;
    sequence.children.emplace_back().kind = AstKind::Dot;
    sequence.children.push_back(std::move(deep.root));
    deep.root = std::move(sequence);
  }
  Ast behind;
  behind.kind = AstKind::LookAround;
  behind.look_dir = LookDir::Behind;
  behind.children.push_back(std::move(deep.root));
  deep.root = std::move(behind);
  EXPECT_EQ(quenvik::testing::result_or_no_room("look-behind",
                                                [&] {
                                                  auto re = BacktrackRegex::compile_parsed(deep);
                                                  if (!re) return re.error();
                                                  auto m = re->search(std::string(2001, 'a'), 2001, true);
                                                  return std::string(m && *m ? "matches" : "no match");
                                                }),
            "matches");
}

TEST(Backtrack, StepLimitStopsQuickly) {
  auto re = BacktrackRegex::compile("(?:a|a)*(?:b|\\d)");
  ASSERT_TRUE(re.has_value());
  std::string text(60, 'a');
  auto t0 = std::chrono::steady_clock::now();
  auto r = re->search(text, 0, false);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Error executing regex: match limit exceeded");
  EXPECT_LT(ms, 1000);
}

TEST(Backtrack, LargeSetsAreSharedSoManyPatternsFit) {
  // Each pattern uses Unicode word sets several times; written out per use,
  // forty of them would exceed the compiled-size limit.
  std::vector<ParsedPattern> parts;
  for (int i = 0; i < 40; ++i) parts.push_back(parsed(("\\b\\w+-" + std::to_string(i) + "\\b \\p{L}").c_str()));
  std::vector<const ParsedPattern*> ptrs;
  for (const auto& p : parts) ptrs.push_back(&p);
  auto re = BacktrackRegex::compile_union(ptrs, UnionForm::Search);
  ASSERT_TRUE(re.has_value()) << re.error();
  EXPECT_EQ(find(*re, "héllo-39 1", 0, true), std::nullopt);
  EXPECT_EQ(find(*re, "héllo-39 é", 0, true), (Hit{0, 12, 39}));
}

}  // namespace
}  // namespace quenvik::regex
