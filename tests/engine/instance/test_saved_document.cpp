// The flat document of saved grammars against the JSON library it stands in
// for: the same values (kinds of numbers, decoded strings, duplicate keys,
// key order) for every text the library accepts, a refusal for every text it
// refuses, and of text after the value even behind a NUL byte; the messages
// (what is wrong and where), the depth limit, and printing a document at the
// limit on small stacks.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/common.h"
#include "engine/base/quoted.h"
#include "engine/instance/json_loader.h"
#include "engine/instance/saved_document.h"
#include "engine/instance/saved_options.h"
#include "tests/engine/support/small_stack.h"

namespace {

using quenvik::JsonKind;
using quenvik::JsonValue;
using quenvik::SavedDocument;
using json = nlohmann::json;

// The library's kind names, to tell a number read as unsigned from one read
// as signed or as a double.
std::string kinds(JsonValue v) {
  switch (v.kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Boolean:
      return "bool";
    case JsonKind::Unsigned:
      return "u";
    case JsonKind::Integer:
      return "i";
    case JsonKind::Float:
      return "f";
    case JsonKind::String:
      return "s";
    case JsonKind::Array: {
      std::string out = "[";
      for (std::size_t k = 0; k < v.size(); ++k) out += kinds(v[k]) + ",";
      return out + "]";
    }
    case JsonKind::Object: {
      std::string out = "{";
      for (std::size_t k = 0; k < v.size(); ++k) out += std::string(v.key_at(k)) + ":" + kinds(v.value_at(k)) + ",";
      return out + "}";
    }
  }
  return "?";
}

std::string kinds(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  if (v.is_number_unsigned()) return "u";
  if (v.is_number_integer()) return "i";
  if (v.is_number_float()) return "f";
  if (v.is_string()) return "s";
  if (v.is_array()) {
    std::string out = "[";
    for (const json& e : v) out += kinds(e) + ",";
    return out + "]";
  }
  std::string out = "{";
  for (const auto& [key, value] : v.items()) out += key + ":" + kinds(value) + ",";
  return out + "}";
}

// The document read from `text` holds what the library reads from it, or
// both refuse it.
void expect_as_the_library(const std::string& text) {
  auto ours = SavedDocument::parse(text, 128);
  json theirs;
  bool refused = false;
  try {
    theirs = json::parse(text);
  } catch (const json::exception&) {
    refused = true;
  }
  if (refused) {
    ASSERT_FALSE(ours) << text;
    EXPECT_TRUE(ours.error().starts_with("invalid JSON at line ")) << text << ": " << ours.error();
    return;
  }
  ASSERT_TRUE(ours) << text << ": " << ours.error();
  EXPECT_EQ(ours->root().dump(), theirs.dump(-1, ' ', false, json::error_handler_t::replace)) << text;
  EXPECT_EQ(kinds(ours->root()), kinds(theirs)) << text;
}

TEST(SavedDocument, ReadsWhatTheLibraryReads) {
  const char* const texts[] = {
      // Numbers of every kind, at the edges of the integer types.
      "[0, -0, 7, -7, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
      "[1.5, -0.0, 1e5, 1E+5, 2.5e-3, 123456789012345678901234567890, 1e-400]",
      // Strings: escapes, surrogate pairs, \u0000, raw UTF-8, "/".
      R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "x\u0000y", "caf\u00e9", "é€😀", ""])",
      // Duplicate keys (the last wins), unsorted keys, empty containers.
      R"({"b": 1, "a": 2, "b": 3, "": [], "c": {}, "a": {"z": null, "y": true}})",
      R"({"k": 1, "k": [1, 2], "k": "last"})",
      "  \t\r\n {\"a\" :[ true ,false,null ] }  \n",
      "\"top\"",
      "42",
      "\xEF\xBB\xBF[1]",
      // Refused by both.
      "",
      "   ",
      "{\"a\": }",
      "[1, 2",
      "[1,]",
      "{\"a\" 1}",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "[1] 2",
      "nul",
      "[True]",
      "\"a\nb\"",
      "\"\\x\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"\xe0\x80\x80\"",
      "1e400",
      "[-1e400]",
      "\xEF\xBB[1]",
      " \xEF\xBB\xBF[1]",
  };
  for (const char* text : texts) expect_as_the_library(text);
  expect_as_the_library(std::string("[\"a\0b\"]", 7));
  expect_as_the_library(std::string("[1,\0 2]", 7));
}

// Numbers past a double's range: too large is refused, too small reads as
// zero of its sign (as the library reads them both).
TEST(SavedDocument, NumbersAtTheEdgesOfADouble) {
  for (const char* text : {"[1e-400, -1e-400, 2e-324, 4e-320, 2.5e-324, 1e-99999999999999999999, 0e99999]",
                           "[123456789012345678901234567890e-10000, 0.00000000001e-320, 1.7976931348623158e308]",
                           "1.7976931348623159e308", "-1e99999999999999999999", "10000000000e-10", "1000e305"})
    expect_as_the_library(text);
  expect_as_the_library("[" + std::string(400, '9') + "]");
  expect_as_the_library("[" + std::string(400, '9') + "e-200]");
  expect_as_the_library("[0." + std::string(400, '0') + "1e100]");
  expect_as_the_library("[-0." + std::string(400, '0') + "1e-100]");
}

// The library stops at a NUL byte between values as at the end of the text;
// the reader does not, so nothing hides behind one.
TEST(SavedDocument, TextAfterTheValueIsRefusedEvenBehindANul) {
  using namespace std::string_literals;
  for (const std::string& text : {"[1]\0"s, "[1]\0[2]"s, "{\"a\": 1}\n\0\n{\"a\": 2}"s, "[1]\0 "s, "[1] \0"s}) {
    auto got = SavedDocument::parse(text, 128);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(
        got.error().ends_with("expected nothing but white space after the document's value, found character "
                              "U+0000"))
        << got.error();
  }
  auto spaced = SavedDocument::parse("{\"a\": [1, 2]}  \r\n\t\n ", 128);
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_EQ(spaced->root().dump(), R"({"a":[1,2]})");
}

TEST(SavedDocument, RefusalsSayWhatIsWrongAndWhere) {
  using namespace std::string_literals;
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"", "line 1, column 1: expected a value, found the end of the document"},
      {"  \n\n  ", "line 3, column 3: expected a value, found the end of the document"},
      {"[1] 2", "line 1, column 5: expected nothing but white space after the document's value, found character '2'"},
      {"{\"a\": 1}\n\0garbage"s,
       "line 2, column 1: expected nothing but white space after the document's value, found character U+0000"},
      {"01", "line 1, column 2: expected nothing but white space after the document's value, found character '1'"},
      {"[1,\0 2]"s, "line 1, column 4: expected a value, found character U+0000"},
      {"[1,]", "line 1, column 4: expected a value, found character ']'"},
      {"[1 2]", "line 1, column 4: expected ',' or ']', found character '2'"},
      {"{\"a\": 1", "line 1, column 8: expected ',' or '}', found the end of the document"},
      {"{\"a\" 1}", "line 1, column 6: expected ':', found character '1'"},
      {"{\"a\": 1,}", "line 1, column 9: expected a key in double quotes, found character '}'"},
      {"{\n  \"a\": tru\n}", "line 2, column 8: expected true"},
      {"[True]", "line 1, column 2: expected a value, found character 'T'"},
      {"-x", "line 1, column 2: expected a digit, found character 'x'"},
      {"1.", "line 1, column 3: expected a digit, found the end of the document"},
      {"[1, 1e400]", "line 1, column 5: number out of range"},
      {"[\"abc", "line 1, column 2: string without its closing quote"},
      {"[\"a\0b\"]"s, "line 1, column 4: character U+0000 in a string (write it as an escape)"},
      {"\"\\x\"", "line 1, column 2: invalid escape: backslash followed by character 'x'"},
      {"\"ab\\u12\"", "line 1, column 4: expected four hex digits after \\u"},
      {"\"\\udc00\"", "line 1, column 2: \\u escape of a lone low surrogate"},
      {"\"\\ud800\\u0041\"", "line 1, column 2: \\u escape of a high surrogate without its low surrogate"},
      {"\"\xff\"", "line 1, column 2: invalid UTF-8 in a string"},
      {"[\xff]", "line 1, column 2: expected a value, found byte 0xFF"},
      // Columns count characters, not bytes; a leading byte order mark is
      // not one of them.
      {"[\"\xC3\xA9\" \xC3\xA9]", "line 1, column 6: expected ',' or ']', found character U+00E9"},
      {"\xEF\xBB\xBF x", "line 1, column 2: expected a value, found character 'x'"},
      {"[\xEF\xBB\xBF]", "line 1, column 2: expected a value, found character U+FEFF"},
  };
  for (const Case& c : cases) {
    auto got = SavedDocument::parse(c.text, 128);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), "invalid JSON at " + c.message) << c.text;
  }
}

// Strings are passed eight bytes at a time: every byte that ends a plain
// run (quote, escape, control character, UTF-8 lead byte, a bad byte) at
// every offset in a word, with and without bytes after it.
TEST(SavedDocument, StringsReadAsTheLibraryReadsThemWhateverTheOffset) {
  const std::string stops[] = {"\\n",  "\\\"", "\\u00e9", "\xc3\xa9", "\xe2\x82\xac", "\x01", "\x1f",
                               "\x7f", "\xff", " ",       "~"};
  for (std::size_t offset = 0; offset < 18; ++offset) {
    for (const std::string& stop : stops) {
      for (std::size_t after : {0, 1, 9}) {
        const std::string body = std::string(offset, 'a') + stop + std::string(after, 'b');
        expect_as_the_library("[\"" + body + "\"]");
        expect_as_the_library("{\"" + body + "\": 1}");
        expect_as_the_library("[\"" + body);  // unterminated
      }
    }
  }
}

TEST(SavedDocument, RandomDocumentsReadAsTheLibraryReadsThem) {
  std::mt19937 rng(20260311);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* const keys[] = {"a", "b", "\\u0062", "ab", "", "é", "a\\n"};
  const char* const scalars[] = {"0",
                                 "-0",
                                 "12",
                                 "-3",
                                 "1.25",
                                 "1e3",
                                 "true",
                                 "false",
                                 "null",
                                 "\"\"",
                                 "\"x\"",
                                 "\"\\u00e9\\t\"",
                                 "99999999999999999999",
                                 "\"\\ud83d\\ude00\""};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const int k = pick(depth > 3 ? 2 : 4);
    if (k < 2) return scalars[pick(14)];
    std::string out = k == 2 ? "[" : "{";
    for (int n = pick(5); n > 0; --n) {
      if (k == 3) out += std::string("\"") + keys[pick(7)] + "\"" + (pick(2) ? ": " : ":");
      out += value(depth + 1) + (n > 1 ? (pick(2) ? ", " : ",\n  ") : "");
    }
    return out + (k == 2 ? "]" : "}");
  };
  for (int round = 0; round < 500; ++round) {
    std::string text = value(0);
    if (pick(8) == 0 && !text.empty()) text.erase(static_cast<std::size_t>(pick(static_cast<int>(text.size()))), 1);
    expect_as_the_library(text);
  }
}

TEST(SavedDocument, NestingPastTheLimitIsRefusedBeforeItIsRead) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(SavedDocument::parse(nested(8), 8));
  auto deep = SavedDocument::parse(nested(9), 8);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nesting deeper than 8 levels");
  // A fault before the limit is reported as that fault.
  auto broken = SavedDocument::parse("[[x" + nested(20), 8);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "invalid JSON at line 1, column 3: expected a value, found character 'x'");
}

// Printing a value (the messages about a saved document show what they
// refuse) recurses over its nesting, checking the stack's room at each
// level: a document at the depth limit ends on any stack in its text or in
// StackExhausted.
TEST(SavedDocument, ADocumentAtTheDepthLimitPrintsOrEndsInStackExhaustedOnAnyStack) {
  const std::size_t limit = quenvik::kMaxSavedJsonDepth;
  // Three objects, then arrays down to the limit.
  const std::string nested = std::string(limit - 3, '[') + "1" + std::string(limit - 3, ']');
  const std::string text = R"({"data": {"options": {"parser": )" + nested + "}}}";
  auto doc = SavedDocument::parse(text, static_cast<int>(limit));
  ASSERT_TRUE(doc) << doc.error();
  struct Row {
    const char* what;
    std::function<std::string()> run;
    std::string result;  // on the default stack
  };
  const Row rows[] = {
      {"the document printed", [&] { return doc->root().dump(); }, R"({"data":{"options":{"parser":)" + nested + "}}}"},
      {"the refusal of the saved option",
       [&] {
         auto options = quenvik::read_saved_options(*doc);
         return options ? std::string("<read>") : options.error();
       },
       "`data.options.parser` is not a string: " + quenvik::message_excerpt(nested)},
  };
  for (const Row& row : rows)
    quenvik::testing::expect_result_or_no_room(row.run, row.result,
                                               "saved document nested too deeply for this thread's stack", row.what);
}

TEST(SavedDocument, MembersAreFoundByKeyAndReadInKeyOrder) {
  auto doc = SavedDocument::parse(R"({"b": 1, "a": [10, 20], "ab": "x", "b": 2})", 128);
  ASSERT_TRUE(doc);
  const JsonValue root = doc->root();
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.key_at(0), "a");
  EXPECT_EQ(root.key_at(1), "ab");
  EXPECT_EQ(root.key_at(2), "b");
  EXPECT_EQ(root.find("b").unsigned_number(), 2u);
  EXPECT_EQ(root.find("a")[1].unsigned_number(), 20u);
  EXPECT_FALSE(root.find("c"));
  EXPECT_FALSE(root.find("a").find("0"));  // not an object
  EXPECT_THROW(root.find("a")[2], quenvik::InternalError);
  EXPECT_THROW(root.find("ab").unsigned_number(), quenvik::InternalError);
  EXPECT_THROW(JsonValue().kind(), quenvik::InternalError);
}

}  // namespace
