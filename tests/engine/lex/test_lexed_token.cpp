// Token text storage, the line counter (character positions across non-ASCII
// text, CRLF, line feeds inside tokens), and the conversions of lexing errors
// into parse errors.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/lex/lexed_token.h"

namespace quenvik {
namespace {

TEST(TokenText, InlineUpTo24BytesHeapBeyondAbsentIsDistinct) {
  const std::string t24(24, 'x'), t25(25, 'y');
  TokenText a(t24), b(t25), e(""), none = TokenText::absent();
  EXPECT_TRUE(a.is_inline());
  EXPECT_FALSE(b.is_inline());
  EXPECT_EQ(a.view(), t24);
  EXPECT_EQ(b.view(), t25);
  EXPECT_TRUE(none.is_absent());
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(e.is_absent());
  EXPECT_FALSE(none == e);
  EXPECT_FALSE(none == std::string_view(""));
  EXPECT_TRUE(e == std::string_view(""));

  // Copies and moves keep the text and the absent state.
  TokenText c = b, d = std::move(b), n2 = none;
  EXPECT_EQ(c.view(), t25);
  EXPECT_EQ(d.view(), t25);
  EXPECT_TRUE(b.view().empty());  // moved-from: empty, present
  EXPECT_TRUE(n2.is_absent());
  c = a;
  EXPECT_EQ(c.view(), t24);
  // Assigning a part of the text to itself.
  d.assign(d.view().substr(20));
  EXPECT_EQ(d.view(), "yyyyy");
  EXPECT_TRUE(d.is_inline());
}

// The texts on both sides of the inline/heap boundary, and the absent text.
struct TextCase {
  const char* name;
  std::optional<std::string> text;  // nullopt: absent
  bool inline_;
};

std::vector<TextCase> boundary_texts() {
  return {
      {"empty", std::string(), true},
      {"one byte", std::string("a"), true},
      {"23 bytes", std::string("abcdefghijklmnopqrstuvw"), true},
      {"24 bytes", std::string("abcdefghijklmnopqrstuvwx"), true},
      {"25 bytes", std::string("abcdefghijklmnopqrstuvwxy"), false},
      {"long", std::string(1000, 'q') + "end", false},
      {"embedded zero bytes", std::string("a\0b\0\0c", 6), true},
      {"absent", std::nullopt, false},
  };
}

TokenText make_text(const TextCase& c) { return c.text ? TokenText(*c.text) : TokenText::absent(); }

// The text reads back as made: bytes, size, inline or not, absent or not.
void expect_text(const TokenText& t, const TextCase& c, const std::string& where) {
  EXPECT_EQ(t.is_absent(), !c.text) << where;
  EXPECT_EQ(t.is_inline(), c.inline_) << where;
  const std::string bytes = c.text.value_or("");
  EXPECT_EQ(t.size(), bytes.size()) << where;
  EXPECT_EQ(t.empty(), bytes.empty()) << where;
  EXPECT_EQ(t.view(), bytes) << where;
  EXPECT_EQ(std::string_view(t.data(), t.size()), bytes) << where;
  EXPECT_NE(t.data(), nullptr) << where;
  EXPECT_EQ(t.str(), bytes) << where;
  EXPECT_TRUE(t == make_text(c)) << where;
}

TEST(TokenText, LengthsAroundTheInlineBoundaryAndAbsent) {
  for (const TextCase& c : boundary_texts()) {
    TokenText t = make_text(c);
    expect_text(t, c, c.name);
    // Built from a copy of the bytes that is then destroyed: the text owns its bytes.
    if (c.text) {
      auto source = std::make_unique<std::string>(*c.text);
      TokenText owned(*source);
      source->assign(source->size(), '#');
      source.reset();
      expect_text(owned, c, std::string(c.name) + ", source gone");
    }
  }
  EXPECT_FALSE(TokenText("") == TokenText::absent());
  EXPECT_FALSE(TokenText(std::string(25, 'a')) == TokenText(std::string(24, 'a')));
}

TEST(TokenText, CopiesAndMovesBetweenEveryPairOfKinds) {
  const std::vector<TextCase> cases = boundary_texts();
  for (const TextCase& from : cases) {
    const std::string what = std::string("from ") + from.name;
    // Construction.
    TokenText src = make_text(from);
    TokenText copied(src);
    expect_text(copied, from, what + ": copy-constructed");
    expect_text(src, from, what + ": copy source unchanged");
    TokenText moved(std::move(src));
    expect_text(moved, from, what + ": move-constructed");
    EXPECT_FALSE(src.is_absent()) << what;  // moved-from: present, empty, inline
    EXPECT_TRUE(src.empty() && src.is_inline()) << what;
    src = TokenText("reused after the move");
    EXPECT_EQ(src.view(), "reused after the move") << what;

    // Assignment onto every kind of target.
    for (const TextCase& to : cases) {
      const std::string both = what + " onto " + to.name;
      TokenText source = make_text(from);
      TokenText target = make_text(to);
      target = source;
      expect_text(target, from, both + ": copy-assigned");
      expect_text(source, from, both + ": copy source unchanged");
      TokenText target2 = make_text(to);
      target2 = std::move(source);
      expect_text(target2, from, both + ": move-assigned");
      EXPECT_TRUE(!source.is_absent() && source.empty()) << both;
      // The copies are independent: changing one leaves the other.
      target.assign("changed");
      expect_text(target2, from, both + ": after changing the copy");
    }
  }
}

TEST(TokenText, SelfAssignmentAndAssigningAViewIntoItself) {
  for (const TextCase& c : boundary_texts()) {
    TokenText t = make_text(c);
    TokenText& alias = t;
    t = alias;
    expect_text(t, c, std::string(c.name) + ": self copy-assigned");
    t = std::move(alias);
    expect_text(t, c, std::string(c.name) + ": self move-assigned");
  }
  struct Case {
    std::size_t length, from, count;
  };
  // Suffixes and prefixes of inline and heap texts, landing inline or on the heap.
  for (const Case& k : std::vector<Case>{{24, 1, 23},
                                         {24, 0, 24},
                                         {23, 5, 10},
                                         {25, 1, 24},
                                         {25, 0, 25},
                                         {30, 3, 25},
                                         {100, 0, 24},
                                         {100, 10, 90},
                                         {5, 5, 0}}) {
    std::string bytes;
    for (std::size_t i = 0; i < k.length; ++i) bytes += static_cast<char>('a' + i % 26);
    TokenText t(bytes);
    t.assign(t.view().substr(k.from, k.count));
    const std::string want = bytes.substr(k.from, k.count);
    EXPECT_EQ(t.view(), want) << k.length << " " << k.from << " " << k.count;
    EXPECT_EQ(t.is_inline(), want.size() <= TokenText::kInlineCapacity) << k.length << " " << k.from;
  }
}

TEST(LexedToken, CopiesAndMovesKeepTextTypeAndPositions) {
  const TokenPositions pos{7, 32, 2, 2, 5, 30};
  for (const TextCase& c : boundary_texts()) {
    LexedToken t(make_text(c), 9, pos);
    // Through a vector that reallocates, as the token arena does.
    std::vector<LexedToken> arena;
    for (int i = 0; i < 40; ++i) arena.push_back(t);
    arena.push_back(std::move(t));
    for (const LexedToken& u : arena) {
      expect_text(u.text, c, c.name);
      EXPECT_EQ(u.type_id, 9u) << c.name;
      EXPECT_EQ(u.positions(), pos) << c.name;
      EXPECT_EQ(u.is_end_of_input(), !c.text) << c.name;
    }
    EXPECT_TRUE(arena.front() == arena.back()) << c.name;
  }
}

TEST(LexedToken, EndOfInputMarkerIsAbsentText) {
  EXPECT_TRUE(LexedToken::end_of_input().is_end_of_input());
  LexedToken empty_text(TokenText(""), 3, {0, 0, 1, 1, 1, 1});
  EXPECT_FALSE(empty_text.is_end_of_input());
  EXPECT_EQ(empty_text.positions(), (TokenPositions{0, 0, 1, 1, 1, 1}));
}

TEST(TextScan, AsciiTestAndCharCountAcrossWordAndBlockSizes) {
  // Lengths around the word (8), count (32) and block (64) thresholds, with
  // the non-ASCII character at the start, in the middle and in the tail.
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 130u}) {
    std::string ascii(len, 'a');
    EXPECT_TRUE(text_is_ascii(ascii)) << len;
    EXPECT_EQ(count_chars(ascii), len) << len;
    if (len < 2) continue;
    for (std::size_t at : {std::size_t{0}, len / 2, len - 2}) {
      std::string t = ascii;
      t.replace(at, 2, "\xC3\xA9");  // é: one character, two bytes
      EXPECT_FALSE(text_is_ascii(t)) << len << " at " << at;
      EXPECT_EQ(count_chars(t), len - 1) << len << " at " << at;
    }
  }
  // Three- and four-byte characters in a long text.
  std::string mixed;
  for (int i = 0; i < 10; ++i) mixed += "a\xE2\x82\xAC\xF0\x9F\x98\x80";  // a € 😀
  EXPECT_EQ(count_chars(mixed), 30u);
}

// One token of a run: its text and whether its terminal may hold line feeds.
struct Step {
  std::string text;
  bool newline;
};
// The six token positions the counter gives around a token, as the basic run
// takes them: start values before the advance, end values after it.
struct Expect {
  std::uint64_t start_pos, end_pos, line, end_line, column, end_column;
};

TEST(LineCounter, PositionsInCharactersAcrossLinesAndNonAscii) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Expect> expect;
  };
  const std::vector<Case> cases = {
      {"token ending in a line feed, then the next line",
       {{"ab\n", true}, {"cd", true}},
       {{0, 3, 1, 2, 1, 1}, {3, 5, 2, 2, 1, 3}}},
      {"line feeds and blanks inside one token",
       {{"abcd", false}, {"x\n\n  y", true}},
       {{0, 4, 1, 1, 1, 5}, {4, 10, 1, 3, 5, 4}}},
      {"non-ASCII characters count once",
       {{"\xC3\xA9", false}, {"\xE2\x82\xAC\xC3\xA9\n\xF0\x9F\x98\x80", true}, {"z", false}},
       {{0, 1, 1, 1, 1, 2}, {1, 5, 1, 2, 2, 2}, {5, 6, 2, 2, 2, 3}}},
      {"CRLF advances the line once; CR is the old line's last column",
       {{"a\r\n", true}, {"b\r", true}, {"c", true}},
       {{0, 3, 1, 2, 1, 1}, {3, 5, 2, 2, 1, 3}, {5, 6, 2, 2, 3, 4}}},
      {"a terminal that cannot hold line feeds is not searched",
       {{"a\nb", false}, {"c", false}},
       {{0, 3, 1, 1, 1, 4}, {3, 4, 1, 1, 4, 5}}},
  };
  for (const Case& c : cases) {
    std::string whole;
    for (const Step& s : c.steps) whole += s.text;
    LineCounter counter;
    counter.ascii_only = text_is_ascii(whole);
    ASSERT_EQ(c.steps.size(), c.expect.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Expect& e = c.expect[i];
      EXPECT_EQ(counter.char_pos, e.start_pos) << c.name << " #" << i;
      EXPECT_EQ(counter.line, e.line) << c.name << " #" << i;
      EXPECT_EQ(counter.column, e.column) << c.name << " #" << i;
      advance_line_counter(counter, c.steps[i].text, c.steps[i].newline);
      EXPECT_EQ(counter.char_pos, e.end_pos) << c.name << " #" << i;
      EXPECT_EQ(counter.line, e.end_line) << c.name << " #" << i;
      EXPECT_EQ(counter.column, e.end_column) << c.name << " #" << i;
      EXPECT_EQ(counter.column, counter.char_pos - counter.line_start_pos + 1) << c.name << " #" << i;
    }
    EXPECT_EQ(counter.byte_pos, whole.size()) << c.name;
  }
}

TEST(LineCounter, LineStartAfterTheLastLineFeed) {
  // x, LF, LF, two spaces, y from offset 4: the line starts after the second LF.
  LineCounter counter;
  counter.ascii_only = true;
  advance_line_counter(counter, "abcd", false);
  advance_line_counter(counter, "x\n\n  y", true);
  EXPECT_EQ(counter.line_start_pos, 7u);
  // The same text after a two-byte character: offsets in characters, bytes apart.
  LineCounter wide;
  advance_line_counter(wide, "\xC3\xA9", false);
  EXPECT_EQ(wide.byte_pos, 2u);
  EXPECT_EQ(wide.char_pos, 1u);
  advance_line_counter(wide, "\xC3\xA9\n\xC3\xA9\xC3\xA9\n\xC3\xA9", true);
  EXPECT_EQ(wide.line_start_pos, 6u);
  EXPECT_EQ(wide.char_pos, 7u);
  EXPECT_EQ(wide.byte_pos, 12u);
  EXPECT_EQ(wide.column, 2u);
}

// A host error object standing in for a Python exception.
struct FakeHostError : ForeignHandle {
  explicit FakeHostError(int id_) : id(id_) {}
  int id;
};

TEST(ConvertLexError, EveryVariantWithItsFields) {
  LexError::UnexpectedCharacters uc{{"A", "B"}, 4, 2, 3, 0x20AC};
  ParseError e = convert_lex_error({uc}, 17u);
  const auto* pe = e.get_if<ParseError::UnexpectedCharacters>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(e.kind(), ParseErrorKind::UnexpectedCharacters);
  EXPECT_EQ(pe->allowed, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(pe->char_, 0x20ACu);
  EXPECT_EQ(pe->char_pos, 4u);
  EXPECT_EQ(pe->line, 2u);
  EXPECT_EQ(pe->column, 3u);
  EXPECT_EQ(pe->state, 17u);
  EXPECT_FALSE(convert_lex_error({uc}, std::nullopt).get_if<ParseError::UnexpectedCharacters>()->state);

  struct MessageCase {
    LexError error;
    ParseErrorKind kind;
    std::string message;
  };
  const std::vector<MessageCase> cases = {
      {LexError::message("callback failed: boom"), ParseErrorKind::Callback, "callback failed: boom"},
      {LexError::input_too_large(0xFFFFFFFEu), ParseErrorKind::Callback,
       "input too large: 4294967294 bytes exceeds the u32 position ceiling"},
      {LexError{LexError::WrongContextToken{{"X"}, LexedToken(TokenText("x"), 1, {0, 1, 1, 1, 1, 2})}},
       ParseErrorKind::Callback, "internal: WrongContextToken outside the contextual path"},
  };
  for (const MessageCase& c : cases) {
    for (bool from_source : {false, true}) {
      ParseError out =
          from_source ? convert_source_error(SourceError::from_lex_error(c.error)) : convert_lex_error(c.error, 3u);
      EXPECT_EQ(out.kind(), c.kind);
      ASSERT_NE(out.get_if<ParseError::Callback>(), nullptr);
      EXPECT_EQ(out.get_if<ParseError::Callback>()->message, c.message);
    }
  }
}

TEST(ConvertSourceError, NoStateAndTheSameHostErrorObject) {
  LexError::UnexpectedCharacters uc{{"<END-OF-FILE>"}, 0x1'0000'0005ull, 1, 6, 'x'};
  ParseError e = convert_source_error({uc});
  ASSERT_NE(e.get_if<ParseError::UnexpectedCharacters>(), nullptr);
  EXPECT_FALSE(e.get_if<ParseError::UnexpectedCharacters>()->state);
  EXPECT_EQ(e.get_if<ParseError::UnexpectedCharacters>()->char_pos, 5u);  // truncated to u32

  auto host = std::make_shared<FakeHostError>(42);
  ForeignHandle* raw = host.get();
  ParseError f = convert_source_error(SourceError::foreign("ValueError: bad token", std::move(host)));
  EXPECT_EQ(f.kind(), ParseErrorKind::Foreign);
  const auto* pf = f.get_if<ParseError::Foreign>();
  ASSERT_NE(pf, nullptr);
  EXPECT_EQ(pf->message, "ValueError: bad token");
  EXPECT_EQ(pf->error.get(), raw);
  EXPECT_EQ(pf->error.use_count(), 1);  // moved, not copied
  // A copy of the parse error shares the host object.
  ParseError copy = f;
  EXPECT_EQ(copy.get_if<ParseError::Foreign>()->error.get(), raw);
  EXPECT_EQ(parse_error_kind_name(f.kind()), "");

  // A failure without a host object (a poisoned source) has nothing to raise
  // again: it is reported by its message alone.
  ParseError bare =
      convert_source_error(SourceError::foreign("custom token source poisoned by an earlier panic", nullptr));
  ASSERT_EQ(bare.kind(), ParseErrorKind::Callback);
  EXPECT_EQ(bare.get_if<ParseError::Callback>()->message, "custom token source poisoned by an earlier panic");
}

TEST(ParseError, KindNames) {
  const std::vector<std::pair<ParseError, std::string_view>> cases = {
      {ParseError{ParseError::UnexpectedToken{}}, "unexpected_token"},
      {ParseError{ParseError::UnexpectedCharacters{}}, "unexpected_characters"},
      {ParseError::callback("m"), "callback"},
      {ParseError::postlex("m"), "postlex"},
      {ParseError{ParseError::UnexpectedEof{}}, "unexpected_eof"},
      {ParseError::unsupported("m"), "unsupported"},
      {ParseError::configuration("m"), "configuration"},
  };
  for (const auto& [error, name] : cases) EXPECT_EQ(parse_error_kind_name(error.kind()), name);
}

TEST(ParseError, MessageOfTheKindsThatCarryOne) {
  const std::vector<std::pair<ParseError, std::optional<std::string_view>>> cases = {
      {ParseError{ParseError::UnexpectedToken{"NAME", "x", 1, 1, 0, 1, 2, 1, 3, {"NUMBER"}}}, std::nullopt},
      {ParseError{ParseError::UnexpectedCharacters{'?', 4, 1, 5, {"NAME"}, 2, ""}}, std::nullopt},
      {ParseError{ParseError::UnexpectedEof{{"NAME"}}}, std::nullopt},
      {ParseError::callback("from a callback"), "from a callback"},
      {ParseError::postlex("from the post-lexer"), "from the post-lexer"},
      {ParseError{ParseError::Foreign{"ValueError: bad", nullptr}}, "ValueError: bad"},
      {ParseError::unsupported("not here"), "not here"},
      {ParseError::configuration("bad option"), "bad option"},
      {ParseError::callback(""), ""},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(parse_error_message(error), message) << parse_error_kind_name(error.kind());
  }
}

}  // namespace
}  // namespace quenvik
