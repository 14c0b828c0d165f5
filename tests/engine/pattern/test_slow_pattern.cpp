// Slow-pattern analysis over expression trees parsed from pattern texts.
#include <gtest/gtest.h>

#include "engine/pattern/slow_pattern.h"
#include "engine/regex/expr_tree.h"
#include "tests/engine/support/nested_patterns.h"

namespace quenvik {
namespace {

// Parses pattern texts into expression trees and checks what the slow-pattern analyses read from
// them: the least width, the greatest width and the bytes a match can begin with. The tables go
// through one helper that records a failed parse as a non-fatal failure and hands back a default
// node, so the remaining rows still run. First-byte sets are flattened to a short text before they
// are compared. The nesting test runs the same walks on very deep trees, where running out of
// stack room is an accepted outcome.
regex::ExprNode tree(const char* pattern) {
  auto t = regex::parse_expr_tree(pattern, regex::SyntaxSettings{});
  EXPECT_TRUE(t.has_value()) << pattern;
  return t ? *t : regex::ExprNode{};
}

constexpr std::optional<std::uint64_t> kNone = std::nullopt;

// The answer is empty when an assertion may need to look further back than the characters known to
// precede it. In "a(?<=ab)" one character precedes a look-behind of two, so there is no answer,
// while "ab(?<=ab)" has two and gives 2. Pieces such as "\\p{L}" and "[a[b]]" count as 0, which
// keeps the result a lower bound.
TEST(SlowPattern, MinWidthBefore) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"\\bfoo", kNone}, {"foo\\b", 3},       {"(?<=a)b", kNone},
      {"a(?<=a)b", 2},   {"(?=\\b)x", kNone}, {"x*\\by", kNone},
      {"(?m)$a", 1},     {"$a", 1},           {"a(?<=\\b)b", kNone},
      {"^a", kNone},     {"(?m)^a", kNone},   {"a(?<=ab)", kNone},
      {"ab(?<=ab)", 2},  {"a|bc", 1},         {"(a){3}", 3},
      {"[ab]c", 2},      {"[a[b]]", 0},       {"\\d\\w", 2},
      {"\\p{L}", 0},     {"(a)\\1", 1},       {"", 0},
      {"(?>ab)", 2},     {"a(?!\\b)", 1},     {".", 1},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(min_width_before(tree(p), 0), want) << p;
  // With one character already known before the pattern, the leading \b has what it needs, and the
  // width is that of "foo".
  EXPECT_EQ(min_width_before(tree("\\bfoo"), 1), 3u);
}

// Widths count characters, not bytes: "é." is 2. The large repeats probe 64-bit overflow:
// 4294967295 squared is 18446744065119617025 and still fits, while a third factor does not, so the
// answer becomes empty. An unbounded repeat of an empty body stays 0.
TEST(SlowPattern, MaxWidth) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"abc", 3},
      {"a|bcd", 3},
      {"a{2,5}", 5},
      {"a*", kNone},
      {"(?:){0,}", 0},
      {"\\b", kNone},
      {"[ab]", 1},
      {"\\d", 1},
      {"\\p{L}", kNone},
      {"[a[b]]", kNone},
      {"(a)\\1", kNone},
      {"é.", 2},
      {"(?:a{4294967295}){4294967295}", 18446744065119617025u},
      {"(?:(?:a{4294967295}){4294967295}){4294967295}", kNone},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(max_width(tree(p)), want) << p;
}

// Bytes come out in ascending order, so equal sets give equal texts. Printable ASCII is shown as
// itself, while a space and anything outside that range become hex, as in "<C3>". A set that is
// empty but nullable shows as " nullable", distinct from "none".
std::string show(const std::optional<FirstBytes>& fb) {
  if (!fb) return "none";
  std::string s;
  for (int b = 0; b < 256; ++b) {
    if (!fb->bytes[static_cast<std::size_t>(b)]) continue;
    if (b >= 0x21 && b < 0x7F) {
      s += static_cast<char>(b);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "<%02X>", b);
      s += buf;
    }
  }
  return s + (fb->nullable ? " nullable" : "");
}

// Under (?i) some ASCII letters also match a non-ASCII character, whose UTF-8 lead byte must be in
// the set: k folds with the Kelvin sign (E2 84 AA), s with the long s (C5 BF). In "a?b" the a can
// be skipped, so both letters appear. Assertions add no bytes: "(?=x)y" gives just y.
TEST(SlowPattern, FirstBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"(?P<s0>(?i:ab))|(?P<s1>[0-9x-z])", "0123456789Aaxyz"},
      {"(?P<s0>a)|(?P<s1>.)", "none"},
      {"(?P<s0>a)|(?P<s1>\\d)", "none"},
      {"a?b", "ab"},
      {"a*", "a nullable"},
      {"[\\d]", "none"},
      {"[^a]", "none"},
      {"[a-]", "-a"},
      {"[a-é]", "none"},
      {"é", "<C3>"},
      {"(?i)é", "none"},
      {"(?i)k", "Kk<E2>"},
      {"(?i)s", "Ss<C5>"},
      {"(?i)i", "Ii<C4>"},
      {"(?i:[a-c])", "ABCabc"},
      {"(?i:[k])", "Kk<E2>"},
      {"\\bfoo", "f"},
      {"(?=x)y", "y"},
      {"(a)\\1", "a"},
      {"", " nullable"},
      {"a|", "a nullable"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(show(first_bytes(tree(p))), want) << p;
}

// The joined text puts its members in named groups, which must not change the set of first bytes.
TEST(SlowPattern, UnionTreeMatchesTheJoinedText) {
  auto a = regex::parse_pattern("(?i:ab)", {});
  auto b = regex::parse_pattern("[0-9x-z]", {});
  ASSERT_TRUE(a && b);
  auto u = regex::union_expr_tree({&*a, &*b});
  EXPECT_EQ(show(first_bytes(u)), show(first_bytes(tree("(?P<s0>(?i:ab))|(?P<s1>[0-9x-z])"))));
  EXPECT_EQ(show(first_bytes(regex::union_expr_tree({&*b}))), "0123456789xyz");
}

TEST(SlowPattern, TreesNestedToTheLimitAreReadOrFindNoRoomOnEveryStack) {
  // The tree built from the text and from a syntax tree parsed on a roomy
  // thread, and each analysis of a tree built there; then a tree deeper
  // than the parser makes, as the walks' depth guard allows.
  auto shown = [](const std::optional<std::uint64_t>& w) { return w ? std::to_string(*w) : std::string("none"); };
  // The returned strings are dropped, so no expected value is stated for these walks here.
  auto analyses = [&](const std::string& shape, const regex::ExprNode& t) {
    quenvik::testing::result_or_no_room(shape, [&] { return shown(min_width_before(t, 0)); });
    quenvik::testing::result_or_no_room(shape, [&] { return shown(max_width(t)); });
    quenvik::testing::result_or_no_room(shape, [&] { return show(first_bytes(t)); });
  };
  for (const auto& row : quenvik::testing::nested_patterns()) {
    EXPECT_EQ(quenvik::testing::result_or_no_room(row.shape,
                                                  [&] {
                                                    auto t = regex::parse_expr_tree(row.text, {});
                                                    return t ? std::string("built") : t.error().message;
                                                  }),
              "built")
        << row.shape;
    // Parsing stays outside the callable, so the conversion alone is what runs short of room
    // there.
    const auto parsed = regex::parse_pattern(row.text, {});
    ASSERT_TRUE(parsed.has_value()) << row.shape;
    EXPECT_EQ(quenvik::testing::result_or_no_room(row.shape,
                                                  [&] {
                                                    // The tree is local to the callable, so its nested
                                                    // nodes are also destroyed on that stack.
                                                    const regex::ExprNode t = regex::to_expr_tree(*parsed);
                                                    return std::string("built");
                                                  }),
              "built")
        << row.shape;
    analyses(row.shape, tree(row.text.c_str()));
  }
  regex::ExprNode deep;
  deep.kind = regex::ExprKind::Literal;
  deep.text = "a";
  // Each round makes the previous tree the first branch of a new alternation whose second branch
  // is a single AnyChar. Moving avoids copying an ever deeper tree. Both branches are one
  // character wide at each level, so the maximum stays 1 after 1000 rounds.
  for (int i = 0; i < 1000; ++i) {
    regex::ExprNode group;
    group.kind = regex::ExprKind::Alternation;
    group.children.push_back(std::move(deep));
    group.children.emplace_back().kind = regex::ExprKind::AnyChar;
    deep = std::move(group);
  }
  EXPECT_EQ(shown(max_width(deep)), "1");
  analyses("1000 alternations", deep);
}

// With the flag set, the swapped-case letters are appended after the originals, and the digit adds
// nothing. Without it the input comes back as it was, duplicates included.
TEST(SlowPattern, AsciiCaseVariants) {
  EXPECT_EQ(ascii_case_variants({'a', '1', 'B'}, true), (std::vector<std::uint8_t>{'a', '1', 'B', 'A', 'b'}));
  EXPECT_EQ(ascii_case_variants({'a', 'a'}, false), (std::vector<std::uint8_t>{'a', 'a'}));
}

TEST(SlowPattern, DelegatedPiecesKeepTheirText) {
  auto t = tree("x[a-c]\\d\\p{Lu}");
  ASSERT_EQ(t.kind, regex::ExprKind::Concat);
  // Must hold before the children are indexed, hence the fatal assertion.
  ASSERT_EQ(t.children.size(), 4u);
  EXPECT_EQ(t.children[0].kind, regex::ExprKind::Literal);
  EXPECT_EQ(t.children[1].text, "[a-c]");
  EXPECT_EQ(t.children[2].text, "\\d");
  EXPECT_EQ(t.children[3].text, "\\p{Lu}");
}

}  // namespace
}  // namespace quenvik
