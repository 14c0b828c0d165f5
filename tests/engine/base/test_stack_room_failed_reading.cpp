// A thread whose stack bounds cannot be read, once, twice or ever: no room
// is taken that was not read. A reading that fails once is tried again
// before the check answers, so it refuses nothing; one that fails again
// leaves the thread unread, and the check refuses with StackUnread (for want
// of memory, as the reading failed) until a later check reads the bounds.
// Whatever room the thread has left below its first check, a deep grammar
// ends in a parser, StackExhausted or StackUnread, never in a crash. The
// process's initial stack, which the C library reads from /proc, is read
// without it where that reading fails: as the C library would have read it.
// The reading of the C library is replaced by this executable's own, which
// fails as a case asks (ENOMEM, as the C library's does when its allocation
// fails).
#include <alloca.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/stack_room.h"
#include "engine/instance/tolm.h"
#include "engine/regex/syntax.h"
#include "tests/engine/support/small_stack.h"

namespace {

enum class Failing { kNever, kOncePerThread, kTwicePerThread, kAlways };

std::atomic<Failing> failing{Failing::kNever};
thread_local int readings = 0;

using Reading = int (*)(pthread_t, pthread_attr_t*);

Reading c_library_reading() {
  static const auto reading = reinterpret_cast<Reading>(dlsym(RTLD_NEXT, "pthread_getattr_np"));
  return reading;
}

}  // namespace

extern "C" int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) noexcept {
  const Failing mode = failing.load();
  const int reading = readings++;
  if (mode == Failing::kAlways || (mode == Failing::kOncePerThread && reading < 1) ||
      (mode == Failing::kTwicePerThread && reading < 2))
    return ENOMEM;
  return c_library_reading()(thread, attr);
}

namespace quenvik {
namespace {

constexpr std::pair<Failing, const char*> kModes[] = {{Failing::kNever, "read"},
                                                      {Failing::kOncePerThread, "failing once"},
                                                      {Failing::kTwicePerThread, "failing twice"},
                                                      {Failing::kAlways, "failing always"}};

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
    // One that fails twice, or always, refuses the call for want of memory.
    EXPECT_EQ(outcome(Failing::kTwicePerThread), "StackUnread") << grammar.substr(0, 40);
    EXPECT_EQ(outcome(Failing::kAlways), "StackUnread") << grammar.substr(0, 40);
  }
}

// The check in a frame of its own: inlined, it would measure from its
// caller's frame, above what the caller took.
[[gnu::noinline]] bool check(std::size_t bytes) { return stack_has_room(bytes); }

// `body()` called under `eaten` bytes more of the thread's stack.
[[gnu::noinline]] void under(std::size_t eaten, const std::function<void()>& body) {
  auto* below = static_cast<volatile char*>(alloca(eaten));
  below[0] = 0;
  body();
  asm volatile("" : : "r"(below) : "memory");
}

// The room a fresh thread of `stack` bytes has below the frame of a call
// from its body, read from the C library.
std::size_t room_at_start(std::size_t stack) {
  constexpr std::size_t kProbe = 64;
  std::size_t room = 0;
  quenvik::testing::run_on_stack_of(stack, [&] {
    under(kProbe, [&] {
      char here;
      pthread_attr_t attr;
      void* low = nullptr;
      std::size_t size = 0;
      if (c_library_reading()(pthread_self(), &attr) != 0) return;
      pthread_attr_getstack(&attr, &low, &size);
      pthread_attr_destroy(&attr);
      room = static_cast<std::size_t>(&here - static_cast<char*>(low)) + kProbe;
    });
  });
  return room;
}

TEST(StackRoomFailedReading, AnUnreadStackRefusesUntilAReadingSucceeds) {
  // Asked where the thread has some 15 KiB left, for 40 KiB and then 8: a
  // read thread answers no and yes; one whose reading failed twice answers
  // no, unread, and its next check reads. (A sanitizer build keeps its
  // scale of the reserve free, so the thread and what is left scale too.)
  constexpr std::size_t kStack = (64 << 10) * kStackRoomScale;
  const std::size_t eaten = room_at_start(kStack) - (15 << 10) * kStackRoomScale;
  ASSERT_GT(eaten, std::size_t{16 << 10});
  for (const auto& [mode, reading] : kModes) {
    std::vector<std::pair<bool, bool>> answers;  // (room, unread) of each check
    failing = mode;
    quenvik::testing::run_on_stack_of(kStack, [&] {
      under(eaten, [&] {
        for (std::size_t asked : {std::size_t{40 << 10}, std::size_t{8 << 10}}) {
          const bool room = check(asked);
          answers.emplace_back(room, stack_bounds_unread());
        }
      });
    });
    failing = Failing::kNever;
    const bool unread_first = mode == Failing::kTwicePerThread || mode == Failing::kAlways;
    EXPECT_EQ(answers[0], std::pair(false, unread_first)) << reading;
    EXPECT_EQ(answers[1], std::pair(mode != Failing::kAlways, mode == Failing::kAlways)) << reading;
  }
}

// The room below a thread's first call, not its size, decides what fits:
// threads of 40, 64 and 128 KiB whose first check comes with 8 KiB to 96 KiB
// left (the most the C library's reading gives left out), each call entered
// as the host enters a build (a check for a build's room first). Each ends
// in a result or a refusal; a reading that fails once changes nothing; one
// that fails twice refuses the first call and answers the second as a good
// reading does.
TEST(StackRoomFailedReading, TheRoomBelowTheFirstCallDecidesAndNothingCrashes) {
  constexpr std::size_t kBuildRoom = 40 << 10;
  const std::vector<std::pair<std::string, std::string>> grammars = {
      {"rule", "start: " + std::string(39, '(') + "\"a\"" + std::string(39, ')') + "\n"},
      {"pattern", nested(regex::kNestLimit, "a")},
      {"look-ahead", nested(regex::kNestLimit - 1, "(?=a)a")},
  };
  for (std::size_t stack : {std::size_t{40} << 10, std::size_t{64} << 10, std::size_t{128} << 10}) {
    const std::size_t room = room_at_start(stack);
    for (std::size_t left :
         {std::size_t{8} << 10, std::size_t{24} << 10, std::size_t{48} << 10, std::size_t{96} << 10}) {
      if (left >= room) continue;
      for (const auto& [shape, grammar] : grammars) {
        const auto outcomes = [&](Failing mode) {
          std::vector<std::string> got;
          failing = mode;
          quenvik::testing::run_on_stack_of(stack, [&] {
            under(room - left, [&] {
              for (int call = 0; call < 2; ++call) {
                try {
                  require_stack_room("this thread's stack has no room left for a build", kBuildRoom);
                  got.push_back(built_and_parsed(grammar));
                } catch (const StackExhausted& e) {
                  got.push_back(std::string("StackExhausted: ") + e.what());
                } catch (const StackUnread&) {
                  got.push_back("StackUnread");
                }
              }
            });
          });
          failing = Failing::kNever;
          return got;
        };
        const std::string where =
            shape + " on " + std::to_string(stack >> 10) + " KiB, " + std::to_string(left >> 10) + " KiB left";
        const std::vector<std::string> read = outcomes(Failing::kNever);
        ASSERT_EQ(read.size(), 2u) << where;
        EXPECT_EQ(read[0], read[1]) << where;
        EXPECT_TRUE(read[0] == "result" || read[0].find("this thread's stack") != std::string::npos)
            << where << ": " << read[0].substr(0, 200);
        if (left < kBuildRoom) {
          EXPECT_TRUE(read[0].starts_with("StackExhausted: ")) << where;
        }
        EXPECT_EQ(outcomes(Failing::kOncePerThread), read) << where;
        EXPECT_EQ(outcomes(Failing::kTwicePerThread), (std::vector<std::string>{"StackUnread", read[0]})) << where;
        EXPECT_EQ(outcomes(Failing::kAlways), (std::vector<std::string>{"StackUnread", "StackUnread"})) << where;
      }
    }
  }
}

// The low end of the initial stack that the C library reads (from /proc),
// and whether it could; in a process of its own, whose main thread runs the
// test's body.
std::pair<bool, std::uintptr_t> c_library_low() {
  pthread_attr_t attr;
  void* low = nullptr;
  std::size_t size = 0;
  if (c_library_reading()(pthread_self(), &attr) != 0) return {false, 0};
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  return {true, reinterpret_cast<std::uintptr_t>(low)};
}

TEST(StackRoomFailedReading, TheInitialStackUnreadByTheCLibraryIsReadAsItWouldHaveReadIt) {
#if !defined(__linux__) || !defined(__GLIBC__)
  GTEST_SKIP() << "the initial stack is read without the C library where its mark of the stack is known";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Under the stack limits the test sets (lowered: a process may not raise
  // its hard limit), the floor taken without the C library is the one its
  // reading gives, and the stack is known for the initial one.
  for (rlim_t limit : {rlim_t{8} << 20, rlim_t{1} << 20, rlim_t{300} << 10}) {
    EXPECT_EXIT(
        {
          rlimit now{};
          getrlimit(RLIMIT_STACK, &now);
          now.rlim_cur = limit;
          if (setrlimit(RLIMIT_STACK, &now) != 0) std::exit(3);
          const auto reading = c_library_low();
          if (!reading.first) std::exit(4);
          failing = Failing::kAlways;
          errno = EDOM;
          const bool room = check(64 << 10);
          const bool initial = on_initial_stack();
          const bool same = stack_room_detail::stack_floor == reading.second + kStackReserve * kStackRoomScale;
          std::exit(room && initial && same && errno == EDOM ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << limit;
  }
  // Unlimited, the stack is taken to reach kUnlimitedInitialStackRoom down.
  rlimit hard{};
  getrlimit(RLIMIT_STACK, &hard);
  if (hard.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the hard stack limit is not unlimited";
  EXPECT_EXIT(
      {
        rlimit now{};
        getrlimit(RLIMIT_STACK, &now);
        now.rlim_cur = RLIM_INFINITY;
        if (setrlimit(RLIMIT_STACK, &now) != 0) std::exit(3);
        failing = Failing::kAlways;
        std::exit(check(kUnlimitedInitialStackRoom / 2 / kStackRoomScale) &&
                          !check(kUnlimitedInitialStackRoom / kStackRoomScale) && on_initial_stack()
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quenvik
