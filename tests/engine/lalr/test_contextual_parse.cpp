// Whole-text LALR runs over the real lexers: the contextual lexer beside the
// basic one (a token that only the contextual lexer reads right, a wrongly
// placed token, bad characters), and the Indenter as the run's post-lexer
// (nested blocks, brackets, blank lines, tabs, dedents at the end of the
// input, an inconsistent dedent), and parses on several threads at once
// sharing one contextual lexer.
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "engine/lalr/run.h"
#include "engine/lex/contextual.h"
#include "engine/lex/lexer_run_step.h"
#include "tests/engine/fixtures/lalr_test_grammar.h"
#include "tests/engine/fixtures/terminal_defs.h"
#include "tests/engine/support/lalr_driver_fakes.h"
#include "tests/engine/support/parse_error_text.h"

namespace {

using namespace quenvik;

using terminal_test::lit;
using terminal_test::re;

// A grammar with its lexers: the pattern terminals come first in the table's
// terminal order, then the declared ones, then $END.
struct Lang {
  LexerConf conf;
  std::shared_ptr<const ParseTable> table;
  std::shared_ptr<const BasicLexer> basic;
  std::shared_ptr<const ContextualLexer> contextual;
  std::shared_ptr<const IndentConfig> indenter;

  Lang(std::vector<TerminalDef> terminals, std::vector<std::string> ignore, std::vector<std::string> declared,
       const std::vector<std::string>& rules, std::shared_ptr<const IndentConfig> indent = nullptr)
      : indenter(std::move(indent)) {
    conf.terminals = std::move(terminals);
    conf.ignore = std::move(ignore);
    std::vector<std::string> names;
    for (const TerminalDef& t : conf.terminals) names.push_back(t.name);
    names.insert(names.end(), declared.begin(), declared.end());
    names.push_back("$END");
    const lalr_test::Grammar g = lalr_test::grammar(rules, names);
    auto t = lalr_test::build(g, {g.nonterms.front()});
    if (!t) throw std::runtime_error(t.error());
    table = std::make_shared<const ParseTable>(std::move(*t));
    auto b = build_basic_lexer(conf, LexerBuildOptions{LexerBuildOptions::Full{false}});
    if (!b) throw std::runtime_error(b.error().message());
    basic = *b;
    std::vector<std::string> always;
    if (indenter) always = indenter->always_accept();
    auto c = build_contextual_lexer(*table, conf, always, cover_enabled_from_env());
    if (!c) throw std::runtime_error(c.error().message());
    contextual = *c;
  }

  std::expected<TreeArena, ParseError> parse(std::string_view text, bool use_contextual) const {
    LalrRunConfig config;
    if (use_contextual) {
      config.source.value = TokenSource::Contextual{contextual};
    } else {
      config.source.value = TokenSource::Basic{basic};
    }
    config.tables = table;
    config.text = text;
    config.start = table->nonterm_names.front();
    config.postlex = indenter;
    return run_lalr_parse(config, nullptr);
  }

  // The parse tree, or with `stream` the tokens the parser shifted (the text
  // of names and brackets, the type of the others).
  std::string outcome(std::string_view text, bool use_contextual, bool stream = false) const {
    auto r = parse(text, use_contextual);
    if (r && !stream) return driver_test::show(*r, table->display_names);
    if (r) {
      std::string s;
      for (const LexedToken& t : r->tokens) {
        const std::string& type = table->id_to_token.at(t.type_id);
        s += (s.empty() ? "" : " ") + (type == "NAME" || type == "LPAR" || type == "RPAR" ? t.text.str() : type);
      }
      return s;
    }
    const ParseError& e = r.error();
    if (auto* t = e.get_if<ParseError::UnexpectedToken>()) {
      std::string s = "unexpected " + t->token_type + " '" + t->token_value + "' expecting";
      for (const auto& x : t->expected) s += " " + x;
      return s;
    }
    if (auto* u = e.get_if<ParseError::UnexpectedCharacters>()) {
      std::string s = "unexpected characters at " + std::to_string(u->char_pos) + ", allowed";
      for (const auto& x : u->allowed) s += " " + x;
      return s;
    }
    if (auto text = test_support::kind_and_message(e)) return *text;
    return "other error";
  }
};

std::shared_ptr<const IndentConfig> indent_config(std::uint64_t tab_len = 8) {
  auto c = std::make_shared<IndentConfig>();
  c->nl_type = "NL";
  c->open_paren_types = {"LPAR"};
  c->close_paren_types = {"RPAR"};
  c->indent_type = "INDENT";
  c->dedent_type = "DEDENT";
  c->tab_len = tab_len;
  return c;
}

// A Python-like block language: a statement is a name or a call, ended by a
// line feed, and may open an indented block.
Lang block_language() {
  return Lang(
      {re("NAME", "[a-z]+"), lit("LPAR", "("), lit("RPAR", ")"), re("NL", "(\\r?\\n[\\t ]*)+"), re("WS", "[\\t ]+")},
      {"WS"}, {"DEDENT", "INDENT"},
      {"file: stmts", "stmts: stmts stmt", "stmts: stmt", "stmt: simple NL", "stmt: simple NL INDENT stmts DEDENT",
       "simple: NAME", "simple: NAME LPAR args RPAR", "args: args NAME", "args: NAME"},
      indent_config());
}

}  // namespace

TEST(ContextualParse, OnlyTheContextualLexerReadsIt) {
  // WORD comes first in terminal order (longer pattern), so the basic lexer
  // reads "12" as a WORD; in the first state only INT is acceptable.
  Lang s({re("INT", "[0-9]+"), re("WORD", "[0-9a-z]+"), lit("PLUS", "+"), re("WS", " +")}, {"WS"}, {},
         {"start: INT WORD"});
  EXPECT_EQ(s.outcome("12 ab", true), "start(12 ab)");
  EXPECT_EQ(s.outcome("12 ab", false), "unexpected WORD '12' expecting INT");
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"a wrongly placed token", "12 +", "unexpected PLUS '+' expecting WORD"},
      {"bad characters list the state's terminals", "12 ?", "unexpected characters at 3, allowed WORD"},
      {"premature end", "12", "unexpected $END '' expecting WORD"},
      {"empty text", "", "unexpected $END '' expecting INT"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.outcome(c.text, true), c.want) << c.what;
}

TEST(ContextualParse, IndenterThroughARealParse) {
  const Lang s = block_language();
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"flat", "a\nb\n", "a NL b NL"},
      {"nested blocks", "a\n  b\n    c\n  d\ne\n", "a NL INDENT b NL INDENT c NL DEDENT d NL DEDENT e NL"},
      {"dedents at the end of the input", "a\n  b\n    c\n    ", "a NL INDENT b NL INDENT c NL DEDENT DEDENT"},
      {"two levels closed by one line", "a\n  b\n    c\nd\n", "a NL INDENT b NL INDENT c NL DEDENT DEDENT d NL"},
      {"blank lines count only after the last line feed", "a\n\n  \n  b\n", "a NL INDENT b NL DEDENT"},
      {"a tab is tab_len columns", "a\n\tb\n        c\n \t d\n", "a NL INDENT b NL c NL INDENT d NL DEDENT DEDENT"},
      {"line feeds inside brackets vanish", "f(x\n      y\n)\n", "f ( x y ) NL"},
      {"and count again after them", "f(x\n y)\n  z\n", "f ( x y ) NL INDENT z NL DEDENT"},
  };
  for (const Case& c : cases) {
    for (bool contextual : {true, false}) {
      EXPECT_EQ(s.outcome(c.text, contextual, true), c.want) << c.what << (contextual ? " (contextual)" : " (basic)");
    }
  }
}

TEST(ContextualParse, IndenterTokenPositions) {
  const Lang s = block_language();
  auto r = s.parse("a\n  b\n  ", true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tokens.size(), 6u);
  const LexedToken& nl = r->tokens[1];
  const LexedToken& indent = r->tokens[2];
  EXPECT_EQ(indent.text.str(), "  ");
  EXPECT_EQ(indent.positions(), nl.positions()) << "an indent is placed at its line feed";
  EXPECT_EQ(nl.positions(), (TokenPositions{1, 4, 1, 2, 2, 3}));
  const LexedToken& last_nl = r->tokens[4];
  const LexedToken& dedent = r->tokens[5];
  EXPECT_EQ(dedent.text.str(), "");
  EXPECT_EQ(dedent.positions(), last_nl.positions()) << "an end-of-input dedent is placed at the last token";
}

// A block that must be followed by something ("@" opens one that "!" has to
// close) ends the text too early; the closing dedents are empty, and the end
// of input is placed at the last token with text, the line feed that the
// dedents are placed at.
TEST(ContextualParse, AnEndAfterClosingDedentsIsAtTheLastLineFeed) {
  const Lang s({re("NAME", "[a-z]+"), lit("TRY", "@"), lit("EXCEPT", "!"), lit("LPAR", "("), lit("RPAR", ")"),
                re("NL", "(\\r?\\n[\\t ]*)+"), re("WS", "[\\t ]+")},
               {"WS"}, {"DEDENT", "INDENT"},
               {"file: stmts", "stmts: stmts stmt", "stmts: stmt", "stmt: NAME NL", "stmt: NAME NL INDENT stmts DEDENT",
                "stmt: TRY NL INDENT stmts DEDENT EXCEPT NL"},
               indent_config());
  struct Case {
    const char* what;
    std::string text;
    TokenPositions at;  // start_pos, end_pos, line, end_line, column, end_column
  } cases[] = {
      {"one block", "a\n@\n  b\n", {7, 8, 3, 4, 4, 1}},
      {"blanks after the last line feed", "a\n@\n  b\n  ", {7, 10, 3, 4, 4, 3}},
      {"two blocks closed at once", "@\n  a\n    b\n", {11, 12, 3, 4, 6, 1}},
  };
  for (const Case& c : cases) {
    for (bool contextual : {true, false}) {
      const std::string what = std::string(c.what) + (contextual ? " (contextual)" : " (basic)");
      auto r = s.parse(c.text, contextual);
      ASSERT_FALSE(r) << what;
      const auto* e = r.error().get_if<ParseError::UnexpectedToken>();
      ASSERT_NE(e, nullptr) << what;
      EXPECT_EQ(e->token_type, "$END") << what;
      EXPECT_EQ(e->expected, std::vector<std::string>{"EXCEPT"}) << what;
      EXPECT_EQ((TokenPositions{*e->pos_in_stream, *e->end_pos, *e->line, *e->end_line, *e->column, *e->end_column}),
                c.at)
          << what;
    }
  }
}

TEST(ContextualParse, IndenterErrors) {
  const Lang s = block_language();
  EXPECT_EQ(s.outcome("a\n    b\n  c\n", true), "postlex: Unexpected dedent to column 2. Expected dedent to 0");
  EXPECT_EQ(s.outcome("a\n  b\n", true).substr(0, 4), "file");

  auto bad = std::make_shared<IndentConfig>(*indent_config());
  bad->indent_type = "NOPE";
  Lang t({re("NAME", "[a-z]+"), re("NL", "\\n[ ]*")}, {}, {"DEDENT", "INDENT"}, {"file: NAME NL"}, bad);
  EXPECT_EQ(t.outcome("a\n", true), "postlex: Indenter: terminal NOPE is not in the grammar");
}

TEST(ContextualParse, ThreadsShareOneContextualLexer) {
  const Lang s = block_language();
  const std::string text = "a\n  b\n    f(x\n y)\n  d\ne\n";
  const std::string want = s.outcome(text, false);
  ASSERT_EQ(want.substr(0, 4), "file");
  for (int round = 0; round < 3; ++round) {
    const Lang fresh = block_language();
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        for (int k = 0; k < 20; ++k) got[i] = fresh.outcome(text, true);
      });
    }
    for (auto& th : threads) th.join();
    for (const std::string& g : got) EXPECT_EQ(g, want);
    // Each slot that lexing reached was built once, however many threads met it.
    std::uint64_t built = 0;
    for (const LexerSlot& slot : fresh.contextual->slots) built += slot.state_lexer->built() != nullptr;
    EXPECT_EQ(fresh.contextual->state_lexer_builds(), built);
  }
}

TEST(ContextualParse, IndenterOverABasicLexerRun) {
  const Lang s = block_language();
  auto stream = [&](std::string_view text, bool dont_ignore) {
    auto bound = s.indenter->bind_postlex(s.table->id_to_token);
    EXPECT_TRUE(bound);
    LexerRun run = begin_lexer_run(s.basic->cache_pool(), text);
    LexerRunStep step(*s.basic, text, run.scratch());
    PostLexUpstream up{PostLexUpstream::BasicRun{&step, false, dont_ignore}};
    std::deque<LexedToken> queue;
    std::string out;
    for (int guard = 0; guard < 100; ++guard) {
      auto more = (*bound)->postlex_next(up, queue);
      for (; !queue.empty(); queue.pop_front()) out += s.table->id_to_token.at(queue.front().type_id) + " ";
      if (!more) {
        const auto* c = more.error().get_if<ParseError::UnexpectedCharacters>();
        out += c != nullptr && !c->state ? "bad characters, no state" : "other error";
        // The run stays exhausted: the stream now ends.
        EXPECT_TRUE(*(*bound)->postlex_next(up, queue) == false);
        return out;
      }
      if (!*more) return out + "end";
    }
    return out + "no end";
  };
  EXPECT_EQ(stream("a\n  b(c)\n", false), "NAME NL INDENT NAME LPAR NAME RPAR NL DEDENT end");
  EXPECT_EQ(stream("a \n  b\n", true), "NAME WS NL INDENT NAME NL DEDENT end");
  EXPECT_EQ(stream("a\n  ?", false), "NAME NL INDENT bad characters, no state");
}
