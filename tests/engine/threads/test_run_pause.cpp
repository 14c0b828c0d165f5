// Pause points: the long loops of every run come to the thread's installed
// pause about every kPauseBytes of text (or the step counts of the Earley
// recognizer and the table build), saves, loads and the reductions after a
// long list's last token come to it too, nothing comes without one, and a pause that
// throws ends the run with its exception and leaves the instance as usable
// as before.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/instance/host_hooks.h"
#include "engine/instance/lex_text.h"
#include "engine/instance/tolm.h"
#include "tests/engine/support/pauses.h"

namespace quenvik {
namespace {

using quenvik::testing::CountingPause;
using quenvik::testing::Stop;
using quenvik::testing::StoppingPause;

const char* const kWords = R"(
start: item*
item: WORD | NUMBER
WORD: /[a-z]+/
NUMBER: /[0-9]+/
%ignore " "
)";

// Words and numbers, about `bytes` long.
std::string words(std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += (i % 2 == 0 ? "word " : "12345 ");
  return text;
}

// Made where the build takes them: the sanitizer build's optimiser takes an
// inlined move of the options for a read of their unset source path.
InstanceOptions options_for(ParserKind parser, RequestedLexer lexer) {
  InstanceOptions options;
  options.parser = parser;
  options.lexer = lexer;
  return options;
}

TolmInstance instance(ParserKind parser, RequestedLexer lexer) {
  auto built = TolmInstance::from_grammar(kWords, options_for(parser, lexer));
  if (!built) throw std::runtime_error("build failed");
  return std::move(*built);
}

struct Road {
  const char* name;
  ParserKind parser;
  RequestedLexer lexer;
};

const Road kRoads[] = {
    {"lalr basic", ParserKind::Lalr, RequestedLexer::Basic},
    {"lalr contextual", ParserKind::Lalr, RequestedLexer::Contextual},
    {"earley basic", ParserKind::Earley, RequestedLexer::Basic},
    {"earley dynamic", ParserKind::Earley, RequestedLexer::Dynamic},
};

TEST(RunPause, EveryRoadPausesAboutEveryStretchOfText) {
  const std::pair<const char*, std::string> texts[] = {
      {"words", words(200'000)},
      // Nothing but ignored spaces before the one token: no step ends
      // meanwhile.
      {"ignored text", std::string(200'000, ' ') + "word"},
  };
  for (const auto& [kind, text] : texts) {
    for (const Road& road : kRoads) {
      SCOPED_TRACE(std::string(road.name) + ", " + kind);
      const TolmInstance built = instance(road.parser, road.lexer);
      CountingPause pause;
      {
        RunPauseScope scope(&pause);
        ASSERT_TRUE(built.parse(text, std::nullopt, nullptr));
      }
      // At least one pause per kPauseBytes lexed; the Earley roads count
      // items instead (several per token).
      EXPECT_GE(pause.count, static_cast<int>(text.size() / kPauseBytes) / 2);
      const int counted = pause.count;
      ASSERT_TRUE(built.parse(text, std::nullopt, nullptr));  // no pause installed
      EXPECT_EQ(pause.count, counted);
    }
  }
}

TEST(RunPause, LexingAloneAndTheTableBuildPause) {
  const TolmInstance built = instance(ParserKind::Lalr, RequestedLexer::Basic);
  CountingPause pause;
  RunPauseScope scope(&pause);
  std::vector<LexedToken> tokens;
  ASSERT_TRUE(lex_text(built, words(100'000), false, tokens));
  EXPECT_GE(pause.count, 100'000 / static_cast<int>(kPauseBytes));
  pause.count = 0;
  std::string many_rules = "start: r0\n";
  for (int i = 0; i < 300; ++i)
    many_rules += "r" + std::to_string(i) + ": \"x\" r" + std::to_string(i + 1) + " | \"y\"\n";
  many_rules += "r300: \"z\"\n";
  ASSERT_TRUE(TolmInstance::from_grammar(many_rules, {}));
  EXPECT_GT(pause.count, 0);
}

TEST(RunPause, APauseThatThrowsEndsTheRunAndTheInstanceParsesAgain) {
  const std::string text = words(100'000);
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    const TolmInstance built = instance(road.parser, road.lexer);
    auto expected = built.parse(text, std::nullopt, nullptr);
    ASSERT_TRUE(expected);
    {
      StoppingPause pause(3);
      RunPauseScope scope(&pause);
      EXPECT_THROW(built.parse(text, std::nullopt, nullptr), Stop);
    }
    auto again = built.parse(text, std::nullopt, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result->nodes.size(), expected->result->nodes.size());
  }
}

TEST(RunPause, SavesLoadsAndTheWorkAfterALongListsLastTokenPause) {
  std::string many_rules = "start: r0\n";
  for (int i = 0; i < 300; ++i)
    many_rules += "r" + std::to_string(i) + ": \"x\" r" + std::to_string(i + 1) + " | \"y\"\n";
  many_rules += "r300: \"z\"\n";
  auto built = TolmInstance::from_grammar(many_rules, {});
  ASSERT_TRUE(built);
  auto saved = built->to_canonical_json();
  ASSERT_TRUE(saved);
  for (const bool save : {true, false}) {
    SCOPED_TRACE(save ? "save" : "load");
    CountingPause counted;
    {
      RunPauseScope scope(&counted);
      if (save)
        ASSERT_EQ(built->to_canonical_json(), saved);
      else
        ASSERT_TRUE(TolmInstance::from_json(*saved, {}));
    }
    EXPECT_GT(counted.count, 2);
    StoppingPause stopping(counted.count / 2);
    RunPauseScope scope(&stopping);
    if (save)
      EXPECT_THROW((void)built->to_canonical_json(), Stop);
    else
      EXPECT_THROW((void)TolmInstance::from_json(*saved, {}), Stop);
  }

  // A right-recursive inlined list moves the whole list at each level, all
  // after its last token: one pause a level once it is long.
  auto right = TolmInstance::from_grammar("start: _l\n_l: WORD _l | WORD\nWORD: /[a-z]+/\n%ignore \" \"\n",
                                          options_for(ParserKind::Lalr, RequestedLexer::Basic));
  ASSERT_TRUE(right);
  std::string text;
  for (int i = 0; i < 6'000; ++i) text += "word ";
  CountingPause counted;
  {
    RunPauseScope scope(&counted);
    auto parsed = right->parse(text, std::nullopt, nullptr);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->result->root.tree().children_len, 6'000u);
  }
  // The lexer alone comes some 15 times.
  EXPECT_GE(counted.count, 1'000);

  // A right-recursive list reduces every item after its last token: a
  // pause every 4,096 of those reductions, beyond the lexer's.
  const auto pauses_of = [](const char* grammar) {
    auto list = TolmInstance::from_grammar(grammar, options_for(ParserKind::Lalr, RequestedLexer::Basic));
    if (!list) throw std::runtime_error("build failed");
    CountingPause pause;
    RunPauseScope scope(&pause);
    if (!list->parse(std::string(200'000, 'a'), std::nullopt, nullptr)) throw std::runtime_error("parse failed");
    return pause.count;
  };
  EXPECT_GE(pauses_of("start: l\nl: A l | A\nA: \"a\"\n"), pauses_of("start: l\nl: l A | A\nA: \"a\"\n") + 40);
}

TEST(RunPause, ScopesNest) {
  CountingPause outer;
  CountingPause inner;
  RunPauseScope outer_scope(&outer);
  {
    RunPauseScope inner_scope(&inner);
    EXPECT_EQ(thread_run_pause(), &inner);
    run_pause_point();
  }
  EXPECT_EQ(thread_run_pause(), &outer);
  run_pause_point();
  EXPECT_EQ(outer.count, 1);
  EXPECT_EQ(inner.count, 1);
}

}  // namespace
}  // namespace quenvik
