// Patterns nested to the dialect's limit, for the tests that every walk of
// the pattern pipeline stops where a thread's stack has no room for its next
// level: run on threads from the smallest stack CPython allows up, a walk
// ends in its result or in StackExhausted with the pattern text, never in a
// crash, and on 8 MiB it always ends in its result (a sanitizer build's
// frames and rooms are larger: on the small stacks either ending holds
// there too).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/stack_room.h"
#include "engine/regex/syntax.h"
#include "tests/engine/support/small_stack.h"

namespace quenvik::testing {

struct NestedPattern {
  const char* shape;
  std::string text;
  bool regular;         // the automaton takes it; else only the backtracking engine
  std::string subject;  // a text that the pattern matches whole
};

// `open` kNestLimit times, `middle`, then `close` as many times.
inline std::string nested(const std::string& open, const std::string& middle, const std::string& close,
                          std::size_t levels = regex::kNestLimit) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += middle;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// One row per way a level nests: groups alone, in sequences, alternations,
// repetitions and classes, and for the backtracking engine look-arounds,
// atomic groups and a back-reference at the bottom.
inline const std::vector<NestedPattern>& nested_patterns() {
  const std::string as(regex::kNestLimit, 'a');
  static const auto& rows = *new std::vector<NestedPattern>{
      {"groups", nested("(", "a", ")"), true, "a"},
      {"sequences", nested("(?:a", "", "b)"), true, as + std::string(regex::kNestLimit, 'b')},
      {"alternations", nested("(a|", "b", ")"), true, "b"},
      {"repetitions", nested("(?:", "a", ")+"), true, "aa"},
      {"classes", nested("[", "a", "]"), true, "a"},
      {"look-arounds", nested("(?=a", "", ")") + "a+", false, as},
      {"look-behinds", "a" + nested("(?<=a", "", ")"), false, "a"},
      {"atomic groups", nested("(?>a", "", ")"), false, as},
      {"back-reference", "(a)" + nested("(?:", "\\1", ")", regex::kNestLimit - 1), false, "aa"},
  };
  return rows;
}

// Runs `walk`, which sums up its result in a text, for `shape` on the
// default stack and on the small stacks from `smallest` up, and gives what
// it gave on the default stack: there it must end in its result, and on
// each small stack in the same result or in StackExhausted with the pattern
// text (or, where the backtracking compile's own work areas do not fit, its
// text).
inline std::string result_or_no_room(const std::string& shape, const std::function<std::string()>& walk,
                                     std::size_t smallest = 0) {
  const std::string too_deep = std::string("StackExhausted: ") + regex::kPatternTooDeepForStack;
  const std::string no_room_to_compile = std::string("StackExhausted: ") + regex::kNoRoomToCompilePattern;
  auto run_on = [&](std::size_t stack) { return outcome_on_stack_of(stack, walk); };
  const std::string roomy = run_on(kDefaultStack);
  EXPECT_TRUE(roomy != too_deep && roomy != no_room_to_compile) << shape;
  for (std::size_t stack : kSmallStacks) {
    if (stack < smallest) continue;
    const std::string got = run_on(stack);
    if (got != too_deep && got != no_room_to_compile) {
      EXPECT_EQ(got, roomy) << shape << " on " << (stack >> 10) << " KiB";
    }
  }
  return roomy;
}

}  // namespace quenvik::testing
