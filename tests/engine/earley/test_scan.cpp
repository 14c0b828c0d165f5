// The Earley inputs: pre-lexed tokens, dynamic matching (positions, the
// complete variant's shorter prefixes, ignored text) and the lazily pulled
// custom token stream, alone and under the recognizer.
#include <gtest/gtest.h>

#include "engine/earley/token_stream.h"
#include "tests/engine/fixtures/earley_test_grammar.h"

namespace {

using namespace earley_test;

struct Seen {
  std::string text;
  std::uint32_t type;
  TokenPositions positions;
  std::uint64_t next;
  std::int32_t priority;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::vector<Seen> seen(const std::vector<ScanMatch>& matches) {
  std::vector<Seen> out;
  for (const ScanMatch& m : matches)
    out.push_back({m.token.text.str(), m.token.type_id, m.token.positions(), m.next, m.priority});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "'" << s.text << "' T" << s.type << " [";
  for (Pos p : s.positions) os << p << " ";
  return os << "] next " << s.next << " prio " << s.priority;
}

TEST(PrelexedTokens, OffersTheTokenAtAPositionWhenExpected) {
  auto t = table({"start: A B"}, {"A", "B", "$END"});
  PrelexedTokens input(tokens(*t, {"A", "B"}));
  std::vector<ScanMatch> out;
  const std::vector<std::uint32_t> a{0}, b{1}, both{1, 0};
  input.matches_at(0, a, out);
  EXPECT_EQ(seen(out), (std::vector<Seen>{{"a", 0, {0, 1, 1, 1, 1, 2}, 1, 0}}));
  input.matches_at(0, b, out);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(input.try_matches_at(1, both, {}, out), true);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].next, 2u);
  // The last position: no result, and nothing to match.
  ASSERT_EQ(input.try_matches_at(2, both, {}, out), false);
  input.matches_at(2, both, out);
  EXPECT_TRUE(out.empty());
  std::vector<std::uint64_t> ends{7};
  ASSERT_TRUE(input.ignore_ends_at(0, ends));
  EXPECT_TRUE(ends.empty());
}

TEST(DynamicScanner, CharacterTablesCountCharactersLinesAndColumns) {
  auto t = table({"start: A"}, {"A", "$END"});
  const auto m = matchers(*t, {});
  DynamicScanner ascii("ab\ncd", m, {}, false);
  EXPECT_EQ(ascii.char_count(), 5u);
  std::vector<std::uint64_t> offsets;
  std::vector<Pos> lines, columns;
  for (std::uint64_t p = 0; p <= 5; ++p) offsets.push_back(ascii.char_offset(p));
  for (std::uint64_t p = 0; p < 5; ++p) {
    lines.push_back(ascii.char_line(p));
    columns.push_back(ascii.char_column(p));
  }
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(lines, (std::vector<Pos>{1, 1, 1, 2, 2}));
  EXPECT_EQ(columns, (std::vector<Pos>{1, 2, 3, 1, 2}));

  DynamicScanner wide("é\n€x", m, {}, false);
  EXPECT_EQ(wide.char_count(), 4u);
  offsets.clear();
  for (std::uint64_t p = 0; p <= 4; ++p) offsets.push_back(wide.char_offset(p));
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 2, 3, 6, 7}));
  EXPECT_EQ(wide.char_line(3), 2u);
  EXPECT_EQ(wide.char_column(3), 2u);

  DynamicScanner empty("", m, {}, false);
  EXPECT_EQ(empty.position_count(), 0u);
  EXPECT_EQ(empty.char_offset(0), 0u);
}

TEST(DynamicScanner, MatchPositionsInCharacters) {
  auto t = table({"start: A"}, {"LINE", "AB", "CD", "WIDE", "$END"});
  const auto m = matchers(*t, {{"LINE", "ab\\n"}, {"AB", "ab"}, {"CD", "cd"}, {"WIDE", "é€+"}}, {{"AB", 3}});
  std::vector<ScanMatch> out;
  const std::vector<std::uint32_t> all{0, 1, 2, 3};

  DynamicScanner input("ab\ncd", m, {}, false);
  // Both terminals at 0, in the order asked; a match ending in a line feed
  // ends at column 1 of the next line.
  input.matches_at(0, all, out);
  EXPECT_EQ(seen(out), (std::vector<Seen>{{"ab\n", 0, {0, 3, 1, 2, 1, 1}, 3, 0}, {"ab", 1, {0, 2, 1, 1, 1, 3}, 2, 3}}));
  input.matches_at(3, all, out);
  EXPECT_EQ(seen(out), (std::vector<Seen>{{"cd", 2, {3, 5, 2, 2, 1, 3}, 5, 0}}));
  ASSERT_EQ(input.try_matches_at(5, all, {}, out), false);
  input.matches_at(5, all, out);
  EXPECT_TRUE(out.empty());

  // Non-ASCII: positions and columns count characters, the text keeps bytes.
  DynamicScanner wide("xé€€y", m, {}, false);
  wide.matches_at(1, all, out);
  EXPECT_EQ(seen(out), (std::vector<Seen>{{"é€€", 3, {1, 4, 1, 1, 2, 5}, 4, 0}}));
  // Inside the text but not the start of a match: nothing.
  wide.matches_at(2, all, out);
  EXPECT_TRUE(out.empty());
}

TEST(DynamicScanner, CompleteVariantOffersEveryPrefixThePatternMatches) {
  auto t = table({"start: A"}, {"AS", "ABC", "TAIL", "NONE", "$END"});
  const auto m = matchers(*t, {{"AS", "a+"}, {"ABC", "a(?:bc)?"}, {"TAIL", "a+\\z"}});
  std::vector<ScanMatch> out;
  const auto ends = [&](DynamicScanner& input, std::uint64_t p, std::uint32_t terminal) {
    const std::vector<std::uint32_t> expected{terminal};
    input.matches_at(p, expected, out);
    std::vector<std::string> texts;
    for (const ScanMatch& s : out) texts.push_back(s.token.text.str() + "@" + std::to_string(s.next));
    return texts;
  };
  DynamicScanner longest("aaab", m, {}, false);
  DynamicScanner complete("aaab", m, {}, true);
  EXPECT_EQ(ends(longest, 0, 0), std::vector<std::string>{"aaa@3"});
  EXPECT_EQ(ends(complete, 0, 0), (std::vector<std::string>{"a@1", "aa@2", "aaa@3"}));
  EXPECT_EQ(ends(complete, 1, 0), (std::vector<std::string>{"a@2", "aa@3"}));
  // The cut is the whole text the pattern sees: "a+\z" matches the cuts
  // "a" and "aa" of "aaa" although neither ends the real text.
  DynamicScanner tail("aaa", m, {}, true);
  EXPECT_EQ(ends(tail, 0, 2), (std::vector<std::string>{"a@1", "aa@2", "aaa@3"}));
  // A cut matched only in part gives that shorter end, once.
  DynamicScanner abc("abc", m, {}, true);
  EXPECT_EQ(ends(abc, 0, 1), (std::vector<std::string>{"a@1", "abc@3"}));
  // No scanner, or an id past the list: never matched.
  EXPECT_TRUE(ends(complete, 0, 3).empty());
  EXPECT_TRUE(ends(complete, 0, 99).empty());
}

TEST(DynamicScanner, IgnoredTextEndsSortedWithoutRepeats) {
  auto t = table({"start: A"}, {"SP", "SPS", "TAB", "NL", "$END"});
  const auto m = matchers(*t, {{"SP", " "}, {"SPS", " +"}, {"TAB", "\\t"}});
  DynamicScanner input("x   \t", m, {1, 0, 2, 3, 0}, true);
  std::vector<std::uint64_t> ends;
  ASSERT_TRUE(input.ignore_ends_at(1, ends));
  // The complete variant's prefixes are not offered for ignored text.
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{2, 4}));
  ASSERT_TRUE(input.ignore_ends_at(0, ends));
  EXPECT_TRUE(ends.empty());
  ASSERT_TRUE(input.ignore_ends_at(5, ends));
  EXPECT_TRUE(ends.empty());
}

// A custom source that plays a script and records what it was told.
class Script : public CustomTokenSource {
 public:
  std::vector<CustomNext> items;
  std::size_t next = 0;
  std::vector<std::vector<std::uint32_t>> accepted;

  CustomNext next_custom_token(std::optional<std::uint32_t>,
                               std::optional<std::span<const std::uint32_t>> acc) override {
    accepted.emplace_back(acc ? std::vector<std::uint32_t>(acc->begin(), acc->end()) : std::vector<std::uint32_t>{});
    return next < items.size() ? items[next++] : CustomNext{CustomEnd{}};
  }
};

CustomTokenRecord record(std::string type, std::string text) {
  CustomTokenRecord r;
  r.type_name = std::move(type);
  r.text = std::move(text);
  return r;
}

std::shared_ptr<Script> script(std::vector<CustomNext> items) {
  auto s = std::make_shared<Script>();
  s->items = std::move(items);
  return s;
}

TEST(LazyTokenStream, PullsOnlyWhatTheRecognizerReaches) {
  auto t = table({"start: A B", "start: A C"}, {"A", "B", "C", "$END"});
  EarleyGrammar g = prepare_earley_grammar(t);
  auto source = script({record("A", "a"), record("B", "b")});
  LazyTokenStream stream(std::make_shared<GuardedCustomSource>(source), t, nullptr);
  EXPECT_EQ(stream.position_count(), 0u);
  auto r = recognize(g, stream, "start");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->root);
  EXPECT_EQ(r->position, 2u);
  EXPECT_EQ(r->tokens.size(), 2u);
  EXPECT_TRUE(stream.exhausted());
  // Each pull is told the terminals of the items carried to its position;
  // the last one learns that the stream has ended.
  EXPECT_EQ(source->accepted, (std::vector<std::vector<std::uint32_t>>{{0}, {1, 2}, {}}));

  // A stall at position 1 reads nothing past it.
  auto rest = script({record("A", "a"), record("A", "a"), record("B", "b"), record("B", "b")});
  LazyTokenStream stalled(std::make_shared<GuardedCustomSource>(rest), t, nullptr);
  auto s = recognize(g, stalled, "start");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->position, 1u);
  ASSERT_TRUE(s->stall_expected);
  EXPECT_EQ(*s->stall_expected, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(rest->next, 2u);
  EXPECT_EQ(s->position_count, 2u);
}

TEST(LazyTokenStream, EndsStallsAndErrors) {
  auto t = table({"start: A B"}, {"A", "B", "$END"});
  EarleyGrammar g = prepare_earley_grammar(t);
  struct Run {
    std::unique_ptr<LazyTokenStream> stream;
    std::expected<Recognition, ParseError> result;
  };
  const auto run = [&](std::vector<CustomNext> items) {
    auto stream =
        std::make_unique<LazyTokenStream>(std::make_shared<GuardedCustomSource>(script(std::move(items))), t, nullptr);
    auto result = recognize(g, *stream, "start");
    return Run{std::move(stream), std::move(result)};
  };
  // The source ends early: the end of input, expecting B.
  Run early = run({record("A", "a")});
  ASSERT_TRUE(early.result);
  EXPECT_FALSE(early.result->root);
  EXPECT_FALSE(early.result->stall_expected);
  EXPECT_EQ(early.result->end_expected, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(early.stream->exhausted());

  // A type the grammar lacks gets an id past its terminals and stalls there.
  Run unknown = run({record("A", "a"), record("ZZZ", "z")});
  ASSERT_TRUE(unknown.result);
  EXPECT_EQ(unknown.result->position, 1u);
  ASSERT_TRUE(unknown.result->stall_expected);
  EXPECT_EQ(unknown.stream->tokens()[1].type_id, 3u);
  ASSERT_NE(unknown.stream->extra_names(), nullptr);
  EXPECT_EQ(unknown.stream->extra_names()->types, std::vector<std::string>{"ZZZ"});

  // A source error ends recognition with that error; the tokens before stay.
  Run failed = run({record("A", "a"), SourceError::from_lex_error(LexError::message("bad input"))});
  ASSERT_FALSE(failed.result);
  ASSERT_EQ(failed.result.error().kind(), ParseErrorKind::Callback);
  EXPECT_EQ(failed.result.error().get_if<ParseError::Callback>()->message, "bad input");
  EXPECT_EQ(failed.stream->tokens().size(), 1u);
}

// Emits every upstream token twice; ends with the upstream.
class Doubler : public PostLexProcessor {
 public:
  std::expected<bool, ParseError> postlex_next(PostLexUpstream& upstream, std::deque<LexedToken>& queue) override {
    StreamToken t = next_stream_token(upstream);
    if (!t) return std::unexpected(t.error());
    if (!*t) return false;
    queue.push_back(**t);
    queue.push_back(**t);
    return true;
  }
  std::unique_ptr<PostLexProcessor> clone_postlex() const override { return std::make_unique<Doubler>(); }
};

TEST(LazyTokenStream, PostLexerOutputBecomesTheTokens) {
  auto t = table({"start: A A B B"}, {"A", "B", "$END"});
  EarleyGrammar g = prepare_earley_grammar(t);
  auto source = script({record("A", "a"), record("B", "b")});
  LazyTokenStream stream(std::make_shared<GuardedCustomSource>(source), t, std::make_unique<Doubler>());
  auto r = recognize(g, stream, "start");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->root);
  EXPECT_EQ(r->tokens.size(), 4u);
  EXPECT_TRUE(stream.exhausted());
  // Two tokens per pull: the source is asked at positions 0 and 2 and once
  // more at the end.
  EXPECT_EQ(source->accepted.size(), 3u);
}

}  // namespace
