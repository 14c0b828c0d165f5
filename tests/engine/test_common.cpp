/*
 * Checks that the repetition builder keeps its child, an absent upper bound and the non-greedy
 * flag as given.
 */
#include <gtest/gtest.h>

#include "engine/common.h"
#include "engine/regex/hir.h"

using quenvik::regex::Hir;
using quenvik::regex::HirKind;

TEST(Hir, BuildersSetTheirKind) {
  Hir r = Hir::repeat(Hir::lit("ab"), 2, std::nullopt, false);
  EXPECT_EQ(r.kind, HirKind::Repetition);
  ASSERT_EQ(r.children.size(), 1u);
  EXPECT_EQ(r.children[0].literal, "ab");
  EXPECT_FALSE(r.max.has_value());
  EXPECT_FALSE(r.greedy);
}
