// Parser-state queries and recovery: raw expected lists against accepted
// ones, state choices, feeding symbols by name and the RecoveryParser.
#include <gtest/gtest.h>

#include "engine/lalr/queries.h"
#include "tests/engine/fixtures/lalr_test_grammar.h"
#include "tests/engine/support/lalr_driver_fakes.h"

using namespace driver_test;

namespace {

ParserState open_state(std::shared_ptr<const ParseTable> t, const std::string& start) {
  auto s = ParserState::open(std::move(t), start, 0, false);
  if (!s) throw std::runtime_error("open failed");
  return std::move(*s);
}

std::string message_of(const ParseError& e) {
  if (auto* c = e.get_if<ParseError::Callback>()) return c->message;
  return "(not a callback error)";
}

const std::vector<std::string> kContexts = {"s: A c X", "s: B c Y", "c: Z"};

}  // namespace

TEST(LalrQueries, ExpectedListIsRawWhileAcceptedListIsSimulated) {
  auto t = table_of(kContexts, {"s"});
  ParserState st = open_state(t, "s");
  ASSERT_TRUE(lalr_feed_token_with_expected(st, bare_tok(tid(*t, "A"), "a"), ReduceHooks::native()));
  ASSERT_TRUE(lalr_feed_token_with_expected(st, bare_tok(tid(*t, "Z"), "z"), ReduceHooks::native()));
  const std::uint32_t before = st.top();
  FeedResult r = lalr_feed_token_with_expected(st, bare_tok(tid(*t, "Y"), "y"), ReduceHooks::native());
  ASSERT_FALSE(r);
  auto* e = r.error().get_if<ParseError::UnexpectedToken>();
  ASSERT_NE(e, nullptr);
  // The failing state is the one after reducing c (it expects only X); the
  // raw list reads that state's row.
  EXPECT_NE(e->state, before);
  EXPECT_EQ(e->expected, std::vector<std::string>{"X"});

  // Before the reduction the row of the shared state lists both lookaheads.
  ParserState st2 = open_state(t, "s");
  ASSERT_TRUE(lalr_feed_token(st2, bare_tok(tid(*t, "A"), "a"), false, ReduceHooks::native()));
  ASSERT_TRUE(lalr_feed_token(st2, bare_tok(tid(*t, "Z"), "z"), false, ReduceHooks::native()));
  EXPECT_EQ(accepting_terminals(st2, st2.top()), std::vector<std::string>{"X"});
  StateChoices c = state_choices(st2);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c.at("X").is_reduce && c.at("Y").is_reduce);
}

TEST(LalrQueries, ExpectedListOfAReduceThatFailsLater) {
  // The state after "A Z" reduces c: Z on X and on Y (its row is shared with
  // the B context), but Y would fail after the reduction: Y is in the raw
  // expected list of a token that fails in that state, not in the accepted
  // list.
  auto built = table_of(kContexts, {"s"});
  ParserState st = open_state(built, "s");
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*built, "A"), "a"), false, ReduceHooks::native()));
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*built, "Z"), "z"), false, ReduceHooks::native()));
  EXPECT_EQ(accepting_terminals(st, st.top()), std::vector<std::string>{"X"});
  FeedResult r = lalr_feed_token_with_expected(st, bare_tok(tid(*built, "A"), "a"), ReduceHooks::native());
  auto* e = r.error().get_if<ParseError::UnexpectedToken>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->expected, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(e->token_type, "A");
  // Errors of other kinds pass through unchanged.
  ParserState st2 = open_state(built, "s");
  FeedResult r2 = lalr_feed_token_with_expected(st2, bare_tok(st2.end_terminal, ""), ReduceHooks::native());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().get_if<ParseError::UnexpectedToken>()->expected, (std::vector<std::string>{"A", "B"}));
}

TEST(LalrQueries, StateChoices) {
  auto t = table_of({"s: A b", "s: b", "b: B"}, {"s"});
  ParserState st = open_state(t, "s");
  StateChoices c = state_choices(st);
  std::vector<std::string> names;
  for (const auto& [name, choice] : c) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "b", "s"})) << "bytewise order, terminals and non-terminals";
  EXPECT_FALSE(c.at("A").is_reduce);
  EXPECT_EQ(c.at("A").target, static_cast<std::uint32_t>(lalr_test::action(*t, st.top(), "A")));
  EXPECT_EQ(c.at("b").target, static_cast<std::uint32_t>(lalr_test::go(*t, st.top(), "b")));
  ASSERT_TRUE(lalr_feed_token(st, bare_tok(tid(*t, "B"), "b"), false, ReduceHooks::native()));
  c = state_choices(st);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c.at("$END").is_reduce);
  EXPECT_EQ(t->rules.at(c.at("$END").target).origin, "b");

  // A non-terminal named like a terminal replaces it.
  auto copy = std::make_shared<ParseTable>(*t);
  copy->nonterm_names[lalr_test::column(copy->nonterm_names, "b")] = "A";
  ParserState st2 = open_state(copy, "s");
  StateChoices c2 = state_choices(st2);
  EXPECT_EQ(c2.at("A"), (StateChoice{false, static_cast<std::uint32_t>(lalr_test::go(*t, st2.top(), "b"))}));
}

TEST(LalrQueries, FeedSymbolByName) {
  auto t = table_of({"s: A b", "b: B"}, {"s"});
  ParserState st = open_state(t, "s");
  EXPECT_EQ(message_of(feed_symbol_by_name(st, "x").error()), "recovery: unknown symbol `x`");
  EXPECT_EQ(message_of(feed_symbol_by_name(st, "b").error()), "recovery: no goto for non-terminal `b`");
  ASSERT_TRUE(feed_symbol_by_name(st, "A"));
  ASSERT_EQ(st.tokens.size(), 1u);
  EXPECT_EQ(st.tokens[0].text, "");
  EXPECT_EQ(st.tokens[0].start_pos, kAbsentPos);
  ASSERT_TRUE(feed_symbol_by_name(st, "b"));
  EXPECT_TRUE(st.value_stack.back().is(TreeValueKind::None));
  ASSERT_TRUE(feed_symbol_by_name(st, "$END")) << "the accepted root is dropped";
  EXPECT_NE(feed_symbol_by_name(st, "B").error().get_if<ParseError::UnexpectedToken>(), nullptr);
}

TEST(LalrQueries, RecoveryParser) {
  auto t = table_of({"s: A B"}, {"s"});
  ParserState st = open_state(t, "s");
  RecoveryParser p(st);
  EXPECT_EQ(p.accepts(), std::vector<std::string>{"A"});
  EXPECT_EQ(p.choices().size(), 2u);  // shift A, goto s
  ASSERT_TRUE(p.feed_token(bare_tok(tid(*t, "A"), "a")));
  auto bad = p.feed_token(bare_tok(tid(*t, "A"), "a"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().get_if<ParseError::UnexpectedToken>()->expected, std::vector<std::string>{"B"});
  ASSERT_TRUE(p.feed_token(bare_tok(tid(*t, "B"), "b")));
  EXPECT_EQ(p.accepts(), std::vector<std::string>{"$END"});
  EXPECT_TRUE(p.feed_token(bare_tok(st.end_terminal, ""))) << "feeding $END on complete input accepts";
  st.state_stack.clear();
  EXPECT_THROW((void)p.accepts(), InternalError);
  EXPECT_THROW((void)p.choices(), InternalError);
  EXPECT_THROW((void)feed_symbol_by_name(st, "s"), InternalError);
}
