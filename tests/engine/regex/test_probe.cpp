// The dense DFA as the first-byte table reads it (premultiplied ids, byte
// classes, end-of-input class, start states by context) and the
// definite-match probe.
#include <gtest/gtest.h>

#include <unordered_map>

#include "engine/base/common.h"
#include "engine/regex/dense_dfa.h"
#include "engine/regex/probe.h"
#include "engine/regex/syntax.h"

using namespace quenvik::regex;

namespace {

// Builds dense DFAs from small pattern lists and checks the definite-match probe, the layout of
// the transition table and the start states by context. dense_for() compiles a list into one DFA
// in which a pattern's id is its place in the list, and throws if the DFA can't be built. probe()
// walks that DFA over the given bytes and hands the state it reaches, with the same bytes, to
// probe_definite_match. The memo belongs to the caller and is keyed by state, so it may be reused
// only with the same DFA.
std::shared_ptr<const DenseDfa> dense_for(const std::vector<std::string>& patterns) {
  std::vector<Hir> hirs;
  for (const auto& p : patterns) hirs.push_back(*parse_hir(p, {}));
  auto nfa = compile_nfa(hirs);
  auto dfa = DenseDfa::build(*nfa, false);
  if (!dfa) throw std::runtime_error(dfa.error());
  return *dfa;
}

// Stands for one pattern in the probe. Terminals are 100 plus the pattern index, so a result can't
// confuse the two: pattern 1 comes back as 101.
struct Slot {
  std::uint32_t terminal;
};

std::optional<std::pair<std::uint32_t, std::uint32_t>> probe(const DenseDfa& dfa, std::optional<std::uint8_t> ctx,
                                                             std::vector<std::uint8_t> bytes,
                                                             std::unordered_map<std::uint32_t, bool>& memo) {
  // The 0 only gives c a value; without a context the start state is that of the text's beginning
  // and c is not read.
  std::uint8_t c = ctx.value_or(0);
  std::uint32_t s = dfa.start_state(ctx ? start_context_at(&c, 1) : StartContext::Text);
  for (std::uint8_t b : bytes) s = dfa.next_byte(s, b);
  std::vector<Slot> slots;
  for (std::size_t p = 0; p < dfa.pattern_count(); ++p) slots.push_back({static_cast<std::uint32_t>(100 + p)});
  return probe_definite_match<Slot>(dfa, slots, s, ctx, bytes, memo);
}

TEST(RegexProbe, AcceptsOnlyMatchesThatNoFollowingByteCanChange) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  using R = std::optional<P>;
  struct Row {
    std::vector<std::string> patterns;
    std::optional<std::uint8_t> context;
    std::vector<std::uint8_t> bytes;
    R want;
  };
  // A wanted pair is the terminal and the match length, which can be shorter than the bytes: '='
  // and ' ' give {101, 1}, since the space rules out "==". An empty result covers both no match
  // and a match that may still grow, such as "[a-z]+" after 'a'.
  const Row rows[] = {
      {{"==", "="}, {}, {'='}, {}},  // a second '=' would change it
      {{"==", "="}, {}, {'=', '='}, P{100, 2}},
      {{"==", "="}, {}, {'=', ' '}, P{101, 1}},
      {{"\\(", "\\)"}, {}, {'('}, P{100, 1}},
      {{"\\(", "\\)"}, {}, {')', 'x'}, P{101, 1}},
      {{"!="}, {}, {'!'}, {}},
      {{"[a-z]+"}, {}, {'a'}, {}},
      {{"[a-z]+"}, {}, {'a', ' '}, P{100, 1}},
      {{"[a-z]+"}, {}, {'a', 'b'}, {}},
      {{"a*"}, {}, {'b'}, {}},  // an empty match
      {{"(?m)^a"}, '\n', {'a'}, P{100, 1}},
      {{"(?m)^a"}, '.', {'a'}, {}},
      {{"a$"}, {}, {'a'}, {}},  // depends on the end of the text
      {{"(?m)a$"}, {}, {'a', '\n'}, P{100, 1}},
  };
  for (const Row& r : rows) {
    auto dfa = dense_for(r.patterns);
    // A fresh memo for each row, as a state id means something else in the next row's DFA.
    std::unordered_map<std::uint32_t, bool> memo;
    EXPECT_EQ(probe(*dfa, r.context, r.bytes, memo), r.want) << r.patterns[0] << " " << r.bytes.size();
  }
}

TEST(RegexProbe, MemoHoldsOneEntryPerState) {
  auto dfa = dense_for({"\\+", "-"});
  std::unordered_map<std::uint32_t, bool> memo;
  EXPECT_TRUE(probe(*dfa, {}, {'+'}, memo).has_value());
  EXPECT_TRUE(probe(*dfa, {}, {'+'}, memo).has_value());
  // The second probe ends in the same state and finds its entry there. '-' leads to a state that
  // matches another pattern and so adds a second entry.
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_TRUE(probe(*dfa, {}, {'-'}, memo).has_value());
  EXPECT_EQ(memo.size(), 2u);
}

TEST(RegexProbe, DenseTableLayout) {
  auto dfa = dense_for({"[a-z]+", "[0-9]+", "\\+"});
  std::uint32_t classes = dfa->class_count();
  EXPECT_EQ(dfa->byte_classes()[255], classes - 1);
  // The end-of-input class comes right after the byte classes, so a row needs at least classes + 1
  // entries.
  EXPECT_EQ(dfa->eoi_class(), classes);
  EXPECT_GE(dfa->stride(), classes + 1);
  // Byte classes are numbered in ascending byte order.
  for (int b = 1; b < 256; ++b) EXPECT_GE(dfa->byte_classes()[b], dfa->byte_classes()[b - 1]);
  auto trans = dfa->transitions();
  for (std::size_t row = 0; row < dfa->state_count(); ++row) {
    // A state id is its row number times the stride, so a transition is read at trans[s + c]
    // without multiplying.
    std::uint32_t s = static_cast<std::uint32_t>(row * dfa->stride());
    // The inclusive bound takes in the end-of-input class, so a dead state must stay dead there
    // too.
    for (std::uint32_t c = 0; c <= classes; ++c) {
      EXPECT_EQ(trans[s + c], dfa->next(s, c));
      EXPECT_EQ(trans[s + c] % dfa->stride(), 0u);  // premultiplied
      if (dfa->is_dead(s)) {
        EXPECT_TRUE(dfa->is_dead(trans[s + c]));
      }
    }
  }
  // Without assertions every start context gives the same state.
  std::uint32_t text = dfa->start_state(StartContext::Text);
  for (std::size_t ctx = 1; ctx < kStartContexts; ++ctx)
    EXPECT_EQ(dfa->start_state(static_cast<StartContext>(ctx)), text);
  // After "ab" the match is decided only by the next byte; after "a+" and
  // the end of input, the state is a live match state.
  std::uint32_t s = dfa->next_byte(dfa->next_byte(text, 'a'), 'b');
  // The end of input settles "ab" as a match of pattern 0, whereas another letter only extends it
  // and gives no match state yet.
  std::uint32_t end = dfa->next(s, dfa->eoi_class());
  EXPECT_TRUE(dfa->is_match(end));
  EXPECT_EQ(dfa->match_pattern(end), 0u);
  EXPECT_FALSE(dfa->is_match(dfa->next_byte(s, 'c')));
  EXPECT_THROW(dfa->next(s, classes + 1), quenvik::InternalError);
}

TEST(RegexProbe, LineStartGivesDistinctStartStates) {
  auto dfa = dense_for({"(?m)^a", "b"});
  // A multi-line ^ holds at the start of the text and after '\n', so these two share a start
  // state. It fails after other bytes, '\r' included, and with no word boundary in the patterns,
  // word and non-word bytes need no separate states.
  EXPECT_EQ(dfa->start_state(StartContext::Text), dfa->start_state(StartContext::LineFeed));
  EXPECT_NE(dfa->start_state(StartContext::Text), dfa->start_state(StartContext::NonWordByte));
  EXPECT_EQ(dfa->start_state(StartContext::WordByte), dfa->start_state(StartContext::NonWordByte));
  EXPECT_EQ(dfa->start_state(StartContext::CarriageReturn), dfa->start_state(StartContext::NonWordByte));
}

}  // namespace
