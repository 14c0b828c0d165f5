// The transformer hook: inert without a transformer, held by one thread at a
// time (others wait, the holder re-entering is refused), poisoned by an
// internal error unwinding through a holder but not by running out of memory;
// and the same through whole parses of an instance whose transformer calls
// back into it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "engine/instance/transformer_hook.h"
#include "tests/engine/fixtures/instance_fixtures.h"

using namespace instance_test;

// Checks who may use a transformer hook, first on bare hooks and then through parses. The first
// group calls acquire_transformer_hook directly and lets the returned guard end by scope, by
// release or by an exception, then asks holds_transformer_hook and a fresh acquire what state was
// left. The second group builds an instance around a HookedTransformer and sets its on_reduce, so
// the probing code runs in the middle of a parse.
TEST(TransformerHook, NoTransformerIsInert) {
  auto guard = acquire_transformer_hook(nullptr);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->transformer(), nullptr);
  EXPECT_FALSE(holds_transformer_hook(static_cast<const TransformerHook*>(nullptr)));
  auto again = acquire_transformer_hook(nullptr);  // never refused
  EXPECT_TRUE(again);
}

TEST(TransformerHook, HolderReentryIsRefusedOthersSeeNoOwnership) {
  TransformerHook hook(std::make_unique<driver_test::RecordingTransformer>());
  EXPECT_FALSE(holds_transformer_hook(&hook));
  {
    auto guard = acquire_transformer_hook(&hook);
    ASSERT_TRUE(guard);
    EXPECT_NE(guard->transformer(), nullptr);
    EXPECT_TRUE(holds_transformer_hook(&hook));
    // Starts true so that the check below passes only if the thread really wrote false; the join
    // makes the read safe.
    bool other_holds = true;
    std::thread([&] { other_holds = holds_transformer_hook(&hook); }).join();
    EXPECT_FALSE(other_holds);

    // The first guard is still alive on this thread, so waiting here could never end; the call has
    // to come back with an error instead.
    auto inner = acquire_transformer_hook(&hook);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().kind(), ParseErrorKind::Unsupported);
    EXPECT_EQ(describe(inner.error()), "unsupported: " + std::string(kRecursiveParseMessage));
    EXPECT_TRUE(holds_transformer_hook(&hook));  // the refusal leaves the holder holding
  }
  EXPECT_FALSE(holds_transformer_hook(&hook));
  EXPECT_TRUE(acquire_transformer_hook(&hook));
}

TEST(TransformerHook, AnotherThreadWaitsForTheRelease) {
  TransformerHook hook(std::make_unique<driver_test::RecordingTransformer>());
  std::atomic<bool> waiting{false};
  std::atomic<bool> released{false};
  // A plain bool is enough: the other thread writes it before it ends, and it is read only after
  // the join.
  bool saw_release = false;
  auto guard = acquire_transformer_hook(&hook);
  ASSERT_TRUE(guard);
  std::thread other([&] {
    // Set before the acquire, so it shows only that the thread is about to ask, which is why a
    // sleep follows the spin loop.
    waiting = true;
    auto g = acquire_transformer_hook(&hook);
    saw_release = g.has_value() && released.load();
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the other thread block
  // Must come before the release. In the other order the waiting thread could take the hook and
  // still load false, failing the test by chance.
  released = true;
  guard->release();
  other.join();
  EXPECT_TRUE(saw_release);
}

TEST(TransformerHook, UnwindingThroughTheHolderPoisonsForGood) {
  TransformerHook hook(std::make_unique<driver_test::RecordingTransformer>());
  try {
    auto guard = acquire_transformer_hook(&hook);
    ASSERT_TRUE(guard);
    throw InternalError("stop");
  } catch (const InternalError&) {
  }
  EXPECT_FALSE(holds_transformer_hook(&hook));
  // The second round shows that a refused acquire does not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto again = acquire_transformer_hook(&hook);
    ASSERT_FALSE(again);
    EXPECT_EQ(describe(again.error()), "callback: " + std::string(kPoisonedTransformerMessage));
  }
}

TEST(TransformerHook, RunningOutOfMemoryInsideTheHolderLeavesItUsable) {
  TransformerHook hook(std::make_unique<driver_test::RecordingTransformer>());
  try {
    auto guard = acquire_transformer_hook(&hook);
    ASSERT_TRUE(guard);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_FALSE(holds_transformer_hook(&hook));
  EXPECT_TRUE(acquire_transformer_hook(&hook));
}

namespace {

// Takes and releases the hook from its destructor, which runs while another
// exception unwinds.
struct TakesHookWhileUnwinding {
  TransformerHook* hook;
  ~TakesHookWhileUnwinding() {
    auto guard = acquire_transformer_hook(hook);
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a destructor.
    EXPECT_TRUE(guard);
  }
};

}  // namespace

TEST(TransformerHook, AHolderThatBeganDuringUnwindingDoesNotPoison) {
  TransformerHook hook(std::make_unique<driver_test::RecordingTransformer>());
  try {
    // The guard inside t's destructor begins and ends normally while "outer" is already in flight,
    // so an exception merely being active must not count as a failure of that holder.
    TakesHookWhileUnwinding t{&hook};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(acquire_transformer_hook(&hook));
}

// ---- through an instance's parses ----

namespace {

struct TransformedInstance {
  HookedTransformer* transformer = nullptr;  // owned by the instance
  std::shared_ptr<const TolmInstance> instance;
};

TransformedInstance with_transformer() {
  InstanceOptions options;
  auto t = std::make_unique<HookedTransformer>();
  TransformedInstance out;
  // Taken before the move, which leaves t null. The raw pointer is good only while the instance
  // lives, so the two travel together.
  out.transformer = t.get();
  options.transformer = std::move(t);
  out.instance = shared_instance(ResolvedLexer::Contextual, std::move(options));
  return out;
}

}  // namespace

TEST(TransformerHookParse, ACallbackParsingTheSameInstanceIsRefusedTheOuterParseCompletes) {
  TransformedInstance ti = with_transformer();
  std::vector<std::string> inner;
  ti.transformer->on_reduce = [&] {
    EXPECT_TRUE(holds_transformer_hook(*ti.instance));
    // The refusal comes back as a value, not an exception, so the callback returns normally and
    // the outer parse goes on.
    inner.push_back(describe(ti.instance->parse("7", std::nullopt, nullptr)));
  };
  auto outer = ti.instance->parse("1 + 2", std::nullopt, nullptr);
  ASSERT_TRUE(outer) << describe(outer.error());
  // Without this the loop below would pass even if the callback never ran.
  ASSERT_FALSE(inner.empty());
  for (const std::string& s : inner) EXPECT_EQ(s, "unsupported: " + std::string(kRecursiveParseMessage));
  EXPECT_FALSE(holds_transformer_hook(*ti.instance));
}

TEST(TransformerHookParse, AStopInsideARunPoisonsEveryLaterParse) {
  TransformedInstance ti = with_transformer();
  ti.transformer->on_reduce = [] { throw InternalError("internal: stopped inside the transformer"); };
  EXPECT_THROW((void)ti.instance->parse("1", std::nullopt, nullptr), InternalError);
  // Empties the callback so that the errors below can come only from the poisoned hook, not from a
  // new throw.
  ti.transformer->on_reduce = nullptr;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(describe(ti.instance->parse("1", std::nullopt, nullptr)),
              "callback: " + std::string(kPoisonedTransformerMessage));
}

TEST(TransformerHookParse, RunningOutOfMemoryInsideARunLeavesTheInstanceUsable) {
  TransformedInstance ti = with_transformer();
  ti.transformer->on_reduce = [] { throw std::bad_alloc(); };
  EXPECT_THROW((void)ti.instance->parse("1 + 2", std::nullopt, nullptr), std::bad_alloc);
  ti.transformer->on_reduce = nullptr;
  auto after = ti.instance->parse("1 + 2", std::nullopt, nullptr);
  // The streamed error() is evaluated only when the check fails, so it is not called on a
  // successful result.
  EXPECT_TRUE(after) << describe(after.error());
  EXPECT_FALSE(holds_transformer_hook(*ti.instance));
}

TEST(TransformerHookParse, TwoThreadsTakeTurnsWithTheTransformer) {
  TransformedInstance ti = with_transformer();
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  ti.transformer->on_reduce = [&] {
    const int now = ++inside;
    int seen = most.load();
    // A failed exchange reloads seen, so the loop ends once the stored maximum is at least now.
    // With two callbacks inside at once, now is 2 against a seen of 1, 2 is stored, and the final
    // check for 1 fails.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Stretches each callback so that overlapping runs, if they were possible, would likely be
    // caught.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside;
  };
  std::atomic<int> ok{0};
  auto work = [&] {
    for (int i = 0; i < 5; ++i)
      if (ti.instance->parse("(1 + 2) + 3", std::nullopt, nullptr)) ++ok;
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Two threads with five parses each: a parse that finds the hook taken by the other thread must
  // wait and succeed, not be refused.
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(most.load(), 1);
}
