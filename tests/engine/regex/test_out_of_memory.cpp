// Running out of memory in the regex layer: a lazy DFA search that fails at
// any allocation leaves its cache sound for the next search (the map of
// states and the rows that it indexes are changed together or not at all),
// and a pool value given back when its stack cannot grow is dropped instead
// of throwing from a destructor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/regex/pool.h"
#include "tests/engine/support/failing_allocator.h"
#include "tests/engine/support/regex_engines.h"

using namespace regex_engines;
using failing_allocator::fail_after;
using failing_allocator::stop_failing;

namespace {

// The matches of anchored searches from each token end to the next.
std::vector<std::string> tokens_of(const LazyDfa& dfa, LazyCache& cache, const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    Result m = search_all(dfa, cache, text, pos);
    out.push_back(show(m));
    if (!m || m->end <= pos) break;
    pos = m->end;
  }
  return out;
}

TEST(RegexOutOfMemory, ALazyDfaSearchThatRunsOutOfMemoryLeavesItsCacheSound) {
  auto hirs = parse_all({"[a-z_][a-z0-9_]*", "[0-9]+(\\.[0-9]+)?", "\\s+", "\"[^\"]*\"", "[(){}=+*/-]"}, kI);
  auto nfa = std::make_shared<const Nfa>(*compile_nfa(hirs));
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += "x" + std::to_string(i * 7919) + " = \"s\" + (k_" + std::to_string(i) + "*3.25)\n";
  // The smallest capacity clears the cache on the way, so failures also meet
  // a cache being cleared and refilled.
  for (std::size_t capacity : {kDefaultLazyCapacity, LazyDfa::min_capacity(*nfa)}) {
    auto dfa = *LazyDfa::build(nfa, capacity);
    const auto cache_without_failures = dfa->new_cache();
    const std::vector<std::string> expected = tokens_of(*dfa, *cache_without_failures, text);
    int failures = 0;
    for (long n = 0;; ++n) {
      auto cache = dfa->new_cache();
      fail_after(n);
      try {
        (void)tokens_of(*dfa, *cache, text);
        stop_failing();
        break;
      } catch (const std::bad_alloc&) {
        stop_failing();
        ++failures;
      }
      ASSERT_EQ(tokens_of(*dfa, *cache, text), expected) << "capacity " << capacity << ", failed at allocation " << n;
    }
    EXPECT_GT(failures, 10) << capacity;
  }
}

struct Value {
  int serial;
};

TEST(RegexOutOfMemory, AValueGivenBackWhenItsStackCannotGrowIsDropped) {
  int made = 0;
  Pool<Value> pool([&] { return std::make_unique<Value>(Value{made++}); });
  auto owner = pool.get();
  {
    // Not the owner's value: given back onto a stack, which has no room yet.
    auto nested = pool.get();
    fail_after(0);
  }
  stop_failing();
  EXPECT_EQ(pool.stacked(), 0u);
  {
    auto again = pool.get();
  }
  EXPECT_EQ(pool.stacked(), 1u);
  EXPECT_EQ(made, 3);
}

}  // namespace
