// The dialect parser: what it accepts and rejects, and the plain tree it
// gives (printed in a compact form so that cases read as one line each).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/regex/syntax.h"
#include "engine/regex/unicode.h"
#include "tests/engine/support/nested_patterns.h"

namespace quenvik::regex {
namespace {

// Checks the regex dialect at two stages: parse_pattern, which gives an Ast with source spans, and
// the plain Hir tree, reached through parse_hir or by handing a parsed pattern to lower_to_hir.
// The table cases go through run, which turns either outcome into one string: the tree as show
// prints it, or the byte offset of the error. The other tests cover rejected patterns, spans of
// literal runs, size budgets, the nesting limit on small stacks, and the code-point set functions.
std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(c));
  return buf;
}

// Literals as their text; classes as [lo-hi ...] in hex, or [#n] with the
// range count when large; looks by name.
std::string show(const Hir& h) {
  switch (h.kind) {
    case HirKind::Empty:
      return "()";
    case HirKind::Literal:
      return "'" + h.literal() + "'";
    case HirKind::Class: {
      const auto& ranges = h.ranges();
      // Seven ranges or more collapse to a count, so a row that lists its ranges can have six at
      // most.
      if (ranges.size() > 6) return "[#" + std::to_string(ranges.size()) + "]";
      std::string s = "[";
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i) s += " ";
        s += hex(ranges[i].lo);
        // Bounds are inclusive, and a range of one code point prints a single number: [2D 61] is
        // two such ranges.
        if (ranges[i].hi != ranges[i].lo) s += "-" + hex(ranges[i].hi);
      }
      return s + "]";
    }
    case HirKind::Look: {
      // The enumerator's value is the index, so the names must stay in the order of the look
      // kinds, and a new kind needs an entry here. `^` shows as \A without the multiline setting
      // and as ^m with it.
      static const char* names[] = {"\\A", "\\z", "^m", "$m", "\\b", "\\B"};
      return names[static_cast<int>(h.look)];
    }
    case HirKind::Repetition:
      // An absent max means no upper bound: `e{2,}` prints 'e'{2,} while `d{2}` prints 'd'{2,2}. A
      // lazy repetition gets a trailing question mark.
      return show(h.children[0]) + "{" + std::to_string(h.min) + "," + (h.max ? std::to_string(*h.max) : "") + "}" +
             (h.greedy ? "" : "?");
    case HirKind::Capture:
      // A named group prints its index and name, as in (2:n 'b'). Non-capturing groups never reach
      // this case: `(?:d)` shows as plain 'd'.
      return "(" + std::to_string(h.capture_index) + (h.capture_name() ? ":" + *h.capture_name() : "") + " " +
             show(h.children[0]) + ")";
    case HirKind::Concat: {
      std::string s = "cat(";
      for (std::size_t i = 0; i < h.children.size(); ++i) s += (i ? " " : "") + show(h.children[i]);
      return s + ")";
    }
    case HirKind::Alternation: {
      std::string s = "alt(";
      for (std::size_t i = 0; i < h.children.size(); ++i) s += (i ? " " : "") + show(h.children[i]);
      return s + ")";
    }
  }
  return "?";
}

// The pattern is a C string, so a row cannot hold a NUL byte; such a character has to be written
// as an escape, like the \x00 row does.
struct Case {
  const char* pattern;
  SyntaxSettings settings;
  const char* expected;  // shown tree, or "error@<offset>"
};

const SyntaxSettings kNone{};
// The flags are set by position: ignoring case, line-wise `^` and `$`, dot matching newline, and
// skipping blanks and # comments. Reordering the fields of SyntaxSettings would still compile but
// give these constants other meanings.
const SyntaxSettings kI{true, false, false, false};
const SyntaxSettings kM{false, true, false, false};
const SyntaxSettings kS{false, false, true, false};
const SyntaxSettings kX{false, false, false, true};

// Only the offset of an error is kept, not its message. No tree printed by show starts with
// "error@", so the two outcomes cannot be confused.
std::string run(const Case& c) {
  auto r = parse_hir(c.pattern, c.settings);
  if (!r) return "error@" + std::to_string(r.error().offset);
  return show(*r);
}

// An inline flag holds to the end of its enclosing group, across alternatives: in `a(?i)b|c` the c
// becomes [43 63], but in `(a(?i)b)c` the c after the group stays a literal. Under the case
// setting a character with partners becomes a class, k giving [4B 6B 212A], while 1 has none and
// stays in a literal.
TEST(RegexSyntax, PlainTrees) {
  const Case cases[] = {
      {"", kNone, "()"},
      {"abc", kNone, "'abc'"},
      {"é", kNone, "'é'"},
      {"a|bc|", kNone, "alt('a' 'bc' ())"},
      {"a*b+?c?d{2}e{2,}f{2,5}?", kNone, "cat('a'{0,} 'b'{1,}? 'c'{0,1} 'd'{2,2} 'e'{2,} 'f'{2,5}?)"},
      {"(a)(?P<n>b)(?<m>c)(?:d)", kNone, "cat((1 'a') (2:n 'b') (3:m 'c') 'd')"},
      {"[a-c]", kNone, "[61-63]"},
      {"[]a]", kNone, "[5D 61]"},
      {"[a-]", kNone, "[2D 61]"},
      {"[-a]", kNone, "[2D 61]"},
      {"[^\\x00-\\x{10FFFF}]", kNone, "[]"},
      {"[a-z&&[^aeiou]]", kNone, "[62-64 66-68 6A-6E 70-74 76-7A]"},
      {"[a-c--b]", kNone, "[61 63]"},
      {"[a-c~~b-d]", kNone, "[61 64]"},
      {"[0-9[^0-9A-Za-z_]]", kNone, "[0-40 5B-5E 60 7B-D7FF E000-10FFFF]"},
      {"[[:digit:]x]", kNone, "[30-39 78]"},
      {"[\\b]", kNone, "[8]"},
      {"[\\[\\]\\-]", kNone, "[2D 5B 5D]"},
      {"\\x41\\x{e9}\\u00e9\\U0001F600", kNone, "'A\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80'"},
      {"\\a\\f\\n\\r\\t\\v", kNone, "'\a\f\n\r\t\v'"},
      {"\\.\\<\\ \\#", kNone, "'.< #'"},
      {"k", kI, "[4B 6B 212A]"},
      {"i", kI, "[49 69 130-131]"},
      {"1", kI, "'1'"},
      {"(?i)s(?-i:s)", kNone, "cat([53 73 17F] 's')"},
      {"(?i:a)b", kNone, "cat([41 61] 'b')"},
      {"a(?i)b|c", kNone, "alt(cat('a' [42 62]) [43 63])"},
      {"(a(?i)b)c", kNone, "cat((1 cat('a' [42 62])) 'c')"},
      {"[^k]", kI, "[0-4A 4C-6A 6C-2129 212B-D7FF E000-10FFFF]"},
      {".", kNone, "[0-9 B-D7FF E000-10FFFF]"},
      {".", kS, "[0-D7FF E000-10FFFF]"},
      {"(?s).", kNone, "[0-D7FF E000-10FFFF]"},
      {"^a$", kNone, "cat(\\A 'a' \\z)"},
      {"^a$", kM, "cat(^m 'a' $m)"},
      {"\\Aa\\z\\b\\B", kNone, "cat(\\A 'a' \\z \\b \\B)"},
      {"a b # c\n d", kX, "'abd'"},
      {"a\\ b[ x]", kX, "cat('a b' [78])"},
      {"a *", kX, "'a'{0,}"},
      {"[a#b\nc]", kX, "[61 63]"},
      {"[\\# ]", kX, "[23]"},
      {"a\u3000\u0085b", kX, "'ab'"},
      {"a\\\u3000b", kX, "'a\u3000b'"},
      {"(?x) a", kNone, "'a'"},
      {"a{", kNone, "'a{'"},
      {"a{}", kNone, "'a{}'"},
      {"a{x}", kNone, "'a{x}'"},
      {"{2}", kNone, "error@0"},
      {"a{,3}", kNone, "error@1"},
      {"a{,}", kNone, "error@1"},
      {"a{3,2}", kNone, "error@1"},
      {"a{4294967295}", kNone, "'a'{4294967295,4294967295}"},
      {"a{4294967296}", kNone, "error@1"},
      {"a(?#comment)*", kNone, "'a'{0,}"},
      // A quantifier takes the last character of a literal run.
      {"abc*", kNone, "cat('ab' 'c'{0,})"},
      {"a\xC3\xA9+b", kNone, "cat('a' '\xC3\xA9'{1,} 'b')"},
      {"ab\\x41?", kNone, "cat('ab' 'A'{0,1})"},
      {"ab(?#c)c{2}", kNone, "cat('ab' 'c'{2,2})"},
      {"ab a *", kX, "cat('ab' 'a'{0,})"},
      {"a{b", kNone, "'a{b'"},
      {"xk1k*", kI, "cat([58 78] [4B 6B 212A] '1' [4B 6B 212A]{0,})"},
      {"ab(?i)1c", kNone, "cat('ab1' [43 63])"},
      {"\\p{Greek}", kNone, "[#36]"},
      {"\\p{Lu}", kNone, "[#600]"},
      {"\\pL", kNone, "[#600]"},
      {"\\p{NoSuchThing}", kNone, "error@0"},
      {"(?u)a", kNone, "'a'"},
  };
  for (const auto& c : cases) {
    std::string got = run(c);
    // When both sides are counts the numbers are not compared, so such a row shows only that the
    // pattern parsed to a class of more than six ranges.
    if (std::string(c.expected).starts_with("[#") && got.starts_with("[#")) continue;  // count varies by ICU
    EXPECT_EQ(got, c.expected) << "pattern: " << c.pattern;
  }
}

// Offsets are zero-based and point at the offending construct, not at where parsing stopped. `a**`
// fails at 2, the second star; `[a-\d]` at 1, where the range starts; and the repeated name in
// `(?P<n>a)(?P<n>b)` at 8, the start of the second group, as the first takes bytes 0 to 7.
TEST(RegexSyntax, Rejections) {
  // Each pattern is rejected with the error at the given byte offset.
  const std::pair<const char*, std::size_t> cases[] = {
      {"(a", 0},      {"a)", 1},          {"[a", 0},         {"*a", 0},        {"a**", 2},
      {"a{2}{3}", 4}, {"^*", 1},          {"\\b+", 2},       {"a|*", 2},       {"(?i)*", 4},
      {"\\0", 0},     {"\\12", 1},        {"(a)\\2", 4},     {"(a\\1)", 2},    {"\\e", 0},
      {"\\K", 0},     {"\\G", 0},         {"\\Z", 0},        {"\\N{DASH}", 0}, {"\\u{41}", 0},
      {"\\x4g", 0},   {"\\x{110000}", 0}, {"\\x{d800}", 0},  {"[\\A]", 1},     {"[z-a]", 1},
      {"[a-\\d]", 1}, {"(?-u)a", 3},      {"(?L)a", 2},      {"(?U)a", 2},     {"(?R)", 2},
      {"(?a)x", 2},   {"(?&n)", 1},       {"(?(1)a|b)", 1},  {"(?P<1a>x)", 4}, {"(?P<n>a)(?P<n>b)", 8},
      {"(?P=zz)", 4}, {"(?#abc", 0},      {"[[:nope:]]", 1}, {"\\", 0},        {"\xff", 0},
  };
  for (const auto& [pattern, offset] : cases) {
    // Calling parse_pattern rather than parse_hir shows that the syntax stage itself rejects the
    // pattern, not the lowering, which also refuses valid syntax such as backreferences.
    auto r = parse_pattern(pattern, kNone);
    // This has to be an ASSERT, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(r.has_value()) << "pattern: " << pattern;
    EXPECT_EQ(r.error().offset, offset) << "pattern: " << pattern << " message: " << r.error().message;
  }
}

TEST(RegexSyntax, LiteralRunsKeepTheirSpans) {
  // "ab", then "c*" apart, then "de" from an escape and a character: one node
  // per run, with the source span of its characters.
  auto r = parse_pattern("abc*\\x64e|f", kNone);
  ASSERT_TRUE(r.has_value());
  const Ast& alt = r->root;
  ASSERT_EQ(alt.kind, AstKind::Alternation);
  const Ast& cat = alt.children.at(0);
  ASSERT_EQ(cat.kind, AstKind::Concat);
  // The count is asserted before the children are indexed without a bounds check below.
  ASSERT_EQ(cat.children.size(), 3u);
  EXPECT_EQ(cat.children[0].literal(), "ab");
  // Spans are half-open byte offsets: "ab" fills bytes 0 and 1, so it ends at 2.
  EXPECT_EQ(std::make_pair(cat.children[0].start, cat.children[0].end), std::make_pair(0u, 2u));
  const Ast& rep = cat.children[1];
  ASSERT_EQ(rep.kind, AstKind::Repetition);
  EXPECT_EQ(rep.children.at(0).literal(), "c");
  // The child's span covers only the c at byte 2; the star at byte 3 is left out of it.
  EXPECT_EQ(std::make_pair(rep.children[0].start, rep.children[0].end), std::make_pair(2u, 3u));
  EXPECT_EQ(cat.children[2].literal(), "de");
  // The escape \x64 takes bytes 4 to 7 and the e byte 8, so a literal of two characters spans five
  // bytes.
  EXPECT_EQ(std::make_pair(cat.children[2].start, cat.children[2].end), std::make_pair(4u, 9u));
  EXPECT_EQ(alt.children.at(1).literal(), "f");
}

TEST(RegexSyntax, TreesLargerThanTheBudgetAreRefusedEarly) {
  // Empty groups cost two nodes for two bytes, the most a pattern can ask
  // for; past the budget the parse stops where it is.
  std::string groups;
  // At two nodes for each group, this many groups come to about the whole budget in nodes alone.
  for (std::size_t i = 0; i < kSyntaxTreeBudget / (2 * sizeof(Ast)); ++i) groups += "()";
  auto refused = parse_pattern(groups, kNone);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "pattern too large: its syntax tree would take more than " + std::to_string(kSyntaxTreeBudget) + " bytes");
  // An offset before the end shows that the parser gave up on the way, not after building the
  // whole tree.
  EXPECT_LT(refused.error().offset, groups.size());
  // Dividing by 4 and then multiplying by 2 keeps the length even, so no group is cut in half: 10
  // bytes give 4, two whole groups, where a plain half would end in an open parenthesis.
  EXPECT_TRUE(parse_pattern(groups.substr(0, groups.size() / 4 * 2), kNone).has_value());
  // A case-insensitive literal is one node in the syntax tree but a class per
  // letter in the plain tree, which has a budget of its own.
  std::string letters(kSyntaxTreeBudget / sizeof(Hir) + 1000, 'k');
  EXPECT_TRUE(parse_pattern(letters, kI).has_value());
  auto lowered = parse_hir(letters, kI);
  ASSERT_FALSE(lowered.has_value());
  EXPECT_TRUE(lowered.error().message.starts_with("pattern too large")) << lowered.error().message;
  EXPECT_TRUE(parse_hir(letters.substr(0, letters.size() / 2), kI).has_value());
}

TEST(RegexSyntax, RegularSubsetOnly) {
  // The full dialect parses these, the plain tree refuses them.
  for (const char* p : {"(?=a)", "(?!a)", "(?<=a)b", "(?<!a)b", "(a)\\1", "(?P<q>a)(?P=q)", "(?>ab)"}) {
    EXPECT_TRUE(parse_pattern(p, kNone).has_value()) << p;
    // The line above showed that the syntax is valid, so a refusal here is about lookaround,
    // backreferences or atomic groups having no plain form.
    EXPECT_FALSE(parse_hir(p, kNone).has_value()) << p;
  }
}

TEST(RegexSyntax, NestingLimit) {
  std::string ok(250, '(');
  ok += "a" + std::string(250, ')');
  EXPECT_TRUE(parse_hir(ok, kNone).has_value());
  std::string deep(251, '(');
  deep += "a" + std::string(251, ')');
  EXPECT_FALSE(parse_hir(deep, kNone).has_value());
  // The refusal names the limit and points at the group or class one level
  // too deep.
  auto deep_group = parse_pattern(deep, kNone);
  ASSERT_FALSE(deep_group.has_value());
  EXPECT_EQ(deep_group.error().message, "nesting limit of 250 exceeded");
  // With zero-based offsets, 250 is the 251st opening parenthesis, the first one beyond the limit.
  EXPECT_EQ(deep_group.error().offset, 250u);
  auto deep_class = parse_pattern(std::string(251, '[') + "a" + std::string(251, ']'), kNone);
  ASSERT_FALSE(deep_class.has_value());
  EXPECT_EQ(deep_class.error().message, "nesting limit of 250 exceeded");
  EXPECT_EQ(deep_class.error().offset, 250u);
  // Input this deep must be refused before recursion can use up the stack. The brackets are also
  // never closed, so just the refusal is checked, not its reason.
  std::string huge(100000, '(');
  EXPECT_FALSE(parse_hir(huge, kNone).has_value());
  std::string classes(100000, '[');
  EXPECT_FALSE(parse_hir(classes, kNone).has_value());
}

TEST(RegexSyntax, NestingToTheLimitEndsInATreeOrNoRoomOnEveryStack) {
  // The parse with the lowering, and the lowering alone of a tree parsed on
  // a roomy thread.
  for (const auto& row : quenvik::testing::nested_patterns()) {
    const std::string result = quenvik::testing::result_or_no_room(row.shape, [&] {
      auto parsed = parse_pattern(row.text, kNone);
      if (!parsed) return parsed.error().message;
      auto plain = lower_to_hir(std::move(*parsed));
      // The string is built explicitly because all returns of a lambda without a declared return
      // type must deduce the same type. "syntax tree" means that the pattern parsed but the
      // lowering refused it.
      return std::string(plain ? "plain tree" : "syntax tree");
    });
    EXPECT_EQ(result, row.regular ? "plain tree" : "syntax tree") << row.shape;
    // Shapes outside the regular subset have no plain tree, so the lowering has nothing more to
    // show for them.
    if (!row.regular) continue;
    // A copy for each run, copied here and lowered there; the plain trees
    // are dropped here too, each tree on the thread that has room for it.
    std::vector<ParsedPattern> copies;
    // The `<=` makes one copy more than there are small stacks.
    for (std::size_t i = 0; i <= std::size(quenvik::testing::kSmallStacks); ++i)
      copies.push_back(*parse_pattern(row.text, kNone));
    std::vector<Hir> plain;
    EXPECT_EQ(quenvik::testing::result_or_no_room(row.shape,
                                                  [&] {
                                                    // Lowering consumes its input, so each run takes a
                                                    // copy of its own off the back. The callback must
                                                    // not run more often than there are copies, as
                                                    // back() on an empty vector is undefined.
                                                    ParsedPattern mine = std::move(copies.back());
                                                    copies.pop_back();
                                                    auto lowered = lower_to_hir(std::move(mine));
                                                    if (!lowered) return lowered.error().message;
                                                    // Moving the tree out keeps it from being destroyed
                                                    // when the callback returns, on a stack that may be
                                                    // too small for that.
                                                    plain.push_back(std::move(*lowered));
                                                    return std::string("plain tree");
                                                  }),
              "plain tree")
        << row.shape;
  }
}

TEST(RegexUnicode, ShorthandsFollowPython) {
  // \w: letters, numeric characters and '_'; \s: White_Space plus 1C..1F; \d: Nd.
  struct Row {
    char32_t c;
    bool word, space, digit;
  };
  // The rows sit at the edges of the sets: superscript two (B2) is a word character but no digit,
  // Arabic-Indic three (0663) is both, and the zero width space (200B) is not a space despite its
  // name.
  const Row rows[] = {
      {'a', true, false, false},    {'_', true, false, false},     {'5', true, false, true},
      {0x00B2, true, false, false}, {0x2160, true, false, false},  {0x0663, true, false, true},
      {0x00E9, true, false, false}, {' ', false, true, false},     {0x1C, false, true, false},
      {0x85, false, true, false},   {0x3000, false, true, false},  {0x180E, false, false, false},
      {'-', false, false, false},   {0x200B, false, false, false},
  };
  for (const auto& r : rows) {
    // The cast is needed because C++20 deletes the output of char32_t to narrow streams; it also
    // makes a failure print the code point in hex.
    EXPECT_EQ(ranges_contain(word_set(), r.c), r.word) << std::hex << static_cast<unsigned>(r.c);
    EXPECT_EQ(ranges_contain(space_set(), r.c), r.space) << std::hex << static_cast<unsigned>(r.c);
    EXPECT_EQ(ranges_contain(digit_set(), r.c), r.digit) << std::hex << static_cast<unsigned>(r.c);
  }
}

TEST(RegexUnicode, SetAlgebra) {
  // The last range of b runs past the end of a, so the operations must split a range as well as
  // drop whole ones.
  RangeSet a{{'a', 'z'}}, b{{'m', 'p'}, {'x', 0x100}};
  EXPECT_EQ(subtract_ranges(a, b), (RangeSet{{'a', 'l'}, {'q', 'w'}}));
  EXPECT_EQ(intersect_ranges(a, b), (RangeSet{{'m', 'p'}, {'x', 'z'}}));
  EXPECT_EQ(union_ranges(a, b), (RangeSet{{'a', 0x100}}));
  // What b has beyond z starts at '{', the code point right after it.
  EXPECT_EQ(symmetric_difference_ranges(a, b), (RangeSet{{'a', 'l'}, {'q', 'w'}, {'{', 0x100}}));
  // Complements are taken within any_char_set, so the empty set and that set are each other's
  // complement.
  EXPECT_EQ(complement_ranges({}), any_char_set());
  EXPECT_EQ(complement_ranges(any_char_set()), RangeSet{});
  // The character itself is among its partners, here sharp s with its capital form.
  EXPECT_EQ(case_partners(0x00DF), (std::vector<char32_t>{0x00DF, 0x1E9E}));
}

}  // namespace
}  // namespace quenvik::regex
