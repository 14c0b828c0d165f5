// Reading the options a saved grammar remembers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/instance/saved_options.h"

namespace {

using quenvik::read_saved_options;
using quenvik::SavedOptions;
using json = nlohmann::json;

// Two more keys hold values that look wrong, a string for `g_regex_flags` and a number for
// `start`. The read must still succeed, so the reader may not start checking their types.
TEST(SavedOptions, ReadsTheSevenKeys) {
  auto r = read_saved_options(json::parse(R"({"data": {"options": {
      "parser": "lalr", "lexer": "contextual", "ambiguity": "auto", "priority": "invert",
      "keep_all_tokens": true, "maybe_placeholders": false, "ordered_sets": false,
      "g_regex_flags": "not read", "start": 5}}})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->parser, "lalr");
  EXPECT_EQ(r->lexer, "contextual");
  EXPECT_EQ(r->ambiguity, "auto");
  // Null is a meaningful saved priority, so a separate flag tells a saved null from a missing key.
  EXPECT_TRUE(r->priority_given);
  EXPECT_EQ(r->priority, "invert");
  EXPECT_EQ(r->keep_all_tokens, true);
  EXPECT_EQ(r->maybe_placeholders, false);
  EXPECT_EQ(r->ordered_sets, false);
}

TEST(SavedOptions, AbsentNullAndNothingSaved) {
  // Null reads as absent everywhere but for the priority.
  auto nulls = read_saved_options(json::parse(R"({"data": {"options": {
      "parser": null, "lexer": null, "ambiguity": null, "priority": null,
      "keep_all_tokens": null, "maybe_placeholders": null, "ordered_sets": null}}})"));
  ASSERT_TRUE(nulls) << nulls.error();
  // Presence is tested here, not content: a parser holding an empty string would still fail.
  EXPECT_FALSE(nulls->parser || nulls->lexer || nulls->ambiguity || nulls->keep_all_tokens ||
               nulls->maybe_placeholders || nulls->ordered_sets);
  EXPECT_TRUE(nulls->priority_given);
  // Given but empty is the state that `merge_saved_options` turns into `PriorityMode::None`; a
  // missing key leaves the caller's priority.
  EXPECT_FALSE(nulls->priority);
  // No data, data not an object, no options: nothing was saved.
  for (const char* doc : {R"({})", R"([])", R"({"data": 3})", R"({"data": {}})", R"({"data": {"options": {}}})"}) {
    auto r = read_saved_options(json::parse(doc));
    ASSERT_TRUE(r) << doc;
    // A `data` of the wrong type counts as nothing saved, while a wrongly typed `options` is an
    // error, as the `[1]` row below shows.
    EXPECT_FALSE(r->priority_given || r->parser || r->keep_all_tokens) << doc;
  }
}

// Messages end with the offending value as compact JSON, so `["a", {"b": null}]` loses its spaces.
// The reader's own order picks the error: `priority` is reported before `keep_all_tokens`, though
// it comes later both in the text and alphabetically.
TEST(SavedOptions, WrongTypes) {
  struct Row {
    const char* options;
    const char* message;
  };
  const Row rows[] = {
      {R"([1])", "`data.options` is not an object"},
      {R"({"parser": 1})", "`data.options.parser` is not a string: 1"},
      {R"({"lexer": 1.5})", "`data.options.lexer` is not a string: 1.5"},
      {R"({"ambiguity": ["a", {"b": null}]})", R"(`data.options.ambiguity` is not a string: ["a",{"b":null}])"},
      {R"({"priority": false})", "`data.options.priority` is not a string or null: false"},
      {R"({"keep_all_tokens": "yes"})", R"(`data.options.keep_all_tokens` is not a bool: "yes")"},
      {R"({"maybe_placeholders": 0})", "`data.options.maybe_placeholders` is not a bool: 0"},
      {R"({"ordered_sets": {}})", "`data.options.ordered_sets` is not a bool: {}"},
      // The first in reading order wins.
      {R"({"ordered_sets": 1, "lexer": 2, "parser": "lalr"})", "`data.options.lexer` is not a string: 2"},
      {R"({"keep_all_tokens": 1, "priority": 2})", "`data.options.priority` is not a string or null: 2"},
  };
  for (const Row& row : rows) {
    // Nested pairs that begin with a string become objects, giving `{"data": {"options": ...}}`.
    json doc = {{"data", {{"options", json::parse(row.options)}}}};
    auto r = read_saved_options(doc);
    // An unexpected success ends the whole test here, before `error()` is read.
    ASSERT_FALSE(r) << row.options;
    EXPECT_EQ(r.error(), row.message);
  }
}

}  // namespace
