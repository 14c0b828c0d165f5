// on_error recovery of whole-text parses: a skipped character, tokens fed
// from the callback, the end of input twice, errors that are not offered to
// the callback, the transformer hook held through the callback, a stray
// token after a complete text (skipped by interactive parses too), and the
// tokens a recovered result keeps.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "engine/instance/owned_interactive.h"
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

// A recovered parse keeps what a plain parse of the text without its errors
// keeps: the tokens its tree reaches, not those of terminals every rule
// leaves out (which would double the arena of a text full of punctuation).
TEST(ParseRecovery, TheResultKeepsTheTokensOfAPlainParse) {
  InstanceSpec spec;
  spec.filtered = {"PLUS", "LPAR", "RPAR"};
  // The text, the same without its errors, and the tokens both keep.
  const std::tuple<std::string, std::string, std::vector<std::string>> cases[] = {
      {"1 + # (2 + 3)", "1 + (2 + 3)", {"1", "2", "3"}},
      {"(1 + 2) ) + 3", "(1 + 2) + 3", {"1", "2", "3"}},
      {"1 + + 2 4", "1 + 2", {"1", "2"}},
  };
  auto token_texts = [](const InstanceParse& parse) {
    std::vector<std::string> out;
    for (const LexedToken& token : parse.result->tokens) out.emplace_back(token.text.view());
    return out;
  };
  for (ResolvedLexer lexer : {ResolvedLexer::Basic, ResolvedLexer::Contextual}) {
    auto i = shared_instance(lexer, {}, spec);
    for (const auto& [text, without_errors, kept] : cases) {
      SCOPED_TRACE(std::string(resolved_lexer_name(lexer)) + ": " + text);
      ScriptedOnError hook;
      auto recovered = i->parse(text, std::nullopt, &hook);
      auto plain = i->parse(without_errors, std::nullopt, nullptr);
      ASSERT_TRUE(recovered) << describe(recovered.error());
      ASSERT_TRUE(plain) << describe(plain.error());
      EXPECT_FALSE(hook.seen.empty());
      EXPECT_EQ(describe(recovered), describe(plain));
      EXPECT_EQ(token_texts(*recovered), kept);
      EXPECT_EQ(token_texts(*plain), kept);
    }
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

// A stray token after a complete text is refused once the stack was reduced
// down to the start; skipping it ends the parse with the tree of the complete
// part, on every road: a whole parse whose callback skips it, and an
// interactive parse that goes on past the refusal to its end (feed_eof) or
// to the rest of the text (resume_parse); with either lexer, with and
// without a transformer (whose reductions are those of the complete part).
TEST(ParseRecovery, AStrayTokenAfterACompleteTextIsSkipped) {
  using Instance = std::shared_ptr<const TolmInstance>;
  // The error met, then the outcome.
  using Road = std::function<std::string(const Instance&, const std::string&)>;
  auto open = [](const Instance& i, const std::string& text) {
    auto p = OwnedInteractiveParser::open(i->run_config(i->lalr_token_source(), text, "e"));
    if (!p) throw std::runtime_error(describe(p.error()));
    p->attach_instance(i);
    return std::move(*p);
  };
  const std::pair<const char*, Road> roads[] = {
      {"on_error",
       [](const Instance& i, const std::string& text) {
         ScriptedOnError hook;
         std::string out = describe(i->parse(text, std::nullopt, &hook));
         for (const std::string& seen : hook.seen) out = seen + " | " + out;
         return out;
       }},
      {"exhaust_lexer, feed_eof",
       [&](const Instance& i, const std::string& text) {
         OwnedInteractiveParser p = open(i, text);
         auto fed = p.exhaust_lexer();
         std::string out = fed ? "no error" : describe(fed.error());
         return out + " | " + describe(p.feed_eof(), *i->tables);
       }},
      {"feed_next, resume_parse",
       [&](const Instance& i, const std::string& text) {
         OwnedInteractiveParser p = open(i, text);
         std::string out = "no error";
         for (auto fed = p.feed_next(); !fed || *fed; fed = p.feed_next()) {
           if (!fed) {
             out = describe(fed.error());
             break;
           }
         }
         return out + " | " + describe(p.resume_parse(), *i->tables);
       }},
  };
  const std::pair<std::string, std::string> texts[] = {
      {"1 )", "1"},
      {"(1 + 2) )", "(1 + 2)"},
      {"1 + (2) )", "1 + (2)"},
  };
  for (ResolvedLexer lexer : {ResolvedLexer::Basic, ResolvedLexer::Contextual}) {
    for (bool transformed : {false, true}) {
      // An instance of its own for each run, and what its transformer saw.
      driver_test::RecordingTransformer* recorder = nullptr;
      auto instance = [&] {
        InstanceOptions o;
        if (transformed) {
          auto t = std::make_unique<driver_test::RecordingTransformer>();
          recorder = t.get();
          o.transformer = std::move(t);
        }
        return shared_instance(lexer, std::move(o));
      };
      auto log = [&] {
        std::string out;
        if (recorder != nullptr)
          for (const std::string& line : recorder->log) out += " | " + line;
        return out;
      };
      for (const auto& [text, complete] : texts) {
        Instance alone = instance();
        std::string tree = describe(alone->parse(complete, std::nullopt, nullptr));
        tree += log();
        for (const auto& [road, run] : roads) {
          SCOPED_TRACE(std::string(resolved_lexer_name(lexer)) + (transformed ? ", transformed, " : ", ") + road +
                       ": " + text);
          Instance i = instance();
          std::string got = run(i, text);
          got += log();
          EXPECT_EQ(got, "unexpected_token: RPAR ')' | " + tree);
        }
      }
    }
  }
}
