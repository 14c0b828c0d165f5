// on_error recovery of whole-text parses: a skipped character, tokens fed
// from the callback, the end of input twice, errors that are not offered to
// the callback, and the transformer hook held through the callback.
#include <gtest/gtest.h>

#include <functional>

#include "tests/engine/fixtures/instance_fixtures.h"

using namespace instance_test;

namespace {

// Records each error it is shown and answers with `answer`.
class ScriptedOnError : public OnErrorHook {
 public:
  std::function<bool(const ParseError&, RecoveryParser&)> answer = [](const ParseError&, RecoveryParser&) {
    return true;
  };
  std::vector<std::string> seen;
  bool call(const ParseError& error, RecoveryParser& parser) override {
    seen.push_back(describe(error));
    return answer(error, parser);
  }
};

}  // namespace

TEST(ParseRecovery, AnUnconsumedBadCharacterIsSkipped) {
  for (ResolvedLexer lexer : {ResolvedLexer::Basic, ResolvedLexer::Contextual}) {
    auto i = shared_instance(lexer);
    ScriptedOnError hook;
    EXPECT_EQ(describe(i->parse("1 + \xc3\xa9 2 + #3", std::nullopt, &hook)), "e(e(e(t(1)) + t(2)) + t(3))");
    EXPECT_EQ(hook.seen, (std::vector<std::string>{"unexpected_characters: char 233 at 4",
                                                   "unexpected_characters: char 35 at 10"}));
  }
}

TEST(ParseRecovery, TokensFedByTheCallbackCarryOver) {
  auto i = shared_instance(ResolvedLexer::Contextual);
  const ParseTable& t = *i->tables;
  ScriptedOnError hook;
  // "1 2": the callback supplies the missing "+" and gives back the rejected token.
  hook.answer = [&](const ParseError& e, RecoveryParser& p) {
    const auto* u = e.get_if<ParseError::UnexpectedToken>();
    if (u == nullptr || u->token_type != "NUM") return false;
    EXPECT_EQ(p.accepts(), (std::vector<std::string>{"$END", "PLUS"}));
    EXPECT_TRUE(p.feed_token(driver_test::tok(driver_test::tid(t, "PLUS"), "+", 1, 1)));
    EXPECT_TRUE(p.feed_token(driver_test::tok(driver_test::tid(t, "NUM"), u->token_value, 2, 3)));
    return true;
  };
  EXPECT_EQ(describe(i->parse("1 2 3", std::nullopt, &hook)), "e(e(e(t(1)) + t(2)) + t(3))");
  EXPECT_EQ(hook.seen, (std::vector<std::string>{"unexpected_token: NUM '2'", "unexpected_token: NUM '3'"}));
}

TEST(ParseRecovery, TheEndOfInputTwiceEndsTheLoop) {
  auto i = shared_instance(ResolvedLexer::Contextual);
  ScriptedOnError hook;
  EXPECT_EQ(describe(i->parse("1 +", std::nullopt, &hook)), "unexpected_token: $END ''");
  EXPECT_EQ(hook.seen, std::vector<std::string>{"unexpected_token: $END ''"});
}

// A token the parser refused is not where the text ends for the end of
// input that comes after it, whichever lexer refused it (the contextual one
// never hands it out as a token).
TEST(ParseRecovery, AnEndAfterARefusedTokenIsAtTheLastTokenShifted) {
  for (ResolvedLexer lexer : {ResolvedLexer::Basic, ResolvedLexer::Contextual}) {
    auto i = shared_instance(lexer);
    ScriptedOnError hook;
    auto r = i->parse("1 + +", std::nullopt, &hook);
    ASSERT_FALSE(r);
    EXPECT_EQ(hook.seen, (std::vector<std::string>{"unexpected_token: PLUS '+'", "unexpected_token: $END ''"}));
    const auto* u = r.error().get_if<ParseError::UnexpectedToken>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->token_type, "$END");
    EXPECT_EQ(u->pos_in_stream, 2u) << resolved_lexer_name(lexer);
    EXPECT_EQ(u->line, 1u);
    EXPECT_EQ(u->column, 3u) << resolved_lexer_name(lexer);
  }
}

TEST(ParseRecovery, ACallbackAnsweringFalseStopsWithItsError) {
  auto i = shared_instance(ResolvedLexer::Basic);
  ScriptedOnError hook;
  hook.answer = [](const ParseError&, RecoveryParser&) { return false; };
  EXPECT_EQ(describe(i->parse("1 + + 2", std::nullopt, &hook)), "unexpected_token: PLUS '+'");
  EXPECT_EQ(hook.seen.size(), 1u);
}

TEST(ParseRecovery, OtherKindsAreNotOffered) {
  InstanceOptions o;
  auto postlex = std::make_shared<FailingPostLex>();
  postlex->settings->fail_on = "2";
  o.postlex = postlex;
  auto i = shared_instance(ResolvedLexer::Contextual, std::move(o));
  ScriptedOnError hook;
  EXPECT_EQ(describe(i->parse("1 + 2", std::nullopt, &hook)), "postlex: post-lexer refused 2");
  EXPECT_TRUE(hook.seen.empty());
}

TEST(ParseRecovery, TheTransformerHookIsHeldThroughTheCallback) {
  InstanceOptions o;
  o.transformer = std::make_unique<driver_test::RecordingTransformer>();
  auto i = shared_instance(ResolvedLexer::Contextual, std::move(o));
  ScriptedOnError hook;
  bool held = false;
  hook.answer = [&](const ParseError&, RecoveryParser&) {
    held = holds_transformer_hook(*i);
    return true;
  };
  auto r = i->parse("1 + ! 2", std::nullopt, &hook);
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_TRUE(held);
  EXPECT_FALSE(holds_transformer_hook(*i));
}
