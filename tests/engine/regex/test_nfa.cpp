// The NFA compiler on hand-built syntax trees: constructs the pattern parser
// never produces (empty alternations and classes, inverted counts, deep
// trees), its limits, and its byte classes; NFAs of single patterns joined
// into the NFA of their list.
#include <gtest/gtest.h>

#include "engine/regex/dense_dfa.h"
#include "engine/regex/nfa.h"
#include "engine/regex/pikevm.h"
#include "engine/regex/syntax.h"
#include "tests/engine/support/nested_patterns.h"

using namespace quenvik::regex;

namespace {

// Compiles syntax trees to NFAs and checks what they match, which limits refuse them, and how
// their states and byte classes are laid out. Match expectations go through run(), which compiles
// one tree as a one-pattern list and searches it with the PikeVm from pos. Unless the NFA holds a
// word-boundary look, a DenseDfa built from the same NFA must give the same answer, so those rows
// check two engines at once. run() reads the compile result unchecked and so takes only trees that
// compile; the limit and joining tests call compile_nfa and join_nfas themselves.
std::optional<AutomatonMatch> run(const Hir& h, std::string_view text, std::size_t pos = 0) {
  std::vector<Hir> hs{h};
  auto nfa = std::make_shared<const Nfa>(*compile_nfa(hs));
  PikeVm vm(nfa);
  auto cache = vm.new_cache();
  auto want = vm.search(*cache, text, pos);
  if (!nfa->has_word_boundary()) {
    auto dense = DenseDfa::build(*nfa);
    EXPECT_EQ(dense.value()->search(text, pos), want);
  }
  return want;
}

TEST(RegexNfa, ConstructsTheParserNeverWrites) {
  // An alternation without branches and a class without ranges match nothing, not even the empty
  // string. An empty concatenation is the opposite case: it matches the empty string at pos,
  // giving {0, 0}.
  EXPECT_FALSE(run(Hir::alternation({}), "a"));
  EXPECT_FALSE(run(Hir::cls({}), "a"));
  EXPECT_FALSE(run(Hir::concat({Hir::lit("a"), Hir::cls({})}), "a"));
  EXPECT_EQ(run(Hir::concat({}), "a"), (AutomatonMatch{0, 0}));
  EXPECT_EQ(run(Hir::capture(Hir::lit("ab"), 1, "x"), "ab"), (AutomatonMatch{0, 2}));
  // Zero repetitions match the empty string, so the result ends at 0 although an "a" stands there.
  EXPECT_EQ(run(Hir::repeat(Hir::lit("a"), 0, 0), "aa"), (AutomatonMatch{0, 0}));
  // Ranges past the last scalar value or over the surrogates are cut.
  EXPECT_EQ(run(Hir::cls({{0xD000, 0x10FFFF + 5}}), "\xEE\x80\x80"), (AutomatonMatch{0, 3}));
  // The text holds the three bytes that would encode U+D800. The whole range is surrogates, so
  // cutting leaves an empty class; in the row above, U+E000 lies just past the surrogates and
  // still matches.
  EXPECT_FALSE(run(Hir::cls({{0xD800, 0xDFFF}}), "\xED\xA0\x80"));
}

TEST(RegexNfa, EveryLookKindAtTheEdgesOfTheText) {
  struct Row {
    Look look;
    const char* text;
    std::size_t pos;
    bool holds;
  };
  // The search has to try pos alone: End at 1 of "ab" is expected to fail although it would hold
  // at 2. The looks also read the byte before pos, as StartLine at 2 of "a\nb" does.
  const Row rows[] = {
      {Look::Start, "ab", 0, true},
      {Look::Start, "ab", 1, false},
      {Look::End, "ab", 2, true},
      {Look::End, "ab", 1, false},
      {Look::StartLine, "a\nb", 2, true},
      {Look::StartLine, "a\nb", 1, false},
      {Look::EndLine, "a\nb", 1, true},
      {Look::EndLine, "a\nb", 2, false},
      {Look::WordBoundary, "a b", 1, true},
      {Look::WordBoundary, "ab", 1, false},
      {Look::NotWordBoundary, "ab", 1, true},
      {Look::NotWordBoundary, "", 0, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(run(Hir::look_at(r.look), r.text, r.pos).has_value(), r.holds)
        << static_cast<int>(r.look) << " at " << r.pos << " of " << r.text;
  }
}

TEST(RegexNfa, TreesNestedToTheLimitCompileOrFindNoRoomOnEveryStack) {
  // Trees parsed on a roomy thread, so that the compiler's own levels meet
  // the small stacks.
  for (const auto& row : quenvik::testing::nested_patterns()) {
    if (!row.regular) continue;
    auto plain = parse_hir(row.text, {});
    ASSERT_TRUE(plain.has_value()) << row.shape;
    // A one-element view of the parsed tree; plain must outlive the call below, whose lambda reads
    // the tree through this span.
    const std::span<const Hir> patterns(&*plain, 1);
    // A compile error becomes "refused", which differs from the expected "compiled", so a tree
    // that the compiler turns away with an error fails the test.
    const std::string result = quenvik::testing::result_or_no_room(
        row.shape, [&] { return compile_nfa(patterns) ? std::string("compiled") : std::string("refused"); });
    EXPECT_EQ(result, "compiled") << row.shape;
  }
}

TEST(RegexNfa, LimitsAreReportedAsErrors) {
  std::vector<Hir> inverted{Hir::repeat(Hir::lit("a"), 3, 2)};
  EXPECT_FALSE(compile_nfa(inverted).has_value());
  Hir deep = Hir::lit("a");
  // The inclusive bound wraps the literal in kNfaDepthLimit + 1 captures, one more than the limit.
  // Each round moves the tree built so far into a new root.
  for (std::size_t i = 0; i <= kNfaDepthLimit; ++i) deep = Hir::capture(std::move(deep), 1, std::nullopt);
  std::vector<Hir> deep_list{std::move(deep)};
  auto r = compile_nfa(deep_list);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "pattern nested too deeply");
  // 100000 copies of "abc" are 300000 literal bytes. The limit of 1 << 20 leaves about 3.5 units
  // for each of them, which is too little, while 64 << 20 leaves about 223.
  std::vector<Hir> big{Hir::repeat(Hir::lit("abc"), 100000, 100000)};
  EXPECT_FALSE(compile_nfa(big, 1 << 20).has_value());
  EXPECT_TRUE(compile_nfa(big, 64 << 20).has_value());
}

TEST(RegexNfa, ByteClassesSplitOnlyWhereSomethingDiffers) {
  std::vector<Hir> letters{Hir::cls({{'a', 'z'}})};
  auto a = compile_nfa(letters);
  EXPECT_EQ(a->byte_classes().count, 3u);  // below a, a-z, above z
  EXPECT_EQ(a->byte_classes().map['a'], a->byte_classes().map['q']);
  std::vector<Hir> lines{Hir::concat({Hir::cls({{'a', 'z'}}), Hir::look_at(Look::EndLine)})};
  auto b = compile_nfa(lines);
  // The five classes are the bytes below '\n', '\n' itself, those from there up to '`', a-z, and
  // those above 'z'.
  EXPECT_EQ(b->byte_classes().count, 5u);  // '\n' gets a class of its own
  EXPECT_NE(b->byte_classes().map['\n'], b->byte_classes().map['\t']);
  // Classes are numbered in byte order, so byte 255 is in the last one.
  EXPECT_EQ(b->byte_classes().map[255], b->byte_classes().count - 1);
}

// The joined NFA is the compiled one, state for state, with the same size
// accounting: each list compiled whole, and joined from its patterns
// compiled alone.
TEST(RegexNfa, JoinedSinglePatternsAreTheListCompiledWhole) {
  const std::vector<std::vector<std::string>> lists = {
      {"[a-z_]\\w*", "(?m)^#[^\\n]*$", "\\d+(\\.\\d*)?", "==|=", "(a|)*b", "x{2,4}?y", "\\bif\\b"},
      {"a"},
      {"[\\p{L}]+", "\\A\\s+\\z"},
  };
  // States refer to each other by index, so next and the alternates agree only if both NFAs number
  // their states alike. An NFA that matches the same texts with its states in another order counts
  // as different.
  auto same = [](const Nfa& a, const Nfa& b) {
    if (a.states().size() != b.states().size() || a.pattern_count() != b.pattern_count()) return false;
    for (std::size_t i = 0; i < a.states().size(); ++i) {
      const NfaState &x = a.states()[i], &y = b.states()[i];
      if (x.kind != y.kind || x.look != y.look || x.next != y.next || x.first != y.first || x.count != y.count ||
          x.pattern != y.pattern || x.loop != y.loop)
        return false;
      // The fields compared above don't include the transitions themselves, so they are compared
      // one by one. ty is indexed up to the size of tx, which is why count is compared first.
      if (x.kind == NfaKind::Sparse) {
        auto tx = a.transitions(x), ty = b.transitions(y);
        for (std::size_t k = 0; k < tx.size(); ++k)
          if (tx[k].lo != ty[k].lo || tx[k].hi != ty[k].hi || tx[k].next != ty[k].next) return false;
      }
      if (x.kind == NfaKind::Union) {
        auto ax = a.alternates(x), ay = b.alternates(y);
        if (!std::equal(ax.begin(), ax.end(), ay.begin())) return false;
      }
    }
    for (std::size_t p = 0; p < a.pattern_count(); ++p)
      if (a.start_pattern(static_cast<PatternId>(p)) != b.start_pattern(static_cast<PatternId>(p))) return false;
    return a.start_all() == b.start_all() && a.looks() == b.looks() && a.charged() == b.charged() &&
           a.byte_classes().map == b.byte_classes().map && a.byte_classes().count == b.byte_classes().count;
  };
  for (const auto& list : lists) {
    std::vector<Hir> hirs;
    std::vector<Nfa> alone;
    for (const std::string& p : list) {
      hirs.push_back(*parse_hir(p, {}));
      // The span points into hirs and is used up within this call; the next push_back may move the
      // elements.
      alone.push_back(*compile_nfa(std::span<const Hir>(&hirs.back(), 1)));
    }
    // The pointers are taken only after alone is complete, because a push_back that reallocates
    // would leave earlier ones dangling.
    std::vector<const Nfa*> parts;
    for (const Nfa& n : alone) parts.push_back(&n);
    auto whole = compile_nfa(hirs);
    auto joined = join_nfas(parts);
    ASSERT_TRUE(whole && joined) << list[0];
    EXPECT_TRUE(same(*whole, *joined)) << list[0];
    // Refused by the same limits, with the same message.
    for (std::size_t limit : {whole->charged() - 1, whole->charged()}) {
      // The two limits are the exact charged size and one less, so a join that charged even one
      // unit more than the whole compile would be refused where the compile is accepted.
      auto w = compile_nfa(hirs, limit);
      auto j = join_nfas(parts, limit);
      ASSERT_EQ(w.has_value(), j.has_value()) << list[0] << " under " << limit;
      if (!w) {
        EXPECT_EQ(w.error(), j.error());
      }
    }
  }
  // Each part must be the NFA of a single pattern. A part with two throws InternalError instead of
  // returning an error as an exceeded limit does.
  const Nfa two = *compile_nfa(std::vector<Hir>{Hir::lit("a"), Hir::lit("b")});
  EXPECT_THROW(join_nfas(std::vector<const Nfa*>{&two}), quenvik::InternalError);
}

}  // namespace
