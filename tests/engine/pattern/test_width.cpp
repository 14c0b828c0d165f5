// Pattern widths, the rewrite chain and the newline test.
#include <gtest/gtest.h>

#include <vector>

#include "engine/pattern/width.h"
#include "tests/engine/support/nested_patterns.h"

namespace quenvik {
namespace {

// Measures patterns from their text and checks the steps behind the measurement: filling in
// missing range minimums, replacing atomic groups, removing look-arounds and inlining
// back-references. It also checks whether a regexp may match a newline. The plain-tree walks are
// tested separately on trees parsed or built beforehand, including ones nested far deeper than
// ordinary patterns.
constexpr std::uint64_t U = kUnboundedWidth;

// Widths count code points, so "é" is 1. A back-reference adds the range of its group: "(a|bc)\\1"
// runs from 1+1 to 2+2. An escaped brace makes the rest literal, so "a\\{,3}" is five characters.
// Products saturate at U instead of wrapping, for the minimum as well as the maximum.
TEST(PatternWidth, Widths) {
  const std::pair<const char*, Width> cases[] = {
      {"", {0, 0}},
      {"abc", {3, 3}},
      {"é", {1, 1}},
      {"[éü😀]", {1, 1}},
      {"[^a]", {1, 1}},
      {"\\b", {0, 0}},
      {"^", {0, 0}},
      {"a{2,5}", {2, 5}},
      {"a{2,}", {2, U}},
      {"a{0}", {0, 0}},
      {"(){3,}", {0, 0}},
      {"a{,3}", {0, 3}},
      {"[a{,3}]", {1, 1}},
      {"a\\{,3}", {5, 5}},
      {"(a|bc)\\1", {2, 4}},
      {"(?P<q>a|bc)(?P=q)", {2, 4}},
      {"(?=x)a", {1, 1}},
      {"(?<!x)", {0, 0}},
      {"ab$", {2, 2}},
      {"(?>ab)", {2, 2}},
      {"(?=a)*b", {1, U}},
      {"(?=a)*", {0, U}},
      {"(?:(?:a{4294967295}){4294967295}){4294967295}", {U, U}},
      {"x*|abc", {0, U}},
  };
  for (const auto& [p, want] : cases) {
    auto got = pattern_width(p);
    ASSERT_TRUE(got.has_value()) << p << ": " << got.error();
    EXPECT_EQ(got->min, want.min) << p;
    EXPECT_EQ(got->max, want.max) << p;
  }
}

// A back-reference resolves only to a group that has already closed before it, by number or by
// name. "(a\\1" lacks a closing parenthesis too, yet the back-reference is what gets reported.
TEST(PatternWidth, Errors) {
  for (const char* p : {"\\1(a)", "(a\\1)", "\\2(a)", "(a\\1", "(?P=q)(?P<q>a)"}) {
    auto got = pattern_width(p);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error(), "uncompilable regex `" + std::string(p) + "`: unresolved back-reference");
  }
  // The position counts from the start of the text as given: "(?<=a+)" fills offsets 0 to 6, so
  // the unclosed parenthesis is at 7.
  auto got = pattern_width("(?<=a+)(");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("uncompilable regex `(?<=a+)(`: Parsing error at position 7: ")) << got.error();
}

TEST(PatternWidth, GlobalVerboseFlagIsMergedIn) {
  // Under re.X the space is not part of the pattern, so the terminal can
  // match the empty text.
  EXPECT_EQ(pattern_width("a? "), (Width{1, 2}));
  // Compared with the call above, bit 64 drops the trailing space and takes one off both ends,
  // from 1..2 to 0..1.
  EXPECT_EQ(pattern_width("a? ", 64), (Width{0, 1}));
  EXPECT_EQ(pattern_width("a # comment", 64), (Width{1, 1}));
  EXPECT_EQ(pattern_width("ab", 2 | 8 | 16), (Width{2, 2}));
  // A pattern that opens with its own inline flags, or ends inside an inline
  // verbose comment, measures under other global flags as it does alone.
  EXPECT_EQ(pattern_width("(?x)a\\Z", 2), (Width{1, 1}));
  EXPECT_EQ(pattern_width("(?x)a$", 2 | 8), (Width{1, 1}));
  EXPECT_EQ(pattern_width("(?x)a #c", 2), (Width{1, 1}));
}

TEST(PatternWidth, Rewrites) {
  // A missing minimum becomes 0, but "{}", braces inside a class and an escaped brace stay as they
  // are.
  EXPECT_EQ(fill_empty_min_ranges("a{,5}b{,}c{2,}d{}[{,1}]\\{,2}"), "a{0,5}b{0,}c{2,}d{}[{,1}]\\{,2}");
  // An empty optional means there was nothing to rewrite, so it differs from returning the same
  // text.
  EXPECT_EQ(fill_empty_min_ranges("a{2}"), std::nullopt);
  EXPECT_EQ(rewrite_atomic_groups("(?>a)[(?>]\\(?>"), "(?:a)[(?>]\\(?>");
  // A parenthesis inside a class does not close the look-ahead, a named group is not mistaken for
  // a look-behind, and an unclosed "(?!" is removed up to the end.
  EXPECT_EQ(strip_lookarounds("a(?=b(c)[)])d(?<!x)e(?<n>f)(?!"),
            "ad"
            "e(?<n>f)");
  // References are replaced inside a class as well: "[\\2]" becomes "[(?:b)]".
  EXPECT_EQ(inline_back_references("(a)(?P<n>b)\\1[\\2](?P=n)"), "(a)(?P<n>b)(?:a)[(?:b)](?:b)");
  std::string many;
  // Twelve groups make "\\12" a reference to group 12. With a single group, the next check reads
  // the same digits as group 1 followed by a literal 2.
  for (int i = 0; i < 12; ++i) many += "(x)";
  EXPECT_EQ(inline_back_references(many + "\\12"), many + "(?:x)");
  EXPECT_EQ(inline_back_references("(a)\\12"), "(a)(?:a)2");
}

TEST(PatternWidth, PatternsNestedToTheLimitAreMeasuredOrFindNoRoomOnEveryStack) {
  // From the text (the translation, the parses, the rewrites) and, for the
  // walks over the plain tree, from a tree parsed on a roomy thread.
  auto shown = [](const Width& w) { return std::to_string(w.min) + "," + std::to_string(w.max); };
  for (const auto& row : quenvik::testing::nested_patterns()) {
    const std::string shape = row.shape;
    const std::uint64_t length = row.subject.size();
    // These two shapes have no upper bound; the others match exactly as many characters as their
    // subject holds.
    const std::string expected = shape == "repetitions" || shape == "look-arounds"
                                     ? "1," + std::to_string(U)
                                     : std::to_string(length) + "," + std::to_string(length);
    // Python reads a '[' in a class as a member: the 249 other ']' are
    // literals.
    const std::string translated = shape == "classes" ? "250,250" : expected;
    EXPECT_EQ(quenvik::testing::result_or_no_room(shape,
                                                  [&] {
                                                    auto w = pattern_width(row.text);
                                                    return w ? shown(*w) : w.error();
                                                  }),
              translated)
        << shape;
    EXPECT_EQ(quenvik::testing::result_or_no_room(
                  row.shape, [&] { return std::string(regexp_may_match_newline(row.text, false) ? "yes" : "no"); }),
              "no")
        << row.shape;
    // The plain-tree parser takes regular patterns only, so rows with other constructs stop here.
    if (!row.regular) continue;
    // The tree is parsed before the limited-stack calls, so these measure the walks and not the
    // parser.
    auto tree = parse_pattern_tree(row.text, false);
    ASSERT_TRUE(tree.has_value()) << row.shape;
    EXPECT_EQ(quenvik::testing::result_or_no_room(row.shape, [&] { return shown(tree_width(*tree)); }), expected)
        << row.shape;
    EXPECT_EQ(quenvik::testing::result_or_no_room(row.shape,
                                                  [&] { return std::string(may_match_newline(*tree) ? "yes" : "no"); }),
              "no")
        << row.shape;
  }
}

TEST(PatternWidth, TreesDeeperThanTheParserMakesAreMeasuredOrFindNoRoom) {
  // As the walks' depth guard (4096) allows: 4000 sequences, each around the
  // next.
  regex::Hir deep = regex::Hir::lit("a");
  // Each round puts one a before and one b after the previous tree, so the width grows by 2: 1 + 2
  // * 4000 = 8001. The tree is moved inward, since copying it each time would be quadratic.
  for (int i = 0; i < 4000; ++i) {
    std::vector<regex::Hir> parts;
    parts.push_back(regex::Hir::lit("a"));
    parts.push_back(std::move(deep));
    parts.push_back(regex::Hir::lit("b"));
    deep = regex::Hir::concat(std::move(parts));
  }
  EXPECT_EQ(quenvik::testing::result_or_no_room("width",
                                                [&] {
                                                  const Width w = tree_width(deep);
                                                  return std::to_string(w.min) + "," + std::to_string(w.max);
                                                }),
            "8001,8001");
  EXPECT_EQ(quenvik::testing::result_or_no_room("newline",
                                                [&] { return std::string(may_match_newline(deep) ? "yes" : "no"); }),
            "no");
}

// A text that cannot be analysed, such as "(" or "\\1(a)", answers true, the cautious side.
// "\\n{0}" is true as well, even though it matches no newline, while a newline seen only by a
// look-ahead does not count.
TEST(PatternWidth, NewlineTest) {
  const std::tuple<const char*, bool, bool> cases[] = {
      {"[^a]", false, true},      {".", true, true},       {".", false, false},   {"^", false, false},
      {"\\n", false, true},       {"\\n{0}", false, true}, {"abc", false, false}, {"(a)\\1", false, false},
      {"(?=\\n)a", false, false}, {"\\1(a)", false, true}, {"(", false, true},    {"[\\s]", false, true},
  };
  for (const auto& [p, dotall, want] : cases) EXPECT_EQ(regexp_may_match_newline(p, dotall), want) << p;
  // Whether the dot takes a newline is settled when the tree is parsed, so the walk needs no such
  // argument.
  auto tree = parse_pattern_tree("a.", true);
  ASSERT_TRUE(tree.has_value());
  EXPECT_TRUE(may_match_newline(*tree));
  EXPECT_FALSE(parse_pattern_tree("(?=a)", false).has_value());
}

}  // namespace
}  // namespace quenvik
