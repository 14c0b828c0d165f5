// A thread whose stack bounds cannot be read, once or ever: its checks take
// the stack to be small and read again where they meet that floor, so a
// grammar whose patterns nest as deep as the limit allows ends in a parser
// or a refusal on a small thread, never in a crash, and a reading that
// fails once refuses nothing, even where the first check comes deep in the
// stack. The reading of the C library is replaced by this executable's own,
// which fails as a case asks (ENOMEM, as the C library's does when its
// allocation fails).
#include <alloca.h>
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/stack_room.h"
#include "engine/instance/tolm.h"
#include "engine/regex/syntax.h"
#include "tests/engine/support/small_stack.h"

namespace {

enum class Failing { kNever, kOncePerThread, kAlways };

std::atomic<Failing> failing{Failing::kNever};
thread_local int readings = 0;

}  // namespace

extern "C" int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) noexcept {
  using Reading = int (*)(pthread_t, pthread_attr_t*);
  static const auto c_library_reading = reinterpret_cast<Reading>(dlsym(RTLD_NEXT, "pthread_getattr_np"));
  const Failing mode = failing.load();
  if (mode == Failing::kAlways || (mode == Failing::kOncePerThread && readings++ == 0)) return ENOMEM;
  return c_library_reading(thread, attr);
}

namespace quenvik {
namespace {

// "result", or the text of the refusal that ended the build or the parse.
std::string built_and_parsed(const std::string& grammar) {
  auto built = TolmInstance::from_grammar(grammar, {});
  if (!built) return display_build_error(built.error());
  auto parsed = built->parse("a", std::nullopt, nullptr);
  return parsed ? "result" : "parse failed";
}

std::string nested(std::size_t levels, const std::string& middle) {
  return "start: X\nX: /" + std::string(levels, '(') + middle + std::string(levels, ')') + "/\n";
}

TEST(StackRoomFailedReading, ADeepPatternOnASmallThreadEndsInAResultOrARefusal) {
  // Groups, and groups around a look-ahead, which takes the pattern to the
  // backtracking engine: nested to the limit, and shallow enough that a
  // thread of 64 KiB holds them where its bounds are read.
  const std::vector<std::string> grammars = {
      nested(regex::kNestLimit, "a"),
      nested(regex::kNestLimit - 1, "(?=a)a"),
      nested(40, "a"),
      nested(8, "(?=a)a"),
  };
  constexpr std::size_t kStack = 64 << 10;
  for (const std::string& grammar : grammars) {
    const auto outcome = [&](Failing mode) {
      failing = mode;
      const std::string got = quenvik::testing::outcome_on_stack_of(kStack, [&] { return built_and_parsed(grammar); });
      failing = Failing::kNever;
      return got;
    };
    const std::string read = outcome(Failing::kNever);
    const bool refused = read.find("this thread's stack") != std::string::npos;
    EXPECT_TRUE(read == "result" || refused) << read.substr(0, 200);
    // A reading that fails once is tried again before it refuses anything.
    EXPECT_EQ(outcome(Failing::kOncePerThread), read) << grammar.substr(0, 40);
    // One that always fails takes the stack for a small one.
    const std::string unread = outcome(Failing::kAlways);
    if (unread != read) {
      EXPECT_NE(unread.find("this thread's stack"), std::string::npos) << grammar.substr(0, 40) << ": " << unread;
    }
  }
}

// The check in a frame of its own: inlined, it would measure from its
// caller's frame, above what the caller took.
[[gnu::noinline]] bool check(std::size_t bytes) { return stack_has_room(bytes); }

// Whether the thread's first check, made under `eaten` bytes of its stack,
// finds `bytes` free.
[[gnu::noinline]] bool first_check_under(std::size_t eaten, std::size_t bytes) {
  auto* below = static_cast<volatile char*>(alloca(eaten));
  below[0] = 0;
  const bool room = check(bytes);
  asm volatile("" : : "r"(below) : "memory");
  return room;
}

TEST(StackRoomFailedReading, AFirstCheckDeepInTheStackReadsAgainBeforeItTakesAFloor) {
  // The most that the floor taken after a failed reading lets in, asked
  // where the thread has some 15 KiB left: a floor taken at once would let
  // it in, and the work that asked for it run off the stack.
  constexpr std::size_t kStack = 64 << 10;
  constexpr std::size_t kAsked = kFailedReadingRoom / kStackRoomScale - kStackReserve;
  for (const auto& [mode, reading] : {std::pair{Failing::kNever, "read"}, {Failing::kOncePerThread, "failed once"}}) {
    bool room = true;
    failing = mode;
    quenvik::testing::run_on_stack_of(kStack, [&] { room = first_check_under(44 << 10, kAsked); });
    failing = Failing::kNever;
    EXPECT_FALSE(room) << reading;
  }
}

}  // namespace
}  // namespace quenvik
