// The contextual lexer: accepted sets and slots, cover decisions, the root
// id map, lexing per state (cover attempts and their undo, own lexers, the
// wrongly placed token, bad characters), user callbacks in covered states and
// through the id adaptors, and per-state lexers built once under threads.
#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "engine/lalr/parse_table.h"
#include "engine/lex/contextual.h"
#include "tests/engine/fixtures/terminal_defs.h"

using namespace quenvik;

namespace {

using terminal_test::lit;
using terminal_test::re;

// A terminal's position in the vector matters: names_of copies this order into id_to_token, so the
// first definition has id 0 in both the lexer and the table. The expected ids in the tests below
// all count from this order.
LexerConf conf_of(std::vector<TerminalDef> terminals, std::vector<std::string> ignore = {}) {
  LexerConf c;
  c.terminals = std::move(terminals);
  c.ignore = std::move(ignore);
  return c;
}

// A table whose state s has an action (a shift to 0) exactly on the named
// columns of rows[s]. `names` is id_to_token.
ParseTable table_of(std::vector<std::string> names, const std::vector<std::vector<std::string>>& rows) {
  // Only the fields filled here are set; the rules, gotos and start states stay at their defaults,
  // because the contextual lexer tests need no more than which action cells are filled.
  ParseTable t;
  t.id_to_token = std::move(names);
  t.state_count = static_cast<std::uint32_t>(rows.size());
  // Every cell starts as kNoAction, so a terminal not named in a row counts as not accepted in
  // that state.
  t.action_cells.assign(rows.size() * t.id_to_token.size(), kNoAction);
  for (std::size_t s = 0; s < rows.size(); ++s) {
    for (const std::string& name : rows[s]) {
      auto at = std::find(t.id_to_token.begin(), t.id_to_token.end(), name);
      // A misspelled terminal stops the test here instead of quietly giving a state with a smaller
      // accepted set.
      if (at == t.id_to_token.end()) throw std::runtime_error("no terminal " + name);
      // Cells lie row by row. With the columns A, B, C, WS, $END, the name "C" in row 1 fills cell
      // 1 * 5 + 2 = 7. The value 0 is a valid shift target and so differs from kNoAction.
      t.action_cells[s * t.id_to_token.size() + (at - t.id_to_token.begin())] = 0;
    }
  }
  return t;
}

// The lexer's terminals come first, in conf order, so a terminal has the same id in the conf and
// in the table. The extra names get the ids after them: for NAME and NUMBER with the extras DECL
// and $END, DECL is 2 and $END is 3.
std::vector<std::string> names_of(const LexerConf& c, std::vector<std::string> extra = {"$END"}) {
  std::vector<std::string> out;
  for (const TerminalDef& t : c.terminals) out.push_back(t.name);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Throws on a failed build, so a test using it can dereference the result at once. A test that
// expects a build error calls build_contextual_lexer directly.
std::shared_ptr<const ContextualLexer> build(const ParseTable& t, const LexerConf& c, bool cover = true,
                                             std::vector<std::string> always = {}) {
  auto l = build_contextual_lexer(t, c, always, cover);
  if (!l) throw std::runtime_error(l.error().message());
  return *l;
}

// "NAME:text" for a token, "end" for the end marker, "wrong NAME:text [expected]", "chars [allowed]",
// "message: ..." otherwise.
std::string describe(const StateLexResult& r, const std::vector<std::string>& names) {
  // An id past the list prints as "#id", so an unexpected type shows up in the failure text
  // instead of indexing out of range.
  auto name = [&](std::uint32_t id) {
    if (id < names.size()) return names[id];
    std::string s = "#";
    s += std::to_string(id);
    return s;
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return "[" + s + "]";
  };
  if (auto* l = std::get_if<StateLexResult::Lexed>(&r.value)) {
    // The end marker is a token too, so it has to be told apart before the general NAME:text form
    // is built.
    if (l->token.is_end_of_input()) return "end";
    return name(l->token.type_id) + ":" + l->token.text.str();
  }
  if (auto* f = std::get_if<StateLexResult::LexFailed>(&r.value)) {
    if (auto* w = std::get_if<LexError::WrongContextToken>(&f->error.value))
      return "wrong " + name(w->token.type_id) + ":" + w->token.text.str() + " " + join(w->expected);
    if (auto* u = std::get_if<LexError::UnexpectedCharacters>(&f->error.value)) return "chars " + join(u->allowed);
    if (auto* m = std::get_if<LexError::Message>(&f->error.value)) return "message: " + m->text;
    // The remaining kind of lexing error, after the wrong token, the bad character and the message
    // have been ruled out.
    return "too large";
  }
  return "other";
}

// Lexes tokens in the given states, one state per token, on one run.
std::vector<std::string> lex_in(const ContextualLexer& l, const std::vector<std::string>& names, std::string_view text,
                                const std::vector<std::uint32_t>& states) {
  // All steps share this run's scratch, which carries the position from one token to the next,
  // even past an error. The state list takes the place of a parser: entry i is the state in which
  // token i is requested.
  LexerRun run = begin_lexer_run(l.cache_pool(), text);
  std::vector<std::string> out;
  for (std::uint32_t s : states) out.push_back(describe(next_contextual_token(l, s, text, run.scratch()), names));
  return out;
}

// Records the text of each token it is called with, and optionally changes the token's type before
// handing it back. Tests keep their own shared_ptr to it, so they can read `seen` after lexing.
// The record has no lock, and the threaded test uses no callbacks.
class Counting : public LexerCallback {
 public:
  explicit Counting(std::optional<std::uint32_t> retype_to = std::nullopt) : retype_to_(retype_to) {}
  std::expected<LexedToken, LexError> call(LexedToken token) override {
    seen.push_back(token.text.str());
    if (retype_to_) token.type_id = *retype_to_;
    return token;
  }
  std::vector<std::string> seen;

 private:
  std::optional<std::uint32_t> retype_to_;
};

}  // namespace

// The given ids keep their order and come first; the ids below count that they lack follow in
// ascending order. An id at or above count is kept, so {7} with count 3 gives 7, 0, 1, 2.
TEST(ContextualLexer, CompleteIdList) {
  struct Case {
    std::vector<std::uint32_t> ids;
    std::uint64_t count;
    std::vector<std::uint32_t> want;
  } cases[] = {{{3, 1}, 5, {3, 1, 0, 2, 4}}, {{7}, 3, {7, 0, 1, 2}}, {{}, 0, {}}, {{2, 5}, 6, {2, 5, 0, 1, 3, 4}}};
  for (const Case& c : cases) EXPECT_EQ(complete_id_list(c.ids, c.count), c.want);
}

TEST(ContextualLexer, AcceptedSetsAndSlots) {
  // The ids are A 0, B 1, C 2, WS 3, $END 4. WS is ignored and therefore belongs to every accepted
  // set, which is why 3 appears in each expected slot, even for a row that holds only $END.
  LexerConf c = conf_of({lit("A", "a"), lit("B", "b"), lit("C", "c"), re("WS", " +")}, {"WS"});
  const auto names = names_of(c);
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> always;
    std::vector<std::vector<std::uint32_t>> slots;
    std::vector<std::uint32_t> state_slots;
  } cases[] = {
      {"equal sets share one slot", {{"A"}, {"A"}, {"A", "$END"}}, {}, {{0, 3}}, {0, 0, 0}},
      {"first appearance order", {{"B"}, {"A", "C"}, {"B"}}, {}, {{1, 3}, {0, 2, 3}}, {0, 1, 0}},
      {"always-accept names, unknown ones skipped", {{"A"}, {}}, {"C", "NOPE"}, {{0, 2, 3}, {2, 3}}, {0, 1}},
      {"$END never enters", {{"$END"}}, {}, {{3}}, {0}},
  };
  for (const Case& cs : cases) {
    // Covers are switched off, so no slot may have a cover or a mask, whatever subsets the rows
    // form.
    auto l = build(table_of(names, cs.rows), c, false, cs.always);
    std::vector<std::vector<std::uint32_t>> got;
    for (const LexerSlot& s : l->slots) {
      got.push_back(s.accepted);
      EXPECT_FALSE(s.cover);
      EXPECT_TRUE(s.accepted_mask.empty());
    }
    EXPECT_EQ(got, cs.slots) << cs.what;
    EXPECT_EQ(l->state_slots, cs.state_slots) << cs.what;
    EXPECT_EQ(l->state_lexer_builds(), 0u) << "nothing is built eagerly but the root";
  }
}

TEST(ContextualLexer, CoverDecisions) {
  // KW is a literal that NAME shadows (embedded); KW2 is shadowed by the
  // ignored pattern SKIP.
  LexerConf c = conf_of({lit("A", "1"), lit("B", "2"), lit("C", "3"), lit("KW", "if"), re("NAME", "[a-z]+"),
                         lit("KW2", "%%"), re("SKIP", "%+")},
                        {"SKIP"});
  // The rows within a case give distinct accepted sets, so each state gets its own slot and slot i
  // stands for row i. In "the largest first", slot 0 {A} would also fit into slot 2 {A, B}, but
  // the cover chosen is slot 1 with all three.
  const auto names = names_of(c);
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::optional<std::uint32_t>> covers;
  } cases[] = {
      {"a subset is covered", {{"A", "B", "C"}, {"A", "B"}}, {std::nullopt, 0}},
      {"equal sizes never cover each other", {{"A", "B"}, {"B", "C"}}, {std::nullopt, std::nullopt}},
      {"the largest first", {{"A"}, {"A", "B", "C"}, {"A", "B"}}, {1, std::nullopt, 1}},
      {"an embedded literal needs its own scanner", {{"KW", "NAME"}, {"KW"}}, {std::nullopt, std::nullopt}},
      {"without the literal the name slot covers", {{"KW", "NAME"}, {"NAME"}}, {std::nullopt, 0}},
      {"a literal behind an ignored pattern", {{"A", "KW2"}, {"A"}}, {std::nullopt, std::nullopt}},
      {"both lex it as a literal", {{"A", "B", "KW2"}, {"A", "KW2"}}, {std::nullopt, 0}},
  };
  for (const Case& cs : cases) {
    auto l = build(table_of(names, cs.rows), c);
    ASSERT_EQ(l->slots.size(), cs.covers.size()) << cs.what;
    for (std::size_t i = 0; i < l->slots.size(); ++i) {
      const LexerSlot& s = l->slots[i];
      EXPECT_EQ(s.cover, cs.covers[i]) << cs.what << " slot " << i;
      // A covered slot carries a mask with one entry per lexer terminal, used to judge the cover's
      // tokens; an uncovered slot leaves it empty.
      EXPECT_EQ(s.accepted_mask.size(), s.cover ? c.terminals.size() : 0u) << cs.what;
    }
  }
}

TEST(ContextualLexer, RootIdMapAndBuildError) {
  LexerConf c = conf_of({lit("A", "a"), lit("B", "b")});
  // DECL is a terminal of the table without a pattern in the conf, so it shows whether the id map
  // reaches beyond the lexer's own terminals.
  ParseTable t = table_of(names_of(c, {"DECL", "$END"}), {{"A"}});
  EXPECT_EQ(*build(t, c)->root_lexer.id_map, (std::vector<std::uint32_t>{0, 1}));
  c.callbacks["A"] = std::make_shared<Counting>();
  // Once there is a user callback, the map grows from the two lexer terminals to all four table
  // ids, since a callback may return a type that no pattern produces.
  EXPECT_EQ(*build(t, c)->root_lexer.id_map, (std::vector<std::uint32_t>{0, 1, 2, 3}));

  // No state accepts E, yet the build must fail: the root lexer is made from all terminals, so a
  // pattern matching the empty string is refused there.
  LexerConf bad = conf_of({lit("A", "a"), re("E", "x*")});
  auto l = build_contextual_lexer(table_of(names_of(bad), {{"A"}}), bad, {}, true);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "terminal `E` can match the empty string");
}

TEST(ContextualLexer, LexingPerState) {
  LexerConf c = conf_of(
      {lit("IF", "if"), re("NAME", "[a-z]+"), re("NUMBER", "[0-9]+"), lit("PLUS", "+"), re("WS", " +")}, {"WS"});
  const auto names = names_of(c);
  // State 0: IF NAME NUMBER PLUS (uncovered); 1: NAME (covered by 0);
  // 2: NUMBER (covered by 0).
  ParseTable t = table_of(names, {{"IF", "NAME", "NUMBER", "PLUS"}, {"NAME"}, {"NUMBER"}});
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::uint32_t> states;
    std::vector<std::string> want;
  } cases[] = {
      {"a keyword where only names go", "if", {1, 1}, {"NAME:if", "end"}},
      {"the keyword where it goes", "if", {0}, {"IF:if"}},
      {"a wrongly placed token; the counter stands after it", "+ 7", {2, 2}, {"wrong PLUS:+ [NUMBER]", "NUMBER:7"}},
      {"bad characters report the state's terminals", " ?", {2}, {"chars [NUMBER]"}},
      {"the end in a covered state", "  ", {1}, {"end"}},
      {"names through the cover", "ab cd", {1, 1, 1}, {"NAME:ab", "NAME:cd", "end"}},
  };
  for (const Case& cs : cases) {
    // A cover may only save work, never change a result, so each case must give the same tokens
    // and errors with covers on and off. In "if" in state 1, for instance, the cover reads IF,
    // which the state refuses, and its own lexer then reads NAME.
    for (bool cover : {true, false}) {
      auto l = build(t, c, cover);
      // Without these checks the covered half of the loop could pass while no slot had a cover at
      // all.
      if (cover) {
        ASSERT_EQ(l->slots[1].cover, 0u);
        ASSERT_EQ(l->slots[2].cover, 0u);
      }
      EXPECT_EQ(lex_in(*l, names, cs.text, cs.states), cs.want) << cs.what << (cover ? " (cover)" : "");
    }
  }
}

// The same lexer serves both runs, so the build count adds up. "ab cd" needs only slot 0's lexer.
// In "ab if" the cover reads the second word as IF, slot 1 refuses it, and its own lexer is built
// to read the word as NAME, which makes two.
TEST(ContextualLexer, RefusedCoverTokenSwitchesTheSlotToItsOwnLexer) {
  LexerConf c = conf_of({lit("IF", "if"), re("NAME", "[a-z]+"), re("WS", " +")}, {"WS"});
  const auto names = names_of(c);
  auto l = build(table_of(names, {{"IF", "NAME"}, {"NAME"}}), c);
  ASSERT_EQ(l->slots[1].cover, 0u);
  EXPECT_EQ(lex_in(*l, names, "ab cd", {1, 1}), (std::vector<std::string>{"NAME:ab", "NAME:cd"}));
  EXPECT_EQ(l->state_lexer_builds(), 1u) << "only the cover's lexer";
  // built() only looks: it returns null while the slot's lexer does not exist, whereas
  // ensure_state_lexer would create it.
  EXPECT_EQ(l->slots[1].state_lexer->built(), nullptr);
  EXPECT_EQ(lex_in(*l, names, "ab if", {1, 1}), (std::vector<std::string>{"NAME:ab", "NAME:if"}));
  EXPECT_EQ(l->state_lexer_builds(), 2u);
  EXPECT_NE(l->slots[1].state_lexer->built(), nullptr);
}

TEST(ContextualLexer, UserCallbacksInCoveredStates) {
  LexerConf c =
      conf_of({lit("IF", "if"), re("NAME", "[a-z]+"), re("COMMENT", "#[a-z]*"), re("WS", " +")}, {"COMMENT", "WS"});
  auto on_name = std::make_shared<Counting>();
  auto on_comment = std::make_shared<Counting>();
  c.callbacks["NAME"] = on_name;
  c.callbacks["COMMENT"] = on_comment;
  const auto names = names_of(c);
  auto l = build(table_of(names, {{"IF", "NAME"}, {"NAME"}}), c);
  ASSERT_EQ(l->slots[1].cover, 0u);
  // The comment "#b" stands right before the "if" that the cover reads as IF and the state
  // refuses. Its callback must still run once, although two lexers take part in producing that
  // token. Ignored text uses up no entry of the state list, so the four states give three names
  // and the end.
  EXPECT_EQ(lex_in(*l, names, "#a ab #b if cd", {1, 1, 1, 1}),
            (std::vector<std::string>{"NAME:ab", "NAME:if", "NAME:cd", "end"}));
  EXPECT_EQ(on_name->seen, (std::vector<std::string>{"ab", "if", "cd"})) << "never for the refused IF";
  EXPECT_EQ(on_comment->seen, (std::vector<std::string>{"#a", "#b"})) << "once per comment";
  // In the keyword's own state the user callback never sees the keyword.
  EXPECT_EQ(lex_in(*l, names, "if", {0}), (std::vector<std::string>{"IF:if"}));
  // The count is still the 3 from the run before: the literal IF wins in state 0, and NAME's
  // callback is not called for it.
  EXPECT_EQ(on_name->seen.size(), 3u);
}

TEST(ContextualLexer, CallbackTypesThroughTheAdaptor) {
  LexerConf c = conf_of({re("NAME", "[a-z]+"), re("NUMBER", "[0-9]+")});
  const auto names = names_of(c, {"DECL", "$END"});  // T = 4
  struct Case {
    const char* what;
    std::uint32_t retype_to;
    std::string want;
  } cases[] = {
      {"a table terminal the state does not accept", 2, "DECL:ab"},
      {"another lexer terminal", 1, "NUMBER:ab"},
      {"outside the table", 4,
       "message: lexer callback returned token type id 4 not accepted in this contextual "
       "parser state"},
  };
  for (const Case& cs : cases) {
    // Each case works on a copy of the conf, so its callback does not carry over into the next
    // one.
    LexerConf cc = c;
    cc.callbacks["NAME"] = std::make_shared<Counting>(cs.retype_to);
    auto l = build(table_of(names, {{"NAME"}}), cc);
    // This is what complete_id_list gives for the accepted ids {0} and four table terminals. The
    // accepted id comes first, and the rest let a callback's type be translated even if the state
    // does not accept it; 4 is outside the map and becomes the error message.
    EXPECT_EQ(*ensure_state_lexer(*l, 0).id_map, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(lex_in(*l, names, "ab", {0}), std::vector<std::string>{cs.want}) << cs.what;
  }
}

// Slot 0 accepts A, B and C and covers the other three, so one lexer is enough for four slots. The
// second call must find it already built and leave the count alone.
TEST(ContextualLexer, PrebuildBuildsUncoveredSlotsOnly) {
  LexerConf c = conf_of({lit("A", "a"), lit("B", "b"), lit("C", "c")});
  auto l = build(table_of(names_of(c), {{"A", "B", "C"}, {"A"}, {"B"}, {"A", "B"}}), c);
  prebuild_state_lexers(*l);
  EXPECT_EQ(l->state_lexer_builds(), 1u);
  prebuild_state_lexers(*l);
  EXPECT_EQ(l->state_lexer_builds(), 1u);
}

TEST(ContextualLexer, PerStateLexersAreBuiltOnceUnderThreads) {
  LexerConf c = conf_of({lit("A", "a"), lit("B", "b"), re("WS", " +")}, {"WS"});
  const auto names = names_of(c);
  for (int round = 0; round < 5; ++round) {
    // A fresh lexer in each round, since the first build, where threads could collide, happens
    // only once per lexer. Covers are off, so state 0 has to use its own slot's lexer.
    auto l = build(table_of(names, {{"A"}, {"B"}}), c, false);
    constexpr int kThreads = 8;
    // The barrier holds the threads until all eight are ready, so that they reach the unbuilt slot
    // at nearly the same time.
    std::barrier start(kThreads);
    std::vector<std::string> got(kThreads);
    std::vector<const StateLexer*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Both vectors have their full size before the threads start and each thread writes only
        // its own index, so no lock is needed. The results are read after the joins.
        got[i] = lex_in(*l, names, " a", {0})[0];
        seen[i] = &ensure_state_lexer(*l, 0);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(l->state_lexer_builds(), 1u);
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(got[i], "A:a");
      // Equal addresses show that all threads got the one shared lexer, not equal copies of it.
      EXPECT_EQ(seen[i], seen[0]);
    }
  }
}

TEST(ContextualLexer, RootCheckRunsTheRootCallbacks) {
  LexerConf c = conf_of({re("NUMBER", "[0-9]+"), lit("PLUS", "+")});
  auto on_plus = std::make_shared<Counting>();
  c.callbacks["PLUS"] = on_plus;
  const auto names = names_of(c);
  auto l = build(table_of(names, {{"NUMBER", "PLUS"}, {"NUMBER"}}), c);
  // The "+" is read as PLUS by the cover and refused, is unknown to the state's own lexer, and is
  // then recognised by the root lexer, which turns it into the wrong-token error. Lexing goes on
  // behind it, so the second call returns NUMBER.
  EXPECT_EQ(lex_in(*l, names, "+1", {1, 1}), (std::vector<std::string>{"wrong PLUS:+ [NUMBER]", "NUMBER:1"}));
  EXPECT_EQ(on_plus->seen, std::vector<std::string>{"+"})
      << "once, by the root lexer; the refused cover token ran none";
}

TEST(ContextualLexer, AnEmptyCallbackEntryIsSkipped) {
  LexerConf c = conf_of({lit("IF", "if"), re("NAME", "[a-z]+"), re("WS", " +")}, {"WS"});
  // The key is present but holds a null pointer, which must behave like no callback at all, in the
  // cover's lexer as well as in slot 1's own lexer, which reads "if".
  c.callbacks["NAME"] = nullptr;
  const auto names = names_of(c);
  auto l = build(table_of(names, {{"IF", "NAME"}, {"NAME"}}), c);
  EXPECT_EQ(lex_in(*l, names, "ab if", {1, 1, 0}), (std::vector<std::string>{"NAME:ab", "NAME:if", "end"}));
}

// The per-state lexers share their first-byte probes (after a first byte,
// by the patterns it leaves alive); each table must still be the one its own
// scanner gives alone. The terminals overlap in the ways that change a
// table: a name pattern and its keywords, "=" and "==", numbers with and
// without a dot, a pattern anchored at line starts (two start contexts), a
// pattern whose first bytes lead to different states, and states that keep
// only some of them.
TEST(ContextualLexer, SharedFirstByteProbesGiveEachLexersOwnTable) {
  // The comparison reads each lexer's first_byte_table, so it only makes sense with fast lexing
  // on.
  if (!fast_lexing_enabled()) GTEST_SKIP() << "QV_FASTLEX=0";
  LexerConf c =
      conf_of({lit("IF", "if"), lit("IN", "in"), re("NAME", "[a-z_][a-z0-9_]*"), lit("EQ", "="), lit("EQEQ", "=="),
               re("INT", "[0-9]+"), re("FLOAT", "[0-9]+\\.[0-9]*"), re("HASH", "(?m)^#[a-z]+"), lit("SHARP", "#"),
               lit("DOT", "."), re("CMP", "<=?|>>?"), re("WS", " +")},
              {"WS"});
  const auto names = names_of(c);
  const std::vector<std::vector<std::string>> rows = {
      {"IF", "IN", "NAME", "EQ", "EQEQ", "INT", "FLOAT", "HASH", "SHARP", "DOT"},
      {"NAME", "EQ", "CMP"},
      {"IF", "EQEQ", "INT"},
      {"IN", "NAME", "FLOAT", "DOT"},
      {"EQ", "SHARP", "INT", "FLOAT"},
      {"HASH", "NAME"},
      {"IF", "IN"},
      {"EQ", "EQEQ", "DOT"},
  };
  // Covers are off so that each of the eight rows keeps a slot whose own lexer is the one under
  // test.
  auto l = build(table_of(names, rows), c, false);
  // Flattens a table into plain numbers that can be compared with ==. Each first byte gives three,
  // and one with a second-byte table adds 256 groups that start with the byte pair as a key: "=="
  // has the key 0x3D3D, or 15677. A null second-byte table adds nothing.
  auto cells = [](const FirstByteTable& t) {
    std::vector<std::uint32_t> out;
    for (int b = 0; b < 256; ++b) {
      out.insert(out.end(), {t.first[b].hit, t.first[b].terminal, t.first[b].length});
      for (int k = 0; k < 256 && t.second[b]; ++k)
        out.insert(out.end(), {static_cast<std::uint32_t>(b << 8 | k), (*t.second[b])[k].hit,
                               (*t.second[b])[k].terminal, (*t.second[b])[k].length});
    }
    return out;
  };
  std::size_t filled = 0;
  for (std::uint32_t slot = 0; slot < l->slots.size(); ++slot) {
    const BasicLexer& own = *ensure_state_lexer(*l, slot).lexer;
    const auto shared = cells(*own.first_byte_table);
    // The reference table is built from this slot's scanner alone, without probes shared from
    // other slots.
    EXPECT_EQ(shared, cells(*build_first_byte_table(*own.scanner))) << "slot " << slot;
    for (int b = 0; b < 256; ++b)
      filled += own.first_byte_table->first[b].hit + (own.first_byte_table->second[b] != nullptr);
  }
  // Empty tables would also compare equal. Counting the direct hits and second-byte tables over
  // all slots makes sure there was something to compare.
  EXPECT_GT(filled, 20u);
}
