// The per-thread scratch pool and the lookup of lazy-DFA caches by identity.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "engine/regex/lazy_dfa.h"
#include "engine/regex/pool.h"
#include "engine/regex/syntax.h"

using namespace quenvik::regex;

namespace {

struct Value {
  int serial;
};

TEST(RegexPool, OwnerThreadReusesItsDedicatedValue) {
  int made = 0;
  Pool<Value> pool([&] { return std::make_unique<Value>(Value{made++}); });
  EXPECT_FALSE(pool.has_owner());
  Value* first;
  {
    auto g = pool.get();
    first = g.get();
    EXPECT_TRUE(pool.has_owner());
    // A nested take on the owner thread must not get the busy value.
    auto nested = pool.get();
    EXPECT_NE(nested.get(), first);
  }
  EXPECT_EQ(pool.stacked(), 1u);  // the nested value went onto a stack
  {
    auto g = pool.get();
    EXPECT_EQ(g.get(), first);
  }
  EXPECT_EQ(made, 2);
}

TEST(RegexPool, OtherThreadsUseTheStacks) {
  std::atomic<int> made{0};
  Pool<Value> pool([&] { return std::make_unique<Value>(Value{made++}); });
  {
    auto g = pool.get();
  }  // this thread owns the pool
  Value* seen[2] = {nullptr, nullptr};
  std::thread t([&] {
    for (int round = 0; round < 2; ++round) {
      auto g = pool.get();
      seen[round] = g.get();
    }
  });
  t.join();
  EXPECT_EQ(seen[0], seen[1]);  // the thread's stack gave its value back
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(pool.stacked(), 1u);
}

TEST(RegexPool, ConcurrentUsersNeverShareAValue) {
  Pool<Value> pool([] { return std::make_unique<Value>(Value{0}); });
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto g = pool.get();
        if (g->serial != 0) ++errors;
        g->serial = 1;
        std::this_thread::yield();
        g->serial = 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
}

std::shared_ptr<const LazyDfa> lazy_for(const char* pattern) {
  auto hir = parse_hir(pattern, {});
  std::vector<Hir> hirs{std::move(*hir)};
  auto nfa = std::make_shared<const Nfa>(*compile_nfa(hirs));
  return *LazyDfa::build(nfa, kDefaultLazyCapacity);
}

TEST(RegexPool, LazyCacheLookupFollowsTheDfaIdentity) {
  auto a = lazy_for("[a-z]+");
  auto b = lazy_for("[a-z]+");  // same patterns, another DFA
  EXPECT_NE(a->id(), b->id());
  std::vector<DfaCacheEntry> caches;
  std::uint64_t last = 7;  // stale hint: ignored
  LazyCache& ca = find_lazy_cache(caches, last, *a);
  EXPECT_EQ(caches.size(), 1u);
  EXPECT_EQ(last, 0u);
  LazyCache& cb = find_lazy_cache(caches, last, *b);
  EXPECT_EQ(caches.size(), 2u);
  EXPECT_EQ(last, 1u);
  EXPECT_EQ(&find_lazy_cache(caches, last, *a), &ca);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(&find_lazy_cache(caches, last, *b), &cb);
  EXPECT_EQ(last, 1u);
  EXPECT_EQ(caches.size(), 2u);
  // A cache keeps the states it built from search to search.
  a->search(ca, "hello", 0);
  std::size_t states = ca.state_count();
  a->search(ca, "hello", 0);
  EXPECT_EQ(ca.state_count(), states);
  EXPECT_THROW(a->search(cb, "hello", 0), quenvik::InternalError);
}

}  // namespace
