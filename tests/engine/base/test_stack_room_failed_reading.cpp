// A thread whose stack bounds the C library cannot read, once, twice or
// ever (for want of memory, or refused by the system): no room is taken that
// was not read. Where the C library's reading fails, the kernel's map of the
// process is read instead, and gives the bounds the C library gives; where
// that fails too, a reading that failed once is tried again before the
// check answers, so it refuses nothing, and one that fails again leaves the
// thread unread: the check refuses with StackUnread, which says what each
// reading met, until a later check reads the bounds. Whatever room the
// thread has left below its first check, a deep grammar ends in a parser,
// StackExhausted or StackUnread, never in a crash. The process's initial
// stack, which the C library reads from /proc, is read without it where
// that reading fails: as the C library would have read it; and where a
// stack limit lowered below the stack in use lets it grow no further, the
// check refuses and says so, whether the C library reads it or not.
// The reading of the C library is replaced by this executable's own, which
// fails as a case asks (ENOMEM, as the C library's does when its allocation
// fails; EPERM, as where the system refuses it the thread's CPU affinity),
// and its open() by one that finds no /proc/self/maps where a case asks.
#include <alloca.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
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
std::atomic<int> failing_error{ENOMEM};
std::atomic<bool> map_missing{false};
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
    return failing_error.load();
  return c_library_reading()(thread, attr);
}

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if (map_missing.load() && std::strcmp(path, "/proc/self/maps") == 0) {
    errno = ENOENT;
    return -1;
  }
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace quenvik {
namespace {

// How the readings fail: the C library's, with which error, and whether the
// kernel's map can be read.
struct Case {
  Failing mode;
  int error;
  bool map;
  const char* name;
};

constexpr Case kCases[] = {
    {Failing::kNever, 0, true, "read"},
    {Failing::kOncePerThread, ENOMEM, false, "ENOMEM once, no map"},
    {Failing::kTwicePerThread, ENOMEM, true, "ENOMEM twice, the map read"},
    {Failing::kTwicePerThread, EPERM, false, "EPERM twice, no map"},
    {Failing::kAlways, ENOMEM, true, "ENOMEM always, the map read"},
    {Failing::kAlways, EPERM, true, "EPERM always, the map read"},
    {Failing::kAlways, ENOMEM, false, "ENOMEM always, no map"},
    {Failing::kAlways, EPERM, false, "EPERM always, no map"},
};

// The refusal of a check whose readings all failed, as outcome_on_stack_of
// gives it: the C library's error, and the map's where there is none.
std::string unread(int error) {
  StackReadingFailure failure;
  failure.library = error;
  failure.map = ENOENT;
  return std::string("StackUnread: ") + stack_unread_words(failure).text;
}

// Runs `body` with the readings failing as `c` says.
template <typename F>
auto failing_as(const Case& c, F&& body) {
  failing = c.mode;
  failing_error = c.error;
  map_missing = !c.map;
  struct Reset {
    ~Reset() {
      failing = Failing::kNever;
      map_missing = false;
    }
  } reset;
  return body();
}

// What a case gives for each of a thread's two calls, from what a good
// reading gives: the good reading's answers where the map is read or the C
// library fails at most once; else a refusal until the C library reads.
std::vector<std::string> expected_of(const Case& c, const std::string& read) {
  if (c.map || c.mode == Failing::kNever || c.mode == Failing::kOncePerThread) return {read, read};
  if (c.mode == Failing::kTwicePerThread) return {unread(c.error), read};
  return {unread(c.error), unread(c.error)};
}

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
    const auto outcome = [&](const Case& c) {
      return failing_as(
          c, [&] { return quenvik::testing::outcome_on_stack_of(kStack, [&] { return built_and_parsed(grammar); }); });
    };
    const std::string read = outcome(kCases[0]);
    const bool refused = read.find("this thread's stack") != std::string::npos;
    EXPECT_TRUE(read == "result" || refused) << read.substr(0, 200);
    // A thread's first call: the good reading's answer, or a refusal that
    // names what each reading met.
    for (const Case& c : kCases) EXPECT_EQ(outcome(c), expected_of(c, read)[0]) << c.name << grammar.substr(0, 40);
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

// The low end of this thread's stack as the C library reads it (from /proc
// on the main thread), and whether it could.
std::pair<bool, std::uintptr_t> c_library_low() {
  pthread_attr_t attr;
  void* low = nullptr;
  std::size_t size = 0;
  if (c_library_reading()(pthread_self(), &attr) != 0) return {false, 0};
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  return {true, reinterpret_cast<std::uintptr_t>(low)};
}

// The room a fresh thread of `stack` bytes has below the frame of a call
// from its body, read from the C library.
std::size_t room_at_start(std::size_t stack) {
  constexpr std::size_t kProbe = 64;
  std::size_t room = 0;
  quenvik::testing::run_on_stack_of(stack, [&] {
    under(kProbe, [&] {
      char here;
      if (const auto [read, low] = c_library_low(); read) room = reinterpret_cast<std::uintptr_t>(&here) - low + kProbe;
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
  for (const Case& c : kCases) {
    std::vector<std::pair<bool, bool>> answers;  // (room, unread) of each check
    failing_as(c, [&] {
      quenvik::testing::run_on_stack_of(kStack, [&] {
        under(eaten, [&] {
          for (std::size_t asked : {std::size_t{40 << 10}, std::size_t{8 << 10}}) {
            const bool room = check(asked);
            answers.emplace_back(room, stack_bounds_unread());
          }
        });
      });
    });
    const std::vector<std::string> expected = expected_of(c, "read");
    EXPECT_EQ(answers[0], std::pair(false, expected[0] != "read")) << c.name;
    EXPECT_EQ(answers[1], std::pair(expected[1] == "read", expected[1] != "read")) << c.name;
  }
}

// The room below a thread's first call, not its size, decides what fits:
// threads of 40, 64 and 128 KiB whose first check comes with 8 KiB to 96 KiB
// left (the most the C library's reading gives left out), each call entered
// as the host enters a build (a check for a build's room first). Each ends
// in a result or a refusal; a reading of the map, or of the C library that
// fails once, changes nothing; where the map cannot be read, one that fails
// twice refuses the first call and answers the second as a good reading does.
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
        const auto outcomes = [&](const Case& c) {
          std::vector<std::string> got;
          failing_as(c, [&] {
            quenvik::testing::run_on_stack_of(stack, [&] {
              under(room - left, [&] {
                for (int call = 0; call < 2; ++call) {
                  try {
                    require_stack_room("this thread's stack has no room left for a build", kBuildRoom);
                    got.push_back(built_and_parsed(grammar));
                  } catch (const StackExhausted& e) {
                    got.push_back(std::string("StackExhausted: ") + e.what());
                  } catch (const StackUnread& e) {
                    got.push_back(std::string("StackUnread: ") + stack_unread_words(e.failure()).text);
                  }
                }
              });
            });
          });
          return got;
        };
        const std::string where =
            shape + " on " + std::to_string(stack >> 10) + " KiB, " + std::to_string(left >> 10) + " KiB left";
        const std::vector<std::string> read = outcomes(kCases[0]);
        ASSERT_EQ(read.size(), 2u) << where;
        EXPECT_EQ(read[0], read[1]) << where;
        EXPECT_TRUE(read[0] == "result" || read[0].find("this thread's stack") != std::string::npos)
            << where << ": " << read[0].substr(0, 200);
        if (left < kBuildRoom) {
          EXPECT_TRUE(read[0].starts_with("StackExhausted: ")) << where;
        }
        for (const Case& c : kCases) EXPECT_EQ(outcomes(c), expected_of(c, read[0])) << where << ", " << c.name;
      }
    }
  }
}

TEST(StackRoomFailedReading, TheInitialStackUnreadByTheCLibraryIsReadAsItWouldHaveReadIt) {
#if !defined(__linux__) || !defined(__GLIBC__)
  GTEST_SKIP() << "the initial stack is read without the C library where its mark of the stack is known";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Under the stack limits the test sets (lowered: a process may not raise
  // its hard limit), the floor taken, with the C library's reading or
  // without it, is the one its reading gives, and the stack is known for the
  // initial one.
  for (rlim_t limit : {rlim_t{8} << 20, rlim_t{1} << 20, rlim_t{300} << 10}) {
    for (Failing mode : {Failing::kNever, Failing::kAlways}) {
      EXPECT_EXIT(
          {
            rlimit now{};
            getrlimit(RLIMIT_STACK, &now);
            now.rlim_cur = limit;
            if (setrlimit(RLIMIT_STACK, &now) != 0) std::exit(3);
            const auto reading = c_library_low();
            if (!reading.first) std::exit(4);
            failing = mode;
            errno = EDOM;
            const bool room = check(64 << 10);
            const bool initial = on_initial_stack();
            const bool same = stack_room_detail::stack_floor == reading.second + kStackReserve * kStackRoomScale;
            std::exit(room && initial && same && errno == EDOM ? 0 : 1);
          },
          ::testing::ExitedWithCode(0), "")
          << limit << (mode == Failing::kNever ? ", read" : ", failing");
    }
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

// The words of a refusal on the initial stack past its stack limit.
constexpr const char* kCannotGrow =
    "this thread's stack cannot grow: its stack limit is below the stack already in use";

TEST(StackRoomFailedReading, AMainThreadPastALoweredStackLimitRefusesUntilTheLimitIsRaised) {
#if !defined(__linux__) || !defined(__GLIBC__)
  GTEST_SKIP() << "the initial stack is read without the C library where its mark of the stack is known";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A limit of one page, below the stack that the main thread already
  // uses: the kernel grows that stack no further, whichever reading reads
  // it (the C library's, from /proc, takes the frame for one on another
  // stack, or the stack for an empty one). The check refuses, unread, and
  // says why; once the limit is raised again, the next check reads.
  for (Failing mode : {Failing::kNever, Failing::kAlways}) {
    EXPECT_EXIT(
        {
          rlimit kept{};
          getrlimit(RLIMIT_STACK, &kept);
          rlimit lowered = kept;
          lowered.rlim_cur = static_cast<rlim_t>(getpagesize());
          if (setrlimit(RLIMIT_STACK, &lowered) != 0) std::exit(3);
          failing = mode;
          const bool refused = !check(1) && stack_bounds_unread() && stack_reading_failure().past_limit;
          const bool said = std::strcmp(stack_unread_words(stack_reading_failure()).text, kCannotGrow) == 0;
          if (setrlimit(RLIMIT_STACK, &kept) != 0) std::exit(3);
          const bool read_again = check(64 << 10) && !stack_bounds_unread();
          std::exit(refused && said && read_again ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (mode == Failing::kNever ? "read" : "failing");
  }
}

TEST(StackRoomFailedReading, TheKernelsMapGivesTheBoundsTheCLibraryGives) {
  // Threads of the least size CPython allows to a big one, the C library's
  // reading failing: the floor read from the map is the one its reading
  // gives (the end of the guard page below the thread's stack).
  for (std::size_t stack : {std::size_t{32} << 10, std::size_t{128} << 10, std::size_t{8} << 20}) {
    std::uintptr_t expected = 0;
    std::uintptr_t floor = 0;
    failing_as(kCases[5], [&] {
      quenvik::testing::run_on_stack_of(stack, [&] {
        const auto [read, low] = c_library_low();
        if (!read) return;
        expected = low + kStackReserve * kStackRoomScale;
        (void)check(1);
        floor = stack_room_detail::stack_floor;
      });
    });
    EXPECT_NE(expected, 0u) << stack;
    EXPECT_EQ(floor, expected) << stack;
  }
}

TEST(StackRoomFailedReading, ARefusalNamesWhatEachReadingMet) {
  struct Row {
    StackReadingFailure failure;
    bool for_memory;
    const char* words;
  };
  const Row rows[] = {
      {{ENOMEM, ENOENT, false},
       true,
       "the bounds of this thread's stack could not be read: pthread_getattr_np: the system is short of memory; "
       "/proc/self/maps: No such file or directory"},
      {{EPERM, ENOENT, false},
       false,
       "the bounds of this thread's stack could not be read: pthread_getattr_np: Operation not permitted; "
       "/proc/self/maps: No such file or directory"},
      {{EPERM, ENOMEM, false},
       true,
       "the bounds of this thread's stack could not be read: pthread_getattr_np: Operation not permitted; "
       "/proc/self/maps: the system is short of memory"},
      {{EPERM, kNotTheThreadsStack, false},
       false,
       "the bounds of this thread's stack could not be read: pthread_getattr_np: Operation not permitted; "
       "/proc/self/maps: the mapping that holds the caller's frame is not this thread's stack"},
      {{ENOENT, 0, true}, false, kCannotGrow},
  };
  for (const Row& row : rows) {
    EXPECT_STREQ(stack_unread_words(row.failure).text, row.words);
    EXPECT_EQ(for_want_of_memory(row.failure), row.for_memory) << row.words;
  }
}

}  // namespace
}  // namespace quenvik
