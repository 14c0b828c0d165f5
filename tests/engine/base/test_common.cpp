/*
 * Checks engine basics that need no Python: the shape of a built repetition node, 64-bit
 * arithmetic that stops at a ceiling instead of wrapping, and thread ids. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "engine/base/common.h"
#include "engine/regex/hir.h"

using quenvik::regex::Hir;
using quenvik::regex::HirKind;

TEST(Hir, BuildersSetTheirKind) {
  Hir r = Hir::repeat(Hir::lit("ab"), 2, std::nullopt, false);
  EXPECT_EQ(r.kind, HirKind::Repetition);
  ASSERT_EQ(r.children.size(), 1u);
  EXPECT_EQ(r.children[0].literal(), "ab");
  EXPECT_FALSE(r.max.has_value());
  EXPECT_FALSE(r.greedy);
}

TEST(Saturating, SumsAndProductsStopAtTheLargestValue) {
  using quenvik::kSaturated;
  struct Row {
    std::uint64_t a, b, sum, product;
  };
  // Here 2^32 times 2^32 is 2^64, one more than 64 bits hold, so the product saturates while the
  // sum is a plain 2^33. Zero times the ceiling is still 0.
  const Row rows[] = {
      {0, 0, 0, 0},
      {3, 4, 7, 12},
      {kSaturated, 0, kSaturated, 0},
      {kSaturated, 1, kSaturated, kSaturated},
      {kSaturated - 1, 1, kSaturated, kSaturated - 1},
      {kSaturated - 1, 2, kSaturated, kSaturated},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, (std::uint64_t{1} << 33), kSaturated},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(quenvik::saturating_add(r.a, r.b), r.sum) << r.a << " + " << r.b;
    EXPECT_EQ(quenvik::saturating_add(r.b, r.a), r.sum) << r.b << " + " << r.a;
    EXPECT_EQ(quenvik::saturating_mul(r.a, r.b), r.product) << r.a << " * " << r.b;
    EXPECT_EQ(quenvik::saturating_mul(r.b, r.a), r.product) << r.b << " * " << r.a;
  }
}

TEST(ThreadIds, AreDistinctAndNonZero) {
  using quenvik::current_thread_id;
  std::uint64_t here = current_thread_id();
  EXPECT_NE(here, 0u);
  EXPECT_EQ(current_thread_id(), here);
  std::uint64_t there = 0;
  // The join comes before `there` is read, so the plain variable needs no lock.
  std::thread([&] { there = current_thread_id(); }).join();
  EXPECT_NE(there, 0u);
  EXPECT_NE(there, here);
}
