// The flat document of saved grammars against the JSON library it stands in
// for: the same values (kinds of numbers, decoded strings, duplicate keys,
// key order) for every text the library accepts, the library's own message
// for every text it refuses, and the depth limit.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common.h"
#include "engine/instance/saved_document.h"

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
// both refuse it with the same message.
void expect_as_the_library(const std::string& text) {
  auto ours = SavedDocument::parse(text, 128);
  json theirs;
  std::string refusal;
  try {
    theirs = json::parse(text);
  } catch (const json::exception& e) {
    refusal = e.what();
  }
  if (!refusal.empty()) {
    ASSERT_FALSE(ours) << text;
    EXPECT_EQ(ours.error(), refusal) << text;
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
      // Refused: the library's message every time.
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
      "\xEF\xBB\xBF[1]",
  };
  for (const char* text : texts) expect_as_the_library(text);
  expect_as_the_library(std::string("[\"a\0b\"]", 7));
  expect_as_the_library(std::string("[1]\0", 4));
  expect_as_the_library(std::string("[1,\0 2]", 7));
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
  // A syntax error before the limit is the library's message.
  auto broken = SavedDocument::parse("[[x" + nested(20), 8);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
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
