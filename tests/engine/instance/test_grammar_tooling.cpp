// Whole-text lexing of an instance, the syntax errors of grammar texts found
// with line-break recovery, and the listing of a grammar's imports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/compiler/file_loaders.h"
#include "engine/compiler/import_listing.h"
#include "engine/instance/grammar_errors.h"
#include "engine/instance/lex_text.h"
#include "tests/engine/fixtures/instance_fixtures.h"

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

TEST(GrammarErrors, FailuresEndTheSearch) {
  auto unknown = find_grammar_errors("a: b\n", "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(describe(unknown.error()), "callback: unknown start symbol `nope`");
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
