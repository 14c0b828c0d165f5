// The automaton engines against one table of cases (leftmost-first across
// patterns, greedy and lazy quantifiers, anchors in every start context,
// Unicode classes, case-insensitivity), against each other on a generated
// cross product of patterns, texts and positions, with a lazy DFA at its
// smallest capacity, and from several threads at once; the prefix DFA's
// states against the dense DFA's.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/regex/backtrack.h"
#include "engine/regex/dense_dfa.h"
#include "engine/regex/fast_build.h"
#include "engine/regex/lazy_dfa.h"
#include "engine/regex/pikevm.h"
#include "engine/regex/prefix_dfa.h"
#include "engine/regex/probe.h"
#include "engine/regex/syntax.h"
#include "tests/engine/support/regex_engines.h"

using namespace quenvik::regex;
using namespace regex_engines;

namespace {

// Compares several automaton engines with a fixed table, with each other and, for random patterns,
// with the backtracking engine. A case is a set of patterns, flags, a text and a start position,
// and its answer is the winning pattern and the byte offset where the match ends. The shared
// Engines helper runs a case and returns an answer together with a text that is empty when the
// engines agree. Later tests drive single automata directly: prefix states against dense states,
// cache limits, threads, fallback and error messages.
struct Case {
  std::vector<std::string> patterns;
  std::uint32_t flags;
  std::string text;
  // Earlier bytes still count as context: with kM, "^a" matches at 1 in "\na" but not in "ba".
  std::size_t pos;
  int pattern;       // -1: all patterns
  int want_pattern;  // -1: no match
  // An offset into the whole text and not a length: "a+" from position 1 of "baaa" ends at 4. It
  // is not read when want_pattern is -1.
  std::size_t want_end;
};

// Ends are byte offsets even where the match is decided by code points: "\\w+" over "h\xC3\xA9llo"
// ends at 6, with two bytes for the accented letter. Pattern order matters as much as the text:
// for "3.x" the decimal pattern fails at the x, so pattern 1 wins with end 1.
const Case kCases[] = {
    // Leftmost-first across patterns: the earlier pattern wins whatever the lengths.
    {{"ab", "a"}, 0, "abc", 0, -1, 0, 2},
    {{"a", "ab"}, 0, "abc", 0, -1, 0, 1},
    {{"x", "ab", "a"}, 0, "abc", 0, -1, 1, 2},
    {{"a+", "a+b"}, 0, "aab", 0, -1, 0, 2},
    {{"[0-9]+", "[0-9]+\\.[0-9]+"}, 0, "3.14", 0, -1, 0, 1},
    {{"[0-9]+\\.[0-9]+", "[0-9]+"}, 0, "3.14", 0, -1, 0, 4},
    {{"[0-9]+\\.[0-9]+", "[0-9]+"}, 0, "3.x", 0, -1, 1, 1},
    {{"if", "[a-z]+"}, 0, "iffy", 0, -1, 0, 2},
    {{"[a-z]+", "if"}, 0, "iffy", 0, -1, 0, 4},
    {{"a", "b"}, 0, "c", 0, -1, -1, 0},
    // One pattern's start only.
    {{"a", "ab"}, 0, "abc", 0, 1, 1, 2},
    {{"a", "ab"}, 0, "xbc", 0, 1, -1, 0},
    // Greedy and lazy quantifiers keep their priority.
    {{"a*"}, 0, "aaa", 0, -1, 0, 3},
    {{"a*?"}, 0, "aaa", 0, -1, 0, 0},
    {{"a+?"}, 0, "aaa", 0, -1, 0, 1},
    {{"a{2,3}"}, 0, "aaaa", 0, -1, 0, 3},
    {{"a{2,3}?"}, 0, "aaaa", 0, -1, 0, 2},
    {{"a{2}"}, 0, "a", 0, -1, -1, 0},
    {{"a{2,}"}, 0, "aaaaa", 0, -1, 0, 5},
    {{"(ab)*?c"}, 0, "ababc", 0, -1, 0, 5},
    {{"a??b"}, 0, "ab", 0, -1, 0, 2},
    {{"a??"}, 0, "a", 0, -1, 0, 0},
    {{"(a|ab)(c|bcd)"}, 0, "abcd", 0, -1, 0, 4},
    {{"(a|ab)c"}, 0, "abc", 0, -1, 0, 3},
    {{"/\\*.*?\\*/"}, 0, "/* a */ b */", 0, -1, 0, 7},
    {{"/\\*.*\\*/"}, 0, "/* a */ b */", 0, -1, 0, 12},
    {{"\"[^\"\\\\]*(?:\\\\.[^\"\\\\]*)*\""}, 0, "\"a\\\"b\" rest", 0, -1, 0, 6},
    {{"a+"}, 0, "baaa", 1, -1, 0, 4},
    // An iteration that matches nothing leaves the loop.
    {{"(|a)*"}, 0, "aa", 0, -1, 0, 0},
    {{"(|a)+b"}, 0, "aab", 0, -1, 0, 3},
    {{"(a|)*b"}, 0, "aab", 0, -1, 0, 3},
    {{"(a?)*?b"}, 0, "aab", 0, -1, 0, 3},
    {{"(a*)*"}, 0, "aa", 0, -1, 0, 2},
    {{"(a*|b)*"}, 0, "ab", 0, -1, 0, 1},
    // Text start.
    {{"\\Aa"}, 0, "a", 0, -1, 0, 1},
    {{"\\Aa"}, 0, "ba", 1, -1, -1, 0},
    {{"\\Aa"}, 0, "\na", 1, -1, -1, 0},
    {{"^a"}, 0, "\na", 1, -1, -1, 0},
    {{"x|\\Ay"}, 0, "y", 0, -1, 0, 1},
    // Line start in every start context.
    {{"^a"}, kM, "a", 0, -1, 0, 1},
    {{"^a"}, kM, "\na", 1, -1, 0, 2},
    {{"^a"}, kM, "\ra", 1, -1, -1, 0},
    {{"^a"}, kM, "ba", 1, -1, -1, 0},
    {{"^a"}, kM, ".a", 1, -1, -1, 0},
    {{"(?m)^a"}, 0, "\na", 1, -1, 0, 2},
    {{"b|^a"}, kM, "xa", 1, -1, -1, 0},
    // Text end and line end.
    {{"a\\z"}, 0, "a", 0, -1, 0, 1},
    {{"a\\z"}, 0, "ab", 0, -1, -1, 0},
    {{"a\\z"}, 0, "a\n", 0, -1, -1, 0},
    {{"a$"}, 0, "a\n", 0, -1, -1, 0},
    {{"a$"}, kM, "a\nb", 0, -1, 0, 1},
    {{"a$"}, kM, "a", 0, -1, 0, 1},
    {{"a$"}, kM, "ab", 0, -1, -1, 0},
    {{"^$"}, kM, "", 0, -1, 0, 0},
    {{"^$"}, kM, "\n", 1, -1, 0, 1},
    {{"^$"}, kM, "a", 1, -1, -1, 0},
    {{"$\\n^b"}, kM, "a\nb", 1, -1, 0, 3},
    {{"a*$", "a+"}, kM, "aab", 0, -1, 1, 2},
    {{"[a-z]+\\z", "[a-z]+"}, 0, "abc", 0, -1, 0, 3},
    // Unicode classes: whole code points only.
    {{"\\w+"}, 0, "h\xC3\xA9llo w\xC3\xB6rld", 0, -1, 0, 6},
    {{"[\xCE\xB1-\xCF\x89]+"}, 0, "\xCE\xB1\xCE\xB2\xCE\xB3!", 0, -1, 0, 6},
    {{"."}, 0, "\xC3\xA9", 0, -1, 0, 2},
    {{"."}, 0, "\n", 0, -1, -1, 0},
    {{"."}, kS, "\n", 0, -1, 0, 1},
    {{"[^a]"}, 0, "\xE2\x82\xAC", 0, -1, 0, 3},
    {{"."}, 0, "\xF0\x9F\x98\x80", 0, -1, 0, 4},
    {{"\\d+"}, 0, "\xD9\xA1\xD9\xA2\xD9\xA3x", 0, -1, 0, 6},
    {{"\\p{Greek}+"},
     0,
     "\xCE\xB1\xCE\xB2"
     "c",
     0,
     -1,
     0,
     4},
    {{"[^\\x00-\\x7f]"}, 0, "a", 0, -1, -1, 0},
    {{"\\s+"}, 0, " \t\xE3\x80\x80x", 0, -1, 0, 5},
    // Case-insensitivity.
    {{"k"}, kI, "\xE2\x84\xAA", 0, -1, 0, 3},
    {{"stra\xC3\x9F"
      "e"},
     kI,
     "STRA\xE1\xBA\x9E"
     "E",
     0,
     -1,
     0,
     8},
    {{"[a-z]+"}, kI, "\xC4\xB0\xC4\xB1", 0, -1, 0, 4},
    {{"\xCF\x83+"}, kI, "\xCE\xA3\xCF\x82", 0, -1, 0, 4},
    {{"(?i)ab", "AB"}, 0, "AB", 0, -1, 0, 2},
    {{"ab", "AB"}, 0, "AB", 0, -1, 1, 2},
    // Word boundaries (general regex only).
    {{"\\bfoo\\b"}, 0, "a foo", 2, -1, 0, 5},
    {{"\\bfoo\\b"}, 0, "afoo", 1, -1, -1, 0},
    {{"\\bfoo\\b"}, 0, "foo1", 0, -1, -1, 0},
    {{"\\bfoo"},
     0,
     "\xC3\xA9"
     "foo",
     2,
     -1,
     -1,
     0},
    {{"\\bfoo"},
     0,
     "\xE2\x82\xAC"
     "foo",
     3,
     -1,
     0,
     6},
    {{"a\\B"}, 0, "ab", 0, -1, 0, 1},
    {{"a\\B"}, 0, "a ", 0, -1, -1, 0},
    {{"\\b"}, 0, "", 0, -1, -1, 0},
    {{"\\B"}, 0, "", 0, -1, 0, 0},
    // Empty pattern and end of text.
    {{""}, 0, "abc", 3, -1, 0, 3},
    {{"a"}, 0, "abc", 3, -1, -1, 0},
};

TEST(RegexAutomata, EveryEngineGivesTheTableAnswer) {
  for (const Case& c : kCases) {
    SCOPED_TRACE("patterns[0]=" + c.patterns[0] + " text=" + c.text + " pos=" + std::to_string(c.pos));
    Engines e(c.patterns, c.flags);
    std::string disagree;
    // Left empty, this lets the patterns compete; set, it restricts the search to one of them.
    std::optional<PatternId> only;
    if (c.pattern >= 0) only = static_cast<PatternId>(c.pattern);
    Result got = e.run(c.text, c.pos, only, disagree);
    // A default result means no match, so rows with want_pattern -1 need no further setup.
    Result want;
    if (c.want_pattern >= 0) want = AutomatonMatch{static_cast<PatternId>(c.want_pattern), c.want_end};
    EXPECT_EQ(show(got), show(want));
    EXPECT_EQ(disagree, "");
  }
}

// Patterns over a small alphabet, and texts that walk their edge cases.
const std::vector<std::string> kGenPatterns = {
    "a",          "ab",           "a*",      "a+?",       "(ab)+",         "(a|b)*c",     "a?b?c?",      "[ab]{2,3}",
    "[ab]{2,3}?", "(a|ab)(c|bc)", "a*?b",    "\\Aa+",     "^b+",           "a$",          "b\\z",        "(?:a|)b",
    "[^a\\n]+",   ".*",           "(?s:.)+", "\xC3\xA9+", "[a\xC3\xA9]+c", "c|b|a",       "(a+)(b+)?",   "x*",
    "(a|)*b",     "(a?)*",        "(|b)*a",  "(a*b?)*c",  "(a|b?)+?c",     "(?m:^a|b$)+", "(\\n|a)*\\z", "[^b]*?b",
};
// Some literals are split after "\xA9" because a hex escape takes in every hex digit that follows,
// and a c directly behind it would become part of the escape.
const std::vector<std::string> kGenTexts = {
    "",
    "a",
    "ab",
    "abc",
    "aab\nbba",
    "\nb\nab",
    "b\xC3\xA9\xC3\xA9"
    "c",
    "ccab\n",
    "abababcab",
    "\xC3\xA9"
    "a\n",
};

// No expected answers are stored here; the test requires only that the engines agree. The
// neighbour indices wrap around the list, so with 32 patterns the last one is paired with the
// first.
TEST(RegexAutomata, EnginesAgreeOnGeneratedCases) {
  for (std::uint32_t flags : {0u, kM, kI | kS}) {
    for (std::size_t i = 0; i < kGenPatterns.size(); ++i) {
      // Single patterns and ordered pairs with a neighbour.
      std::vector<std::vector<std::string>> sets = {
          {kGenPatterns[i]},
          {kGenPatterns[i], kGenPatterns[(i + 1) % kGenPatterns.size()]},
          {kGenPatterns[(i + 5) % kGenPatterns.size()], kGenPatterns[i], kGenPatterns[(i + 11) % kGenPatterns.size()]}};
      for (const auto& set : sets) {
        Engines e(set, flags);
        for (const std::string& text : kGenTexts) {
          // The end of the text is a valid position too, where patterns that match nothing can
          // still succeed.
          for (std::size_t pos = 0; pos <= text.size(); ++pos) {
            // Skips positions inside a code point. UTF-8 continuation bytes have the form
            // 10xxxxxx: 0xA9 & 0xC0 is 0x80, while the lead byte 0xC3 gives 0xC0 and is kept.
            if (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
            // The size is cast to int because a comparison with an unsigned size would turn -1
            // into a huge number and the loop would never run.
            for (int only = -1; only < static_cast<int>(set.size()); ++only) {
              std::string disagree;
              std::optional<PatternId> p;
              if (only >= 0) p = static_cast<PatternId>(only);
              e.run(text, pos, p, disagree);
              EXPECT_EQ(disagree, "") << "flags " << flags << " patterns " << set[0] << " ... text '" << text
                                      << "' pos " << pos << " only " << only;
            }
          }
        }
      }
    }
  }
}

// Random patterns from a small grammar over a, b, "\n" and e-acute: classes,
// anchors, word boundaries, greedy and lazy counted repetitions, nested
// groups, with random flags; every engine against the backtracking engine.
class RandomPatterns {
 public:
  // A fixed seed lets a failing round be repeated.
  explicit RandomPatterns(unsigned seed) : rng_(seed) {}
  // Uniform over 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Joins one to three atoms and, one time in four, adds an alternative made the same way.
  // Alternatives and groups both raise the depth, which is what makes atom() stop opening groups.
  std::string expr(int depth, bool word) {
    std::string s;
    for (int n = 1 + pick(3); n > 0; --n) s += atom(depth, word);
    if (pick(4) == 0) s += "|" + expr(depth + 1, word);
    return s;
  }

 private:
  std::string atom(int depth, bool word) {
    static const char* const kAtoms[] = {"a", "b", "\\n", "\xC3\xA9", ".", "[ab]", "[^a]", "[a\\n]", "\\w", "\\s"};
    static const char* const kAnchors[] = {"^", "$", "\\A", "\\z", "\\b", "\\B"};
    static const char* const kRepeats[] = {"*", "+", "?", "{1,2}", "{2}", "{0,3}"};
    // Values 0 to 9 choose a plain atom, 10 and 11 an anchor, 12 and 13 a group. Past depth 3 the
    // range shrinks to plain atoms, so groups cannot nest without end.
    int k = pick(depth > 3 ? 10 : 14);
    if (k < 10) {
      std::string s = kAtoms[k];
      // Three times in eight the atom gets a repetition, and a third of those are made lazy by the
      // extra question mark.
      if (pick(8) < 3) s += std::string(kRepeats[pick(6)]) + (pick(3) == 0 ? "?" : "");
      return s;
    }
    // The two word-boundary entries stand last, so limiting the range to 4 leaves them out when
    // word is false.
    if (k == 10 || k == 11) return kAnchors[pick(word ? 6 : 4)];
    // Half of the groups capture and half do not.
    std::string s = "(" + std::string(pick(2) ? "?:" : "") + expr(depth + 1, word) + ")";
    if (pick(8) < 3) s += std::string(kRepeats[pick(6)]) + (pick(3) == 0 ? "?" : "");
    return s;
  }
  std::mt19937 rng_;
};

TEST(RegexAutomata, RandomPatternsAgreeWithTheBacktrackingEngine) {
  RandomPatterns gen(20261214);
  const char* const letters[] = {"a", "b", "\n", "\xC3\xA9", " "};
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    // Word boundaries are allowed in about one round in four, so most rounds hold patterns without
    // them.
    bool word = gen.pick(4) == 0;
    std::vector<std::string> patterns;
    for (int n = 1 + gen.pick(3); n > 0; --n) patterns.push_back(gen.expr(0, word));
    std::uint32_t flags = (gen.pick(2) ? kM : 0) | (gen.pick(3) == 0 ? kI : 0) | (gen.pick(3) == 0 ? kS : 0);
    Engines e(patterns, flags);
    e.tolerate_backtracking_errors = true;
    for (int t = 0; t < 6; ++t) {
      std::string text;
      // Texts have zero to seven letters, so the empty text occurs as well. The two-byte letter
      // makes some byte positions invalid, and the loop below skips them.
      for (int n = gen.pick(8); n > 0; --n) text += letters[gen.pick(5)];
      for (std::size_t pos = 0; pos <= text.size(); ++pos) {
        if (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
        for (int only = -1; only < static_cast<int>(patterns.size()); ++only) {
          std::string disagree;
          std::optional<PatternId> p;
          if (only >= 0) p = static_cast<PatternId>(only);
          e.run(text, pos, p, disagree);
          ++compared;
          EXPECT_EQ(disagree, "") << "flags " << flags << " /" << patterns[0] << "/ of " << patterns.size() << " text '"
                                  << text << "' pos " << pos << " only " << only;
        }
      }
    }
  }
  // Guards against a run that compares almost nothing. Even with empty texts and one pattern per
  // round there would be 400 * 6 * 2 = 4800 comparisons, so the bound asks for more varied input
  // than that.
  EXPECT_GT(compared, 10000);
}

// Every state that one or two bytes (and the end of input after them) reach
// from a start state, walked in the prefix DFA and in the dense DFA side by
// side: the two must be the same automaton there, state for state, with the
// same dead, match and decided facts (the prefix DFA decides by a shortcut
// where it can, the dense DFA reads all 256 transitions).
void expect_same_prefix_states(const std::vector<std::string>& patterns, std::uint32_t flags) {
  auto hirs = parse_all(patterns, flags);
  auto nfa = compile_nfa(hirs);
  ASSERT_TRUE(nfa.has_value());
  // Such an NFA is left out of the comparison, which needs a dense DFA to compare with.
  if (nfa->has_word_boundary()) return;
  auto dense = DenseDfa::build(*nfa, false);
  if (!dense) return;  // over the dense DFA's cap
  PrefixDfa prefix(*nfa);
  std::unordered_map<std::uint32_t, std::uint32_t> same;  // prefix state -> dense state
  std::unordered_map<std::uint32_t, bool> memo;
  std::string where;
  auto compare = [&](std::uint32_t p, std::uint32_t d) {
    // try_emplace keeps the first pairing, so a prefix state met again along another path must
    // lead to the same dense state as before.
    auto [it, added] = same.try_emplace(p, d);
    EXPECT_EQ(it->second, d) << where << "one prefix state stands for two dense states";
    EXPECT_EQ(prefix.is_dead(p), (*dense)->is_dead(d)) << where;
    EXPECT_EQ(prefix.is_match(p), (*dense)->is_match(d)) << where;
    // The matching pattern is asked for only when both states match. A mismatch has already been
    // reported above.
    if (prefix.is_match(p) && (*dense)->is_match(d)) {
      EXPECT_EQ(prefix.match_pattern(p), (*dense)->match_pattern(d)) << where;
    }
    // The memo is keyed by dense state and lives across the comparisons, since the same states
    // come up many times.
    EXPECT_EQ(prefix.decided(p), dense_state_decided(**dense, d, memo)) << where;
    // The end of input is a step of its own, because an anchor such as \z or $ can turn a state
    // into a match only there.
    const std::uint32_t pe = prefix.next_eoi(p), de = (*dense)->next(d, (*dense)->eoi_class());
    EXPECT_EQ(prefix.is_match(pe), (*dense)->is_match(de)) << where << "at the end";
  };
  for (std::size_t ctx = 0; ctx < kStartContexts; ++ctx) {
    const auto c = static_cast<StartContext>(ctx);
    const std::uint32_t p0 = prefix.start_state(c), d0 = (*dense)->start_state(c);
    where = patterns[0] + " context " + std::to_string(ctx) + ": ";
    compare(p0, d0);
    // Two nested rounds of 256 bytes give up to 65536 pairs for each start context. The label
    // built here names the first byte, and the inner loop keeps it.
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t p1 = prefix.next_byte(p0, static_cast<std::uint8_t>(b));
      const std::uint32_t d1 = (*dense)->next_byte(d0, static_cast<std::uint8_t>(b));
      where = patterns[0] + " context " + std::to_string(ctx) + " byte " + std::to_string(b) + ": ";
      compare(p1, d1);
      // Nothing can match after a dead state, so the 256 second bytes behind it are skipped.
      if (prefix.is_dead(p1)) continue;
      for (int k = 0; k < 256; ++k) {
        compare(prefix.next_byte(p1, static_cast<std::uint8_t>(k)),
                (*dense)->next_byte(d1, static_cast<std::uint8_t>(k)));
      }
    }
  }
  // Past its state cap the prefix DFA answers with the dead state, which would make the facts
  // compared above meaningless.
  EXPECT_FALSE(prefix.gave_up());
}

TEST(RegexAutomata, PrefixDfaIsTheDenseDfaAlongShortPrefixes) {
  for (std::uint32_t flags : {0u, kM, kI | kS})
    for (std::size_t i = 0; i < kGenPatterns.size(); ++i)
      expect_same_prefix_states({kGenPatterns[(i + 5) % kGenPatterns.size()], kGenPatterns[i]}, flags);
  expect_same_prefix_states({"==", "=", "[a-z]+", "(?m)^#.*$", "\\r?\\n", "[0-9]+(\\.[0-9]*)?"}, 0);
  RandomPatterns gen(20260311);
  for (int round = 0; round < 150; ++round) {
    std::vector<std::string> patterns;
    // Word boundaries are switched off, since the comparison returns early for them and the round
    // would test nothing.
    for (int n = 1 + gen.pick(3); n > 0; --n) patterns.push_back(gen.expr(0, false));
    expect_same_prefix_states(patterns, (gen.pick(2) ? kM : 0) | (gen.pick(3) == 0 ? kI : 0));
  }
}

TEST(RegexAutomata, PrefixDfaGivesUpPastItsStateCap) {
  auto nfa = compile_nfa(parse_all({"[a-z]+", "[0-9]+", "=="}, 0));
  PrefixDfa small(*nfa, 3);  // the dead state, a start state and one more
  const std::uint32_t s0 = small.start_state(StartContext::Text);
  // The first letter takes the last free state, so the DFA is full but has not given up.
  EXPECT_FALSE(small.is_dead(small.next_byte(s0, 'a')));
  EXPECT_FALSE(small.gave_up());
  // A digit needs a fourth state. The DFA returns the dead state and records that it gave up, so a
  // caller must ask gave_up() before it reads dead as "no match". The count stays at 3.
  EXPECT_TRUE(small.is_dead(small.next_byte(s0, '1')));
  EXPECT_TRUE(small.gave_up());
  EXPECT_EQ(small.state_count(), 3u);
}

TEST(RegexAutomata, SmallestLazyCacheGivesTheSameAnswersOverALongText) {
  auto hirs = parse_all({"[a-z_][a-z0-9_]*", "[0-9]+(\\.[0-9]+)?", "\\s+", "\"[^\"]*\"", "[(){}=+*/-]"}, kI);
  // Both lazy DFAs share this one immutable NFA, so a difference in their answers can come only
  // from capacity and cache.
  auto nfa = std::make_shared<const Nfa>(*compile_nfa(hirs));
  auto big = *LazyDfa::build(nfa, kMultiLazyCapacity);
  auto small = *LazyDfa::build(nfa, LazyDfa::min_capacity(*nfa));
  // One below the minimum must be refused, which shows that the minimum is exact.
  EXPECT_FALSE(LazyDfa::build(nfa, LazyDfa::min_capacity(*nfa) - 1).has_value());
  // Searches fill these caches as they go, so each DFA gets its own.
  auto big_cache = big->new_cache();
  auto small_cache = small->new_cache();
  std::string text;
  // The changing numbers vary the tokens, while the five patterns together cover every byte of a
  // line, so the scan never stops on a miss.
  for (int i = 0; i < 400; ++i)
    text += "x" + std::to_string(i * 7919) + " = \"s" + std::to_string(i) + "\" + (k_" + std::to_string(i) + "*3.25)\n";
  std::size_t pos = 0, tokens = 0;
  while (pos < text.size()) {
    auto a = big->search(*big_cache, text, pos);
    auto b = small->search(*small_cache, text, pos);
    ASSERT_EQ(show(a), show(b)) << "at " << pos;
    // search_all runs on the same caches as search, so the two are also checked while sharing
    // cached states.
    ASSERT_EQ(show(a), show(search_all(*small, *small_cache, text, pos))) << "at " << pos;
    ASSERT_EQ(show(a), show(search_all(*big, *big_cache, text, pos))) << "at " << pos;
    // A match that ended at pos would leave the loop standing still, so progress is required
    // before moving on.
    ASSERT_TRUE(a && a->end > pos) << "at " << pos;
    pos = a->end;
    ++tokens;
  }
  // A line splits into 14 tokens, such as x0, a space, = and "s0", which makes 5600 for 400 lines.
  EXPECT_GT(tokens, 4000u);
  // Shows that the small cache really was emptied and rebuilt more often, so that the equal
  // answers mean something.
  EXPECT_GT(small_cache->clear_count(), big_cache->clear_count());
}

TEST(RegexAutomata, ConcurrentSearchesGiveTheSingleThreadedAnswers) {
  auto hirs = parse_all({"[A-Za-z_]\\w*", "[0-9]+", "\\s+", "==|=", "[^\\s\\w]"}, 0);
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "name" + std::to_string(i) + " == " + std::to_string(i * 31) + "; x_\xC3\xA9t\xC3\xA9\n";
  // The last run is the general regex with a word boundary: the NFA
  // simulation, with caches from its own pool.
  auto with_boundary = parse_all({"[A-Za-z_]\\w*\\b", "[0-9]+", "\\s+", "==|=", "[^\\s\\w]"}, 0);
  for (int run = 0; run < 4; ++run) {
    // Runs 0 and 3 use Meta, run 1 Lazy and run 2 Dense. Run 3 differs from run 0 in its patterns.
    AutomatonKind kind = run == 1 ? AutomatonKind::Lazy : run == 2 ? AutomatonKind::Dense : AutomatonKind::Meta;
    auto a = build_fast_automaton(run == 3 ? with_boundary : hirs, kind);
    ASSERT_TRUE(a.has_value()) << a.error();
    // True just for run 3: Lazy and Dense must not report a meta engine that works without a DFA,
    // and run 0 must have chosen one.
    EXPECT_EQ(a->meta() && !a->meta()->uses_dfa(), run == 3);
    std::vector<std::size_t> expected;
    // A single-threaded pass records the token ends that each thread must reproduce.
    for (std::size_t pos = 0; pos < text.size();) {
      auto m = a->search(text, pos);
      ASSERT_TRUE(m && m->end > pos);
      expected.push_back(m->end);
      pos = m->end;
    }
    // Sized before the threads start, so nothing reallocates, and each thread writes its own int.
    // A vector of bool would pack neighbours into shared bytes.
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // The index t is captured by value because the loop changes it. The rest is captured by
      // reference and outlives the threads, as they are joined in the same scope.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          std::size_t pos = 0, k = 0;
          // Every round begins with an empty cache list owned by the thread, so these searches
          // cover cold caches as well as warm ones.
          std::vector<DfaCacheEntry> caches;
          std::uint64_t last = 0;
          while (pos < text.size()) {
            // Odd threads use the overload without caller-held caches and even threads bring their
            // own, so both paths run at the same time on one automaton.
            auto m = (t % 2) ? a->search(text, pos) : a->search(text, pos, caches, last);
            // The bound on k is tested before expected is indexed. A failure is counted and not
            // asserted here, and the thread stops because its later positions would be wrong too.
            if (!m || k >= expected.size() || m->end != expected[k]) {
              ++failures[t];
              return;
            }
            pos = m->end;
            ++k;
          }
        }
      });
    }
    // Joining comes before the counters are read and before the threads go out of scope, since
    // destroying a joinable std::thread terminates the program.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  }
}

TEST(RegexAutomata, FastTestSaysWhatEachKindCompilesAlone) {
  struct Row {
    const char* pattern;
    // The dfa column holds for both Lazy and Dense. Word boundaries are what separates the two
    // columns: Meta accepts them, while the other kinds do not.
    bool meta, dfa;
  };
  const Row rows[] = {
      {"[a-z]+", true, true},          {"\\bfoo\\b", true, false}, {"a\\Bb", true, false}, {"^a$", true, true},
      {"\\w{1000}", false, false},      // over the NFA size limit
      {"a{4000000000}", false, false},  // fails early, without building it
      {"(?<=a)b", false, false},        // not regular: the parser refuses it
  };
  for (const Row& r : rows) {
    SyntaxSettings s;
    EXPECT_EQ(fast_test(r.pattern, s, AutomatonKind::Meta).has_value(), r.meta) << r.pattern;
    EXPECT_EQ(fast_test(r.pattern, s, AutomatonKind::Lazy).has_value(), r.dfa) << r.pattern;
    EXPECT_EQ(fast_test(r.pattern, s, AutomatonKind::Dense).has_value(), r.dfa) << r.pattern;
  }
}

// To know whether an a stands exactly 17 letters back, a DFA has to remember which of the last 17
// letters were a, about 2^17 states. The dense build exceeds its cap and the lazy one takes over,
// which the caller can see from kind().
TEST(RegexAutomata, DenseOverItsCapFallsBackToTheLazyDfa) {
  auto hirs = parse_all({"[ab]*a[ab]{16}", "c"}, 0);
  auto a = build_fast_automaton(hirs, AutomatonKind::Dense);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->kind(), AutomatonKind::Lazy);
  // The a at offset 1 is followed by exactly 16 letters, so pattern 0 ends at 2 + 16 = 18, just
  // before the c.
  std::string text = "ba" + std::string(16, 'b') + "c";
  auto m = a->search(text, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->pattern, 0u);
  EXPECT_EQ(m->end, 18u);
  // With {2} there are only about 2^3 letter histories to remember, so the dense table fits and is
  // kept.
  auto small = build_fast_automaton(parse_all({"[ab]*a[ab]{2}"}, 0), AutomatonKind::Dense);
  EXPECT_EQ(small->kind(), AutomatonKind::Dense);
}

// The pattern matches any text, even an empty one, so a miss can come only from the position.
// Position 1 lies inside a two-byte letter and 3 is past the end of "ab", while 2 is the end
// itself and gives an empty match.
TEST(RegexAutomata, SearchPositionOutsideTheTextOrInsideACodePointMisses) {
  auto a = build_fast_automaton(parse_all({"(?s:.)*"}, 0), AutomatonKind::Lazy);
  EXPECT_FALSE(a->search("\xC3\xA9", 1).has_value());
  EXPECT_FALSE(a->search("ab", 3).has_value());
  EXPECT_EQ(show(a->search("ab", 2)), "(0, 2)");
}

TEST(RegexAutomata, BuildFromTextsReportsTheParserMessage) {
  const std::vector<std::string> good = {"[a-z]+", "[0-9]+"};
  SyntaxSettings s;
  s.case_insensitive = true;
  auto a = build_fast_automaton(good, s, AutomatonKind::Dense);
  ASSERT_TRUE(a.has_value());
  // The settings reach every pattern: with case ignored, [a-z]+ takes the three capitals and stops
  // at the digit.
  EXPECT_EQ(show(a->search("ABC1", 0)), "(0, 3)");
  const std::vector<std::string> bad = {"[a-z]+", "(ab"};
  auto b = build_fast_automaton(bad, s, AutomatonKind::Lazy);
  ASSERT_FALSE(b.has_value());
  // The message is the one that the broken pattern gives when parsed alone, so the valid pattern
  // before it leaves no trace.
  EXPECT_EQ(b.error(), parse_hir("(ab", s).error().message);
}

// An empty set still builds for all three kinds. It misses even on the empty text, unlike a set
// that holds one empty pattern, which matches there.
TEST(RegexAutomata, NoPatternsNeverMatch) {
  for (AutomatonKind kind : {AutomatonKind::Meta, AutomatonKind::Lazy, AutomatonKind::Dense}) {
    auto a = build_fast_automaton(std::span<const Hir>(), kind);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->search("abc", 0).has_value());
    EXPECT_FALSE(a->search("", 0).has_value());
  }
}

}  // namespace
