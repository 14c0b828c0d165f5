// Whole-text lexing of an instance, the syntax errors of grammar texts found
// with line-break recovery, and the listing of a grammar's imports; both of
// the latter on small stacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "engine/compiler/file_loaders.h"
#include "engine/compiler/import_listing.h"
#include "engine/compiler/meta_grammar.h"
#include "engine/instance/grammar_errors.h"
#include "engine/instance/lex_text.h"
#include "engine/instance/owned_interactive.h"
#include "tests/engine/fixtures/instance_fixtures.h"
#include "tests/engine/support/small_stack.h"

using namespace instance_test;

namespace {

std::vector<std::string> texts(const std::vector<LexedToken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.text.str());
  return out;
}

// "line: message" for every error found.
std::vector<std::string> found(std::string_view text, std::string_view start = "start") {
  auto errors = find_grammar_errors(text, start);
  if (!errors) throw std::runtime_error(describe(errors.error()));
  std::vector<std::string> out;
  for (const auto& record : *errors) {
    std::string line = "-";
    if (!record.error) {
      line = "read";
    } else if (const auto* u = record.error->get_if<ParseError::UnexpectedToken>()) {
      if (u->line) line = std::to_string(*u->line);
    } else if (const auto* c = record.error->get_if<ParseError::UnexpectedCharacters>()) {
      line = std::to_string(c->line);
    }
    out.push_back(line + ": " + record.message);
  }
  return out;
}

// The plain breadth-first search that recovery stands for: the stacks one
// symbol further, level by level (terminals with an action in the top state
// in id order, run through their reductions and shifted, then non-terminals
// with a goto in id order), each stack queued once, up to the first stack that
// shifts the line break. Gives up (nothing in `path`, `finished` false) after
// looking at `budget` stacks.
struct PlainSearch {
  std::optional<std::vector<std::string>> path;
  bool finished = true;
};

PlainSearch plain_search(const ParserState& state, std::size_t budget) {
  const ParseTable& table = *state.table;
  struct Entry {
    std::vector<std::string> path;
    std::vector<std::uint32_t> stack;
  };
  std::deque<Entry> queue{{{}, state.state_stack}};
  std::set<std::vector<std::uint32_t>> seen{state.state_stack};
  auto accepts = [&](std::vector<std::uint32_t>& stack, std::uint32_t t) {
    return simulate_accepts(table, state.accepting_state, stack, t, t == state.end_terminal);
  };
  for (std::size_t looked_at = 0; !queue.empty(); ++looked_at) {
    if (looked_at == budget) return {std::nullopt, false};
    Entry entry = std::move(queue.front());
    queue.pop_front();
    const auto actions = table.action_row(entry.stack.back());
    for (std::uint32_t t = 0; t < actions.size(); ++t) {
      std::vector<std::uint32_t> probe = entry.stack;
      if (actions[t] != kNoAction && table.id_to_token[t] == "_NL" && accepts(probe, t)) return {entry.path, true};
    }
    auto enqueue = [&](const std::string& name, std::vector<std::uint32_t> stack) {
      if (!seen.insert(stack).second) return;
      std::vector<std::string> path = entry.path;
      path.push_back(name);
      queue.push_back({std::move(path), std::move(stack)});
    };
    for (std::uint32_t t = 0; t < actions.size(); ++t) {
      std::vector<std::uint32_t> stack = entry.stack;
      if (actions[t] != kNoAction && accepts(stack, t)) enqueue(table.id_to_token[t], std::move(stack));
    }
    const auto gotos = table.goto_row(entry.stack.back());
    for (std::uint32_t n = 0; n < gotos.size(); ++n) {
      if (gotos[n] < 0) continue;
      std::vector<std::uint32_t> stack = entry.stack;
      stack.push_back(static_cast<std::uint32_t>(gotos[n]));
      enqueue(table.nonterm_names[n], std::move(stack));
    }
  }
  return {};
}

struct Compared {
  std::size_t same = 0;
  std::size_t longest = 0;
};

// Goes through `text` as find_grammar_errors does and, at every error, checks
// that recovery takes the path the plain search finds, where it finishes.
void compare_recoveries(const std::string& text, Compared& compared) {
  auto opened = open_meta_parse(text, kMetaStart);
  ASSERT_TRUE(opened);
  OwnedInteractiveParser& parser = *opened;
  std::optional<ParseError> last;
  for (auto result = parser.drive_to_end(nullptr); !result; result = parser.drive_to_end(nullptr)) {
    const bool end_again = last && describe(*last).find("$END") != std::string::npos &&
                           describe(result.error()).find("$END") != std::string::npos;
    if (end_again) return;
    last = result.error();
    const std::uint64_t before = parser.char_pos();
    ParserState& state = parser.parser_state();
    const auto path = grammar_recovery_path(state);
    const PlainSearch plain = plain_search(state, 20000);
    if (plain.finished) {
      ASSERT_EQ(path, plain.path) << text;
      ++compared.same;
      if (path) compared.longest = std::max(compared.longest, path->size());
    }
    for (const std::string& symbol : path.value_or(std::vector<std::string>{})) {
      ASSERT_TRUE(feed_symbol_by_name(state, symbol)) << text;
    }
    if (!feed_symbol_by_name(state, "_NL")) return;
    if (last->kind() == ParseErrorKind::UnexpectedCharacters && parser.char_pos() == before) parser.skip_one_char();
  }
}

}  // namespace

TEST(LexText, TokensWithAndWithoutIgnored) {
  auto instance = shared_instance(ResolvedLexer::Contextual);
  std::vector<LexedToken> tokens;
  ASSERT_TRUE(lex_text(*instance, "1 + (2)", false, tokens));
  EXPECT_EQ(texts(tokens), (std::vector<std::string>{"1", "+", "(", "2", ")"}));
  tokens.clear();
  ASSERT_TRUE(lex_text(*instance, "1 +", true, tokens));
  EXPECT_EQ(texts(tokens), (std::vector<std::string>{"1", " ", "+"}));
  tokens.clear();
  ASSERT_TRUE(lex_text(*instance, "", false, tokens));
  EXPECT_TRUE(tokens.empty());
}

TEST(LexText, ErrorsHaveNoParserState) {
  auto instance = shared_instance(ResolvedLexer::Basic);
  std::vector<LexedToken> tokens;
  auto lexed = lex_text(*instance, "1 ?", false, tokens);
  ASSERT_FALSE(lexed);
  const auto* error = lexed.error().get_if<ParseError::UnexpectedCharacters>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->char_, U'?');
  EXPECT_FALSE(error->state.has_value());
  EXPECT_EQ(texts(tokens), (std::vector<std::string>{"1"}));
}

TEST(GrammarErrors, OnePerLineInOrder) {
  EXPECT_TRUE(found("start: \"a\"\n").empty());
  const std::string after_colon = "{REGEXP, RULE, STRING, TERMINAL, _LBRA, _LPAR, _NL, _NL_OR, _OR, _TO}";
  EXPECT_EQ(found("a: : ) b\nb: \"x\"\nc: ) (\n"),
            (std::vector<std::string>{"1: Unexpected token \":\". Expected one of: " + after_colon,
                                      "3: Unexpected token \")\". Expected one of: " + after_colon}));
  EXPECT_EQ(found("a: $ $ $\nb: \"x\" $\n"),
            (std::vector<std::string>{"1: No terminal matches '$' in the current parser context, at line 1 col 4",
                                      "2: No terminal matches '$' in the current parser context, at line 2 col 8"}));
}

// A text without syntax errors can still stop a build's reading of it; that
// is its one error, in the words the build stops with.
TEST(GrammarErrors, WhatStopsTheReadingOfATextThatParses) {
  const std::string deep = "start: " + std::string(100000, '(') + "\"a\"" + std::string(100000, ')') + "\n";
  std::string uses = "start: ";
  for (int i = 0; i < 41; ++i) uses += "t{";
  uses += "\"a\"" + std::string(41, '}') + "\n_t{x}: x\n";
  const std::string texts[] = {
      deep,
      "start: x\nx: " + std::string(41, '[') + "\"a\"" + std::string(41, ']') + "\n",
      uses,
      "start: \"a\"~99999999999999999999\n",
      "start.99999999999: \"a\"\n",
      "A.-99999999999: \"a\"\nstart: A\n",
  };
  for (const std::string& text : texts) {
    auto listed = list_grammar_imports(text, {});
    ASSERT_FALSE(listed) << text.substr(0, 60);
    EXPECT_EQ(found(text), (std::vector<std::string>{"read: " + listed.error()})) << text.substr(0, 60);
  }
}

// Both read the statements, whose walk checks the stack's room at each level
// of nesting; its refusal passes through them unchanged.
TEST(GrammarErrors, NestingAtTheLimitEndsInAResultOrStackExhaustedOnAnyStack) {
  const std::string text =
      "start: " + std::string(39, '(') + "\"a\" WS" + std::string(39, ')') + "\n%import common.WS\n";
  struct Row {
    const char* what;
    std::function<std::string()> run;
    std::string result;  // on the default stack
  };
  const Row rows[] = {
      {"find_grammar_errors",
       [&] {
         auto errors = find_grammar_errors(text, "start");
         return errors ? std::to_string(errors->size()) + " errors" : describe(errors.error());
       },
       "0 errors"},
      {"list_grammar_imports",
       [&] {
         auto listed = list_grammar_imports(text, {});
         return listed ? std::to_string(listed->size()) + " files" : listed.error();
       },
       "1 files"},
  };
  for (const Row& row : rows) quenvik::testing::expect_result_or_no_room(row.run, row.result, "", row.what);
}

TEST(GrammarErrors, FailuresEndTheSearch) {
  auto unknown = find_grammar_errors("a: b\n", "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(describe(unknown.error()), "configuration: unknown start symbol \"nope\": grammar declares [\"start\"]");
}

// In these texts the search meets states where the line break has an action
// that the stack below does not take through to a shift; it goes on to a
// stack that does take it, so each error is a result and the parse carries on
// with the next line.
TEST(GrammarErrors, RecoveryGoesOnToAStackThatTakesTheLineBreak) {
  const std::string in_group = "{REGEXP, RULE, STRING, TERMINAL, _LBRA, _LPAR, _NL_OR, _OR, _RPAR, _TO}";
  const struct {
    std::string text;
    std::vector<std::string> errors;
  } cases[] = {
      {"%import a (\n", {"1: Unexpected token \"\\n\". Expected one of: {RULE, TERMINAL}"}},
      {"%import a (\nb: \"x\" )\n",
       {"1: Unexpected token \"\\n\". Expected one of: {RULE, TERMINAL}",
        "2: Unexpected token \")\". Expected one of: {_NL}"}},
      {"a: ( (\nb: [ ->\nc: \"x\"\n",
       {"1: Unexpected token \"\\n\". Expected one of: " + in_group,
        "2: Unexpected token \"\\n\". Expected one of: {RULE}"}},
      {"a: b {\nc: \"x\"\n", {"1: Unexpected token \"\\n\". Expected one of: {REGEXP, RULE, STRING, TERMINAL}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.text), c.errors) << c.text;
}

// The recovery path is the one the plain breadth-first search finds,
// wherever that search finishes: at the errors of every line of a few
// grammar texts cut short at each character, or with a stray token put there.
TEST(GrammarErrors, RecoveryTakesThePathOfThePlainSearch) {
  const std::string lines[] = {
      "start: a b? (c | d)* -> alias",
      "?expr.2: atom OP | atom ~ 3 | atom ~ 2..5 | \"x\"..\"z\"",
      "!rule{p, q}: p [q] tmpl{a, \"b\", /re/i} \"s\"i",
      "TERM.3: \"abc\"i | /[a-z]+/ SOME _X",
      "%import common.NUMBER",
      "%import .local (a, B)",
      "%import lib.x -> y",
      "%ignore WS",
      "%declare A b",
      "%override r: \"x\"",
      "%extend T: \"y\"",
      "deep: ( [ ( [ a{b{c, d}} ] ) ] )",
  };
  const std::string strays[] = {"", " )", " ]", " }", " :", " |", " ->", " %ignore", " $"};
  Compared compared;
  for (const std::string& line : lines) {
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
      for (const std::string& stray : strays) {
        const std::string rest = stray.empty() ? "" : " " + line.substr(cut);
        compare_recoveries(line.substr(0, cut) + stray + rest + "\nnext: a\n", compared);
        if (HasFatalFailure()) return;
      }
    }
  }
  // Most searches finish, some of them along paths past several groups.
  EXPECT_GT(compared.same, 2000u);
  EXPECT_GE(compared.longest, 5u);
}

TEST(GrammarErrors, MessagesOfOtherKinds) {
  EXPECT_EQ(grammar_error_message(ParseError{ParseError::UnexpectedEof{{"A"}}}), "Unexpected end-of-input");
  EXPECT_EQ(grammar_error_message(ParseError::callback("stopped")), "stopped");
}

TEST(ImportListing, ServedFilesInLoadOrder) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv_import_listing_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "mine.tolm") << "%import common.NUMBER\nX: \"x\"\n";
  ImportDirLoader loader(dir.string());
  std::vector<const ImportLoader*> loaders{&loader};

  auto none = list_grammar_imports("start: \"a\"\n", loaders);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto listed = list_grammar_imports("%import mine.X\n%import common.NUMBER\nstart: X NUMBER\n", loaders);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].path, (dir / "mine.tolm").string());
  EXPECT_FALSE((*listed)[0].from_stdlib);
  EXPECT_EQ((*listed)[1].path, "grammars/common.tolm");
  EXPECT_TRUE((*listed)[1].from_stdlib);

  auto missing = list_grammar_imports("%import nothere.X\nstart: X\n", loaders);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot import grammar nothere (nothere.tolm)");
  std::filesystem::remove_all(dir);
}
