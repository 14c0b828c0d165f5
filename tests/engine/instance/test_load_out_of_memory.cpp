// Running out of memory while a saved grammar is read and loaded: at every
// allocation in turn the load ends in std::bad_alloc (which the binding
// turns into MemoryError) or gives the usual result, never ends the process.
// The roads that matter are the texts the fast reader refuses (the JSON
// library then reads them, and a tree it built would allocate again when
// destroyed) and the messages that print a saved value.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/instance/json_loader.h"
#include "engine/instance/saved_options.h"
#include "engine/instance/tolm.h"
#include "tests/engine/fixtures/saved_grammar_fixture.h"
#include "tests/engine/support/failing_allocator.h"

namespace {

using namespace quenvik;
using failing_allocator::fail_after;
using failing_allocator::stop_failing;

// Runs `work` failing at the n-th allocation for n = 0, 1, ... until it gets
// through; each run either throws std::bad_alloc or returns what the run
// without failures returned. Returns how many runs ran out of memory.
int fail_at_every_allocation(const std::function<std::string()>& work) {
  const std::string expected = work();
  int failures = 0;
  for (long n = 0;; ++n) {
    fail_after(n);
    try {
      std::string got = work();
      stop_failing();
      EXPECT_EQ(got, expected) << "failing after " << n << " allocations";
      return failures;
    } catch (const std::bad_alloc&) {
      stop_failing();
      ++failures;
    }
  }
}

// A document's result as text: its error, or the values it read.
std::string read_document(const std::string& text) {
  auto doc = parse_saved_document(text);
  if (!doc) return "error: " + doc.error();
  auto options = read_saved_options(*doc);
  if (!options) return "options error: " + options.error();
  return "read";
}

TEST(LoadOutOfMemory, ReadingADocumentEndsInBadAllocOrItsResult) {
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      // Read by the fast reader.
      {R"({"data": {"options": {"parser": "lalr"}}, "memo": [[1, 2], {"a": [3]}]})", "read"},
      // Accepted by the library alone (a byte-order mark, a number past
      // the integer types and a duplicate key through it).
      {"\xEF\xBB\xBF{\"a\": [[1, 2], {\"b\": [3, 18446744073709551616]}], \"a\": [4]}", "read"},
      // Refused, after containers with contents.
      {R"({"a": [[1, 2], {"b": [3]}], "c": [4, x]})", "error: "},
      {R"({"a": [[1, 2], {"b": [3]}], "c": 1e400})", "error: "},
      {std::string(200, '[') + std::string(200, ']'), "error: "},
      // A message that prints a saved value with contents.
      {R"({"data": {"options": {"parser": [1, [2, "x"], {"a": {"b": [3]}}]}}})", "options error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string outcome = read_document(c.text);
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    EXPECT_GT(fail_at_every_allocation([&] { return read_document(c.text); }), 0);
  }
}

TEST(LoadOutOfMemory, LoadingASavedGrammarEndsInBadAllocOrTheGrammar) {
  const std::string text = saved_test::rich_grammar().save();
  const int failures = fail_at_every_allocation([&] {
    auto built = TolmInstance::from_json(text, InstanceOptions{});
    if (!built) return std::string("error");
    return std::to_string(built->tables->state_count) + " states";
  });
  EXPECT_GT(failures, 100);
}

}  // namespace
