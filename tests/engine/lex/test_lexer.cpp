// The basic lexer: build refusals with their messages, the terminal order,
// tokens and character positions, %ignore, keyword retyping and callbacks,
// the unexpected-characters error, the first-byte table (cells, and the same
// tokens with and without it), and the same tokens under every engine.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/lex/lexer.h"
#include "engine/lex/terminal_order.h"
#include "tests/engine/fixtures/terminal_defs.h"
#include "tests/engine/support/nested_patterns.h"
#include "tests/engine/support/qv_dev_child.h"

using namespace quenvik;

namespace {

using terminal_test::lit;
using terminal_test::re;

LexerConf conf_of(std::vector<TerminalDef> terminals, std::vector<std::string> ignore = {},
                  FastEngine engine = FastEngine::Lazy) {
  LexerConf c;
  c.terminals = std::move(terminals);
  c.ignore = std::move(ignore);
  c.fast_engine = engine;
  return c;
}

// Copies a built lexer's scanner, names, flags and callbacks into `plain`,
// leaving out the run's derived tables (per-terminal flags, keyword tables)
// and the first-byte table, so that `plain` takes the general paths.
void copy_base_fields(const BasicLexer& from, BasicLexer& plain) {
  plain.scanner = from.scanner;
  plain.names = from.names;
  plain.name_index = from.name_index;
  plain.ignore_flags = from.ignore_flags;
  plain.newline_flags = from.newline_flags;
  plain.callbacks = from.callbacks;
}

std::shared_ptr<const BasicLexer> build(LexerConf conf) {
  auto l = build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Full{false}});
  if (!l) {
    ADD_FAILURE() << l.error().message();
    return nullptr;
  }
  return *l;
}

struct Lexed {
  std::vector<LexedToken> tokens;
  std::optional<LexError> error;
};

Lexed lex_all(const BasicLexer& lexer, std::string_view text, bool dont_ignore = false) {
  Lexed out;
  LexerRun run = begin_lexer_run(lexer.cache_pool(), text);
  for (int guard = 0; guard < 100000; ++guard) {
    LexResult r =
        dont_ignore ? next_token_dont_ignore(lexer, text, run.scratch()) : next_token(lexer, text, run.scratch());
    if (!r) {
      out.error = r.error();
      return out;
    }
    if (r->is_end_of_input()) return out;
    out.tokens.push_back(std::move(*r));
  }
  ADD_FAILURE() << "lexer did not stop";
  return out;
}

// "NAME:text" per token.
std::vector<std::string> summary(const BasicLexer& lexer, const Lexed& lexed) {
  std::vector<std::string> out;
  for (const LexedToken& t : lexed.tokens) out.push_back((*lexer.names)[t.type_id] + ":" + t.text.str());
  if (lexed.error) out.push_back("!error");
  return out;
}

std::vector<TerminalDef> toy_terminals() {
  return {re("NAME", "[a-z_][a-z0-9_]*"),
          lit("IF", "if"),
          lit("ELSE", "else"),
          re("NUMBER", "[0-9]+"),
          lit("LPAR", "("),
          lit("RPAR", ")"),
          lit("EQ", "="),
          lit("EQEQ", "=="),
          lit("NE", "!="),
          re("WS", "[ \\t\\r\\n]+"),
          re("COMMENT", "#[^\\n]*")};
}

// ---- build ----

TEST(LexerBuild, Refusals) {
  struct Row {
    std::vector<TerminalDef> terminals;
    std::vector<std::string> ignore;
    std::uint32_t flags;
    bool translate;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{re("A", "a*")}, {}, 0, false, "terminal `A` can match the empty string"},
      {{re("A", "a")}, {"B"}, 0, false, "%ignore references unknown terminal `B`"},
      {{}, {"B", "C"}, 0, false, "%ignore references unknown terminal `B`"},
      {{re("A", "a(?i)b")},
       {},
       0,
       true,
       "cannot compile terminal `A`: global flags not at the start of the expression"},
      {{re("A", "a(?i)b")},
       {},
       0,
       false,
       "cannot compile terminal `A`: global flags not at the start of the expression"},
      {{re("A", "a")}, {}, 4, false, "unsupported g_regex_flags bits: 0x4"},
      {{re("A", "a"), re("B", "b")}, {}, 0x104, false, "unsupported g_regex_flags bits: 0x104"},
      // The translation is checked for every terminal before any width.
      {{re("A", "a*"), re("B", "x\\N{DIGIT ONE}")},
       {},
       0,
       true,
       "terminal `B` uses unsupported construct `\\N{...}` at byte 1 of /x\\N{DIGIT ONE}/: "
       "named-character escapes have no equivalent in the regex engines"},
      {{re("A", "(a")},
       {},
       0,
       false,
       "cannot compile terminal `A`: Parsing error at position 0: missing ), unterminated subpattern; pattern: /(a/"},
      {{re("A", "(?<=a+)b")},
       {},
       0,
       false,
       "cannot compile terminal `A`: Error compiling regex: look-behind requires fixed-width pattern; pattern: "
       "/(?<=a+)b/"},
  };
  for (const Row& r : rows) {
    LexerConf c = conf_of(r.terminals, r.ignore);
    c.g_regex_flags = r.flags;
    c.translate_python_regex = r.translate;
    auto l = build_basic_lexer(std::move(c), LexerBuildOptions{LexerBuildOptions::Full{false}});
    ASSERT_FALSE(l) << r.message;
    EXPECT_EQ(l.error().message(), r.message);
  }
}

TEST(LexerBuild, DollarNeedsTranslation) {
  LexerConf off = conf_of({re("A", "a$")});
  auto refused = build_basic_lexer(off, LexerBuildOptions{LexerBuildOptions::Full{false}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<LexerBuildError::DivergentConstruct>(refused.error().value));
  EXPECT_TRUE(refused.error().message().ends_with("; set translate_python_regex to rewrite it"));
  LexerConf on = conf_of({re("A", "a$"), re("B", "b")});
  on.translate_python_regex = true;
  auto lexer = build(on);
  ASSERT_TRUE(lexer);
  EXPECT_EQ(summary(*lexer, lex_all(*lexer, "ba")), (std::vector<std::string>{"B:b", "A:a"}));
  EXPECT_EQ(summary(*lexer, lex_all(*lexer, "ab")), (std::vector<std::string>{"!error"}));
}

TEST(LexerBuild, PrecheckedSkipsChecks) {
  LexerConf c = conf_of({re("A", "a")}, {"NOPE"});
  c.prechecked = true;
  auto lexer = build(c);
  ASSERT_TRUE(lexer);
  EXPECT_EQ(lexer->ignore_flags, std::vector<std::uint8_t>{0});
}

TEST(LexerBuild, DuplicateNamesReachTheLaterId) {
  auto lexer = build(conf_of({re("A", "a"), re("A", "b"), re("B", "c")}, {"A"}));
  ASSERT_TRUE(lexer);
  EXPECT_EQ(lexer->name_index->at("A"), 1u);
  EXPECT_EQ(lexer->ignore_flags, (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(summary(*lexer, lex_all(*lexer, "abc")), (std::vector<std::string>{"A:a", "B:c"}));
}

TEST(LexerBuild, NewlineFlags) {
  auto lexer = build(conf_of({re("ESCAPED_NL", "\\\\\\n"), re("DOTS", "a.b"), lit("PLAIN", "x y"), re("CLASS", "[^a]"),
                              re("BACKREF", "(q)\\1(?<=q)")}));
  ASSERT_TRUE(lexer);
  EXPECT_EQ(*lexer->newline_flags, (std::vector<std::uint8_t>{1, 0, 0, 1, 0}));
  LexerConf dotall = conf_of({re("DOTS", "a.b")});
  dotall.g_regex_flags = 16;
  auto l2 = build(dotall);
  ASSERT_TRUE(l2);
  EXPECT_EQ(*l2->newline_flags, std::vector<std::uint8_t>{1});
}

TEST(LexerBuild, SubsetReusesTheParent) {
  LexerConf root_conf = conf_of(toy_terminals(), {"WS", "COMMENT"});
  auto root = build_basic_lexer(root_conf, LexerBuildOptions{LexerBuildOptions::Full{true}});
  ASSERT_TRUE(root);
  ASSERT_TRUE((*root)->prepared);
  const PreparedTerminals& parent = *(*root)->prepared;
  // NAME, IF, EQ, WS of the parent, in another order.
  const std::vector<std::uint32_t> ids = {6, 1, 9, 0};
  LexerConf sub;
  for (std::uint32_t id : ids) sub.terminals.push_back(parent.terminals[id]);
  sub.ignore = {"WS", "COMMENT"};  // COMMENT is not here: skipped
  sub.prechecked = true;
  auto lexer = build_basic_lexer(sub, LexerBuildOptions{LexerBuildOptions::Subset{&parent, ids}});
  ASSERT_TRUE(lexer);
  const BasicLexer& l = **lexer;
  EXPECT_EQ(*l.names, (std::vector<std::string>{"EQ", "IF", "WS", "NAME"}));
  EXPECT_EQ(l.ignore_flags, (std::vector<std::uint8_t>{0, 0, 1, 0}));
  EXPECT_EQ(*l.newline_flags, (std::vector<std::uint8_t>{0, 0, 1, 0}));
  // IF stays embedded in NAME, as in the parent.
  EXPECT_EQ(l.scanner->terminal_ids, (std::vector<std::uint32_t>{3, 2, 0}));
  EXPECT_FALSE(l.prepared);
  EXPECT_EQ(summary(l, lex_all(l, "if x = ifx")), (std::vector<std::string>{"IF:if", "NAME:x", "EQ:=", "NAME:ifx"}));
  Lexed bad = lex_all(l, "x == y");
  EXPECT_EQ(summary(l, bad), (std::vector<std::string>{"NAME:x", "EQ:=", "EQ:=", "NAME:y"}));
  Lexed stop = lex_all(l, "x(");
  ASSERT_TRUE(stop.error);
  EXPECT_EQ(std::get<LexError::UnexpectedCharacters>(stop.error->value).allowed,
            (std::vector<std::string>{"EQ", "NAME"}));
}

TEST(LexerBuild, TerminalsNestedToTheLimitBuildOrFindNoRoomOnEveryStack) {
  // The whole road of a terminal: translation, width, the single compile in
  // either engine, the newline test, and the retype analysis of the keyword
  // that the terminal matches. (To Python a '[' in a class is a member: no
  // class nests.) A sanitizer build's frames of the lexer build pass 32 KiB
  // before the first walk of a pattern begins, as they do for any pattern.
  const std::size_t smallest = kStackRoomScale > 1 ? std::size_t{64} << 10 : 0;
  for (const auto& row : quenvik::testing::nested_patterns()) {
    if (row.shape == std::string("classes")) continue;
    const std::string types = quenvik::testing::result_or_no_room(
        row.shape,
        [&] {
          auto lexer = build_basic_lexer(conf_of({re("NESTED", row.text), lit("KEYWORD", row.subject)}),
                                         LexerBuildOptions{LexerBuildOptions::Full{false}});
          if (!lexer) return lexer.error().message();
          std::string out;
          for (const std::string& token : summary(**lexer, lex_all(**lexer, row.subject)))
            out += token.substr(0, token.find(':')) + ";";
          return out;
        },
        smallest);
    EXPECT_TRUE(types == "KEYWORD;" || types == "NESTED;") << row.shape << ": " << types;
  }
}

// ---- terminal order ----

TEST(TerminalOrder, Keys) {
  struct Row {
    std::vector<TerminalDef> terminals;
    std::vector<std::uint32_t> order;
  };
  const std::vector<Row> rows = {
      {{}, {}},
      {{lit("A", "a")}, {0}},
      {{lit("LOW", "a", "", -1), lit("MID", "a", "", 0), lit("HIGH", "a", "", 2)}, {2, 1, 0}},
      // Unbounded regexps before literals; an unmeasurable regexp counts as unbounded.
      {{lit("LONG", "abcdef"), re("NAME", "[a-z]+"), re("BAD", "(aaaaaaaaa")}, {2, 1, 0}},
      // Equal widths: the longer value; a two-character non-ASCII literal counts two.
      {{lit("AB", "ab"), lit("ABC", "abc")}, {1, 0}},
      {{lit("Z", "\xc3\xa9\xc3\xa9"), re("R", "a.")}, {1, 0}},
      {{lit("B", "x"), lit("AB", "x"), lit("A", "x")}, {2, 1, 0}},
      {{lit("A", "x"), lit("A", "x")}, {0, 1}},
  };
  for (const Row& r : rows) EXPECT_EQ(terminal_order(r.terminals, 0), r.order);
}

// ---- run ----

TEST(LexerRun, TokensAndPositions) {
  auto lexer = build(conf_of({re("LINE", "[a-z]+\\n?"), re("CR", "\\r"), re("NL", "\\n"), re("X", "x\\n\\n  y", "", 1),
                              re("E", "\xc3\xa9"), re("SP", " +")},
                             {"SP"}));
  ASSERT_TRUE(lexer);
  struct Row {
    std::string text;
    std::vector<TokenPositions> positions;  // start_pos, end_pos, line, end_line, column, end_column
  };
  const std::vector<Row> rows = {
      {"ab\ncd", {{0, 3, 1, 2, 1, 1}, {3, 5, 2, 2, 1, 3}}},
      {"\xc3\xa9"
       "ab",
       {{0, 1, 1, 1, 1, 2}, {1, 3, 1, 1, 2, 4}}},
      // Only the line feed ends a line; the carriage return is the last column.
      {"ab\r\ncd", {{0, 2, 1, 1, 1, 3}, {2, 3, 1, 1, 3, 4}, {3, 4, 1, 2, 4, 1}, {4, 6, 2, 2, 1, 3}}},
      {"a\rb", {{0, 1, 1, 1, 1, 2}, {1, 2, 1, 1, 2, 3}, {2, 3, 1, 1, 3, 4}}},
      {"ab  \xc3\xa9\xc3\xa9 cd\n", {{0, 2, 1, 1, 1, 3}, {4, 5, 1, 1, 5, 6}, {5, 6, 1, 1, 6, 7}, {7, 10, 1, 2, 8, 1}}},
      {"    x\n\n  y", {{4, 10, 1, 3, 5, 4}}},
  };
  for (const Row& r : rows) {
    Lexed lexed = lex_all(*lexer, r.text);
    ASSERT_FALSE(lexed.error) << r.text;
    std::vector<TokenPositions> got;
    for (const LexedToken& t : lexed.tokens) got.push_back(t.positions());
    EXPECT_EQ(got, r.positions) << r.text;
  }
}

// Character positions of scanner tokens of every length from 1 to 19
// bytes, mixing one- to four-byte characters and line feeds, counted as
// tokens and as ignored text, in the middle of the text and right at its end
// (where fewer than eight bytes follow the token's start).
TEST(LexerRun, CharacterCountsOfLongAndShortTokens) {
  // Line and column (from 1) of byte offset `off` of `text`.
  auto place = [](std::string_view text, std::size_t off) {
    std::uint64_t line = 1, column = 1;
    for (std::size_t i = 0; i < off; ++i) {
      if ((static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) continue;
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::pair{line, column};
  };
  for (const char* feed : {"", "\n"}) {
    const std::string chars[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", feed};
    for (bool ignore_words : {false, true}) {
      auto lexer = build(conf_of({re("W", "[^ ;]+"), re("SEMI", ";"), re("SP", " ")},
                                 ignore_words ? std::vector<std::string>{"W"} : std::vector<std::string>{"SP"}));
      ASSERT_TRUE(lexer);
      for (std::size_t bytes = 1; bytes < 20; ++bytes) {
        std::string word;
        for (std::size_t i = 0; word.size() < bytes; ++i) {
          const std::string& c = chars[(i * 7 + bytes) % 5];
          if (c.empty() || word.size() + c.size() > bytes) continue;
          word += c;
        }
        for (const std::string& tail : {std::string(" ;ab;cdefghijkl"), std::string(";")}) {
          const std::string text = word + tail;
          for (bool dont_ignore : {false, true}) {
            Lexed lexed = lex_all(*lexer, text, dont_ignore);
            ASSERT_FALSE(lexed.error) << text;
            // Ignored text never holds a token's text here, so each token is
            // the next occurrence of its text.
            std::size_t off = 0;
            for (const LexedToken& t : lexed.tokens) {
              off = text.find(t.text.view(), off);
              ASSERT_NE(off, std::string::npos) << text;
              const std::uint64_t start = count_chars(std::string_view(text).substr(0, off));
              const auto [line, column] = place(text, off);
              off += t.text.size();
              const std::uint64_t end = count_chars(std::string_view(text).substr(0, off));
              const auto [end_line, end_column] = place(text, off);
              EXPECT_EQ(t.positions(), (TokenPositions{static_cast<Pos>(start), static_cast<Pos>(end),
                                                       static_cast<Pos>(line), static_cast<Pos>(end_line),
                                                       static_cast<Pos>(column), static_cast<Pos>(end_column)}))
                  << bytes << " " << t.text.str();
            }
          }
        }
      }
    }
  }
}

TEST(LexerRun, EndOfInputIgnoredTailAndRestart) {
  auto lexer = build(conf_of({re("A", "a"), re("WS", " +")}, {"WS"}));
  ASSERT_TRUE(lexer);
  EXPECT_TRUE(lex_all(*lexer, "").tokens.empty());
  EXPECT_EQ(summary(*lexer, lex_all(*lexer, "a a   ")), (std::vector<std::string>{"A:a", "A:a"}));
  const std::string text = " a";
  LexerRun run = begin_lexer_run(lexer->cache_pool(), text);
  EXPECT_EQ(next_token(*lexer, text, run.scratch())->column, 2u);
  EXPECT_TRUE(next_token(*lexer, text, run.scratch())->is_end_of_input());
  EXPECT_TRUE(next_token(*lexer, text, run.scratch())->is_end_of_input());
  LexerRun again = begin_lexer_run(lexer->cache_pool(), "a");
  auto t = next_token(*lexer, "a", again.scratch());
  EXPECT_EQ(t->line, 1u);
  EXPECT_EQ(t->column, 1u);
}

TEST(LexerRun, UnexpectedCharacters) {
  auto lexer = build(conf_of(toy_terminals(), {"WS", "COMMENT"}));
  ASSERT_TRUE(lexer);
  Lexed lexed = lex_all(*lexer, "if x\n  \xc3\xa9");
  ASSERT_TRUE(lexed.error);
  EXPECT_EQ(lexed.tokens.size(), 2u);
  const auto& u = std::get<LexError::UnexpectedCharacters>(lexed.error->value);
  // IF and ELSE are embedded in NAME: not in the main scanner, not listed.
  EXPECT_EQ(u.allowed, (std::vector<std::string>{"EQ", "EQEQ", "LPAR", "NAME", "NE", "NUMBER", "RPAR"}));
  EXPECT_EQ(u.char_, 0xE9u);
  EXPECT_EQ(u.char_pos, 7u);
  EXPECT_EQ(u.line, 2u);
  EXPECT_EQ(u.column, 3u);
  Lexed with_ignored = lex_all(*lexer, "x $", true);
  ASSERT_TRUE(with_ignored.error);
  EXPECT_EQ(std::get<LexError::UnexpectedCharacters>(with_ignored.error->value).allowed,
            (std::vector<std::string>{"COMMENT", "EQ", "EQEQ", "LPAR", "NAME", "NE", "NUMBER", "RPAR", "WS"}));

  auto all_ignored = build(conf_of({re("WS", " +")}, {"WS"}));
  Lexed e = lex_all(*all_ignored, "  ?");
  ASSERT_TRUE(e.error);
  const auto& eu = std::get<LexError::UnexpectedCharacters>(e.error->value);
  EXPECT_EQ(eu.allowed, std::vector<std::string>{"<END-OF-FILE>"});
  EXPECT_EQ(eu.char_, static_cast<std::uint32_t>('?'));
  EXPECT_EQ(eu.column, 3u);
}

TEST(LexerRun, KeywordRetyping) {
  struct Row {
    std::vector<TerminalDef> terminals;
    std::uint32_t flags;
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Row> rows = {
      {toy_terminals(),
       0,
       "if ifx else (a==b)!=c",
       {"IF:if", "NAME:ifx", "ELSE:else", "LPAR:(", "NAME:a", "EQEQ:==", "NAME:b", "RPAR:)", "NE:!=", "NAME:c"}},
      // A case-insensitive literal: shadowed, not embedded, retyped by a scanner.
      {{re("NAME", "[a-zA-Z]+"), lit("SELECT", "select", "i"), re("WS", " ")},
       0,
       "SeLeCt x select",
       {"SELECT:SeLeCt", "NAME:x", "SELECT:select"}},
      // Global re.I: the matcher is a scanner too.
      {{re("NAME", "[a-z]+"), lit("IF", "if"), re("WS", " ")}, 2, "IF iF x", {"IF:IF", "IF:iF", "NAME:x"}},
      // A higher-priority literal is not shadowed.
      {{re("NAME", "[a-z]+"), lit("IF", "if", "", 1), re("WS", " ")}, 0, "if ifx", {"IF:if", "IF:if", "NAME:x"}},
      // Only a whole-text match shadows: "ab" against one letter.
      {{re("L", "[a-z]"), lit("AB", "ab"), re("WS", " ")}, 0, "ab a", {"AB:ab", "L:a"}},
      // A context-sensitive name keeps its literals in the main scanner.
      {{lit("DOT", "."), lit("IF", "if"), re("NAME", "(?<!\\.)[a-z]+"), re("WS", " ")},
       0,
       ".if if ifx",
       {"DOT:.", "IF:if", "IF:if", "NAME:ifx"}},
      // Two literals with one text: the first in terminal order wins.
      {{re("NAME", "[a-z]+"), lit("B_IF", "if"), lit("A_IF", "if"), re("WS", " ")}, 0, "if", {"A_IF:if"}},
  };
  for (const Row& r : rows) {
    LexerConf c = conf_of(r.terminals, {"WS"});
    c.g_regex_flags = r.flags;
    auto lexer = build(c);
    ASSERT_TRUE(lexer);
    EXPECT_EQ(summary(*lexer, lex_all(*lexer, r.text)), r.tokens) << r.text;
  }
}

TEST(LexerRun, RetypeTables) {
  auto l = build(
      conf_of({re("NAME", "[a-z]+"), lit("IF", "if"), lit("SEL", "select", "i"), lit("P", "("), lit("IF2", "if")}));
  ASSERT_TRUE(l);
  // IF and IF2 are embedded; SEL (flag i) and P stay in the main scanner.
  std::vector<std::uint32_t> main = l->scanner->terminal_ids;
  std::sort(main.begin(), main.end());
  EXPECT_EQ(main, (std::vector<std::uint32_t>{0, 2, 3}));
  ASSERT_TRUE((*l->callbacks)[0]);
  const auto* rc = dynamic_cast<RetypeCallback*>((*l->callbacks)[0].get());
  ASSERT_NE(rc, nullptr);
  EXPECT_TRUE(std::holds_alternative<Scanner>(rc->matcher().value));
  EXPECT_FALSE(l->split_callbacks);

  LexerConf keep = conf_of({re("NAME", "[a-z]+"), lit("IF", "if"), lit("SEL", "select", "i")});
  auto k = build_basic_lexer(keep, LexerBuildOptions{LexerBuildOptions::Full{true}});
  ASSERT_TRUE(k);
  ASSERT_TRUE((*k)->prepared);
  EXPECT_EQ((*k)->prepared->shadowed_by_name, (ShadowedByName{{"NAME", {{"SEL", false}, {"IF", true}}}}));
}

// A callback that records what it sees and can retype, fail or pass.
class Recorder : public LexerCallback {
 public:
  std::vector<LexedToken> seen;
  std::optional<std::uint32_t> retype_to;
  int fail_on_call = -1;
  std::expected<LexedToken, LexError> call(LexedToken token) override {
    seen.push_back(token);
    if (static_cast<int>(seen.size()) == fail_on_call) return std::unexpected(LexError::message("boom"));
    if (retype_to) token.type_id = *retype_to;
    return token;
  }
};

// The exact-text lookup: every text finds its id, and near misses
// (prefixes, extensions, one byte changed, the same length and ends) find
// nothing.
TEST(FindExactText, FindsExactlyTheTexts) {
  RetypeMatcher::ExactTexts exact;
  auto& entries = exact.entries;
  const char* words[] = {"if",    "in",    "is",     "elif",  "else", "for",   "from", "def",
                         "del",   "class", "import", "not",   "and",  "or",    "None", "True",
                         "False", "pass",  "lambda", "while", "with", "yield", "x",    "\xc3\xa9t\xc3\xa9",
                         "a_b",   "b_a",   "aXb",    "bXa"};
  for (const char* w : words) entries.push_back({w, static_cast<std::uint32_t>(100 + entries.size())});
  std::sort(entries.begin(), entries.end());
  for (const auto& [text, id] : entries) {
    EXPECT_EQ(find_exact_text(exact, text), id) << text;
    EXPECT_EQ(find_exact_text(exact, text + "x"), std::nullopt) << text;
    EXPECT_EQ(find_exact_text(exact, text.substr(0, text.size() - 1)), std::nullopt) << text;
    std::string changed = text;
    changed[changed.size() / 2] ^= 0x20;
    if (std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == changed; }) ==
        entries.end()) {
      EXPECT_EQ(find_exact_text(exact, changed), std::nullopt) << changed;
    }
  }
  EXPECT_EQ(find_exact_text(exact, "aYb"), std::nullopt);
  EXPECT_EQ(find_exact_text(exact, ""), std::nullopt);
  EXPECT_EQ(find_exact_text(RetypeMatcher::ExactTexts{}, "if"), std::nullopt);
}

// The run's inline keyword retype gives what the retype callback gives: the
// built lexer against the same lexer put together without the run's
// per-terminal tables (which calls every callback), also for an ignored
// name terminal and with the ignored tokens returned; a user callback on
// the name terminal keeps the callback path.
TEST(LexerRun, InlineKeywordRetypeAsTheCallback) {
  const std::vector<std::string> texts = {"if ifx else elsewhere e el els x_if (a==b)!=c if", "else", "i",
                                          "iff if\n# if\nif_ _if if9 9if"};
  for (const std::vector<std::string>& ignore :
       {std::vector<std::string>{"WS", "COMMENT"}, std::vector<std::string>{"WS", "NAME"}}) {
    for (bool user : {false, true}) {
      LexerConf c = conf_of(toy_terminals(), ignore);
      if (user) c.callbacks = {{"NAME", std::make_shared<Recorder>()}};
      auto lexer = build(c);
      ASSERT_TRUE(lexer);
      ASSERT_EQ(lexer->terminal_flags.size(), lexer->names->size());
      EXPECT_EQ((lexer->terminal_flags[0] & kTerminalKeywords) != 0, !user);
      BasicLexer plain;
      copy_base_fields(*lexer, plain);
      plain.first_byte_table = lexer->first_byte_table;
      for (const std::string& text : texts) {
        for (bool dont_ignore : {false, true}) {
          Lexed a = lex_all(*lexer, text, dont_ignore);
          Lexed b = lex_all(plain, text, dont_ignore);
          EXPECT_EQ(summary(*lexer, a), summary(plain, b)) << text;
          ASSERT_EQ(a.tokens.size(), b.tokens.size());
          for (std::size_t i = 0; i < a.tokens.size(); ++i) EXPECT_EQ(a.tokens[i].positions(), b.tokens[i].positions());
        }
      }
    }
  }
}

TEST(LexerRun, Callbacks) {
  auto comments = std::make_shared<Recorder>();
  auto names = std::make_shared<Recorder>();
  auto numbers = std::make_shared<Recorder>();
  numbers->retype_to = 0;  // NUMBER tokens become NAME
  LexerConf c = conf_of(toy_terminals(), {"WS", "COMMENT"});
  c.callbacks = {{"COMMENT", comments}, {"NAME", names}, {"NUMBER", numbers}, {"NOT_A_TERMINAL", names}};
  auto lexer = build(c);
  ASSERT_TRUE(lexer);
  ASSERT_TRUE(lexer->split_callbacks);
  EXPECT_NE(dynamic_cast<ChainedCallback*>((*lexer->callbacks)[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<RetypeCallback*>(lexer->split_callbacks->first[0].get()), nullptr);
  EXPECT_EQ(lexer->split_callbacks->second[0].get(), names.get());

  const std::string text = "if x # note\n42 y";
  Lexed lexed = lex_all(*lexer, text);
  ASSERT_FALSE(lexed.error);
  EXPECT_EQ(summary(*lexer, lexed), (std::vector<std::string>{"IF:if", "NAME:x", "NAME:42", "NAME:y"}));
  // The comment's callback saw a whole token; its result was dropped.
  ASSERT_EQ(comments->seen.size(), 1u);
  EXPECT_EQ(comments->seen[0].positions(), (TokenPositions{5, 11, 1, 1, 6, 12}));
  // The user's NAME callback never saw the keyword.
  ASSERT_EQ(names->seen.size(), 2u);
  EXPECT_EQ(names->seen[0].text.str(), "x");
  EXPECT_EQ(names->seen[0].type_id, 0u);

  // last_match_terminal keeps the matched terminal, not the callback's type.
  LexerRun run = begin_lexer_run(lexer->cache_pool(), "7");
  auto t = next_token(*lexer, "7", run.scratch());
  EXPECT_EQ(t->type_id, 0u);
  EXPECT_EQ(run.scratch().last_match_terminal, 3u);

  // A failing callback ends the run on its token; the earlier ones came through.
  names->fail_on_call = names->seen.size() + 3;
  Lexed failed = lex_all(*lexer, "a b c d");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(std::get<LexError::Message>(failed.error->value).text, "boom");
  EXPECT_EQ(failed.tokens.size(), 2u);
}

TEST(LexerRun, IgnoredCallbackErrorAndZeroLengthMatch) {
  // A failing callback on an ignored terminal still ends the run with its error.
  auto comments = std::make_shared<Recorder>();
  comments->fail_on_call = 2;
  LexerConf c = conf_of(toy_terminals(), {"WS", "COMMENT"});
  c.callbacks = {{"COMMENT", comments}};
  auto lexer = build(c);
  ASSERT_TRUE(lexer);
  Lexed lexed = lex_all(*lexer, "a #1\nb #2\nc");
  ASSERT_TRUE(lexed.error);
  EXPECT_EQ(std::get<LexError::Message>(lexed.error->value).text, "boom");
  EXPECT_EQ(summary(*lexer, lexed), (std::vector<std::string>{"NAME:a", "NAME:b", "!error"}));

  // A prechecked lexer whose terminal matches empty: an internal error, not a
  // loop that never ends.
  LexerConf z = conf_of({re("A", "a*"), re("B", "b")});
  z.prechecked = true;
  auto zl = build(z);
  ASSERT_TRUE(zl);
  LexerRun run = begin_lexer_run(zl->cache_pool(), "ab");
  EXPECT_EQ(next_token(*zl, "ab", run.scratch())->text.str(), "a");
  EXPECT_THROW(next_token(*zl, "ab", run.scratch()), InternalError);
}

// ---- first-byte table ----

std::string cells(const BasicLexer& lexer) {
  const FirstByteTable& t = *lexer.first_byte_table;
  std::string out;
  for (int b = 0; b < 256; ++b) {
    if (t.first[b].hit)
      out += std::string(1, char(b)) + "=" + (*lexer.names)[t.first[b].terminal] + "/" +
             std::to_string(t.first[b].length) + " ";
  }
  for (int b = 0; b < 256; ++b) {
    if (!t.second[b]) continue;
    int n = 0;
    for (int c = 0; c < 256; ++c) n += (*t.second[b])[c].hit ? 1 : 0;
    out += std::string(1, char(b)) + "[" + std::to_string(n) + "] ";
  }
  return out;
}

TEST(FirstByteTable, Cells) {
  if (!fast_lexing_enabled()) GTEST_SKIP() << "QV_FASTLEX=0";
  struct Row {
    std::vector<TerminalDef> terminals;
    std::string cells;
  };
  const std::vector<Row> rows = {
      {{lit("LP", "("), lit("RP", ")")}, "(=LP/1 )=RP/1 "},
      // "=" alone is undecided: its second-byte table holds every ASCII byte.
      {{lit("EQ", "="), lit("EQEQ", "==")}, "=[128] "},
      {{lit("NE", "!=")}, ""},
      // Letters: only second-byte cells where the name cannot go on.
      {{re("NAME", "[a-z]+"), lit("SEMI", ";")}, ";=SEMI/1 a[102] "},
      // A backtracking terminal that can begin with x takes x away.
      {{lit("X", "x"), lit("Y", "y"), re("LB", "x(?=y)")}, "y=Y/1 "},
      // Without a prefilter (nullable backtracking pattern): no cells at all.
      {{lit("X", "x"), re("LB", ".(?=y)")}, ""},
  };
  for (const Row& r : rows) {
    auto lexer = build(conf_of(r.terminals));
    ASSERT_TRUE(lexer);
    std::string got = cells(*lexer);
    if (r.cells.find("a[") != std::string::npos) {
      // Every letter gets a second-byte table; check one of them.
      EXPECT_EQ(got.substr(0, 9), ";=SEMI/1 ");
      EXPECT_NE(got.find("a[102] "), std::string::npos) << got;
      EXPECT_EQ(got.find("a=NAME"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, r.cells);
    }
  }
  auto eq = build(conf_of({lit("EQ", "="), lit("EQEQ", "==")}));
  const auto& second = *eq->first_byte_table->second['='];
  EXPECT_EQ(second['='], (ByteCell{1, 1, 2}));
  EXPECT_EQ(second['x'], (ByteCell{1, 0, 1}));
  EXPECT_EQ(second[0xC3], ByteCell{});
}

// The same tokens with the table, without it, and under every engine.
TEST(FirstByteTable, SameTokensWithoutTableAndUnderEveryEngine) {
  struct Row {
    std::vector<TerminalDef> terminals;
    std::string text;
  };
  const std::vector<Row> rows = {
      {toy_terminals(), "if (x==1) { y = 2 } != else # c\nz=3 ifx\xc3\xa9"},
      {{re("W", "\\w+"), re("B", "\\b!"), lit("BANG", "!"), re("SP", " ")}, "ab! !cd! x!"},
      {{re("L", "^#[a-z]+"), lit("H", "#"), re("N", "[a-z]+"), re("NL", "\\n")}, "#ab\n#cd#ef\nx#y"},
      {{re("NUM", "[0-9]+"), re("STR", "\"[^\"]*\""), lit("Q", "\""), lit("COLON", ":"), re("SP", "[ ,]+")},
       "12, \"a b\": \"c\" 3:\"\""},
  };
  for (const Row& r : rows) {
    std::vector<std::string> expected;
    bool first = true;
    for (FastEngine e : {FastEngine::Lazy, FastEngine::Meta, FastEngine::Dense}) {
      auto lexer = build(conf_of(r.terminals, {}, e));
      ASSERT_TRUE(lexer);
      std::vector<std::string> with = summary(*lexer, lex_all(*lexer, r.text));
      // The same lexer with an empty table.
      BasicLexer plain;
      copy_base_fields(*lexer, plain);
      plain.first_byte_table = std::make_shared<FirstByteTable>();
      EXPECT_EQ(summary(plain, lex_all(plain, r.text)), with) << r.text;
      if (first) expected = with;
      first = false;
      EXPECT_EQ(with, expected) << r.text;
    }
  }
}

// ---- through qv-dev, with the environment switches ----

TEST(LexerQvDev, SameTokensUnderEverySwitch) {
  if (qv_dev_child::tool() == nullptr) GTEST_SKIP() << "qv-dev not available";
  nlohmann::json terms = nlohmann::json::array();
  for (const TerminalDef& t : toy_terminals())
    terms.push_back({{"name", t.name},
                     {"kind", t.pattern.kind == PatternKind::PatternRE ? "re" : "str"},
                     {"value", t.pattern.value}});
  const nlohmann::json req = {{"op", "lex"},
                              {"terminals", terms},
                              {"ignore", {"WS", "COMMENT"}},
                              {"text", "if (x==1)\n  l = y != else # c\nz=3 ifx ?"}};
  auto base = qv_dev_child::run({}, {req});
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(base[0]["tokens"].size(), 15u) << base[0];
  EXPECT_EQ(base[0]["tokens"][0], nlohmann::json({"IF", "if", 0, 2, 1, 1, 1, 3}));
  EXPECT_EQ(base[0]["error"]["kind"], "unexpected_characters");
  EXPECT_EQ(base[0]["error"]["char"], 63);
  const std::vector<std::vector<std::string>> switches = {
      {"QV_FASTLEX=0"}, {"QV_ENGINE=meta"}, {"QV_ENGINE=dense"}, {"QV_FASTLEX=0", "QV_ENGINE=meta"}};
  for (const auto& env : switches) {
    auto out = qv_dev_child::run(env, {req});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], base[0]) << nlohmann::json(env);
  }
  auto refused = qv_dev_child::run(
      {}, {{{"op", "lex"}, {"terminals", {{{"name", "A"}, {"kind", "re"}, {"value", "a*"}}}}, {"text", "a"}}});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], nlohmann::json({{"error", "terminal `A` can match the empty string"}}));
}

}  // namespace
