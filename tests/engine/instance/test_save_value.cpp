// The writer's JSON values: their text form against the JSON library's
// two-space dump of the same document (key order, escapes, numbers at the
// edges, empty containers, equal keys), and the refusal of strings that are
// not UTF-8 with the library's own message.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/instance/save_value.h"

namespace {

using quenvik::SaveValue;
using json = nlohmann::json;

// The library's text, or its message for a string it cannot write.
std::expected<std::string, std::string> library_dump(const json& doc) {
  try {
    return doc.dump(2);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

TEST(SaveValue, TextFormIsTheLibraryTwoSpaceDump) {
  const std::string every_byte = [] {
    std::string s;
    for (int c = 1; c < 0x80; ++c) s += static_cast<char>(c);
    return s + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80/" + std::string(1, '\0');
  }();
  SaveValue mine = SaveValue::object();
  json theirs = json::object();
  const auto both = [&](const std::string& key, SaveValue v, json j) {
    mine.set(key, std::move(v));
    theirs[key] = std::move(j);
  };
  both("s", every_byte, every_byte);
  both("10", std::int64_t{-1}, -1);
  both("2", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min());
  both("1", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max());
  both("\xc3\xa9", true, true);
  both("Z", false, false);
  both("a", nullptr, nullptr);
  both("", SaveValue::object(), json::object());
  both("e", SaveValue::array(), json::array());
  both("b", SaveValue::bools({true, false}), json::array({true, false}));
  SaveValue nested = SaveValue::object();
  nested.set("x", SaveValue::Array{"reduce", std::uint64_t{3}, SaveValue::strings({"p", "q"})});
  nested.set("x", SaveValue::Array{"shift", std::int32_t{7}});  // set last: kept
  nested.set("w", SaveValue::object());
  both("n", std::move(nested), json{{"w", json::object()}, {"x", json::array({"shift", 7})}});

  const auto text = mine.dump();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, *library_dump(theirs));
  EXPECT_EQ(*SaveValue::array().dump(), "[]");
  EXPECT_EQ(*SaveValue("\x7f").dump(), "\"\x7f\"");
}

TEST(SaveValue, StringsThatAreNotUtf8AreRefusedAsTheLibraryRefusesThem) {
  const std::string cases[] = {
      "\xff",              // never a UTF-8 byte
      "ab\x80",            // a stray continuation byte
      "\xc0\xaf",          // overlong two-byte form
      "\xe0\x80\xaf",      // overlong three-byte form
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xf0\x8f\xbf\xbf",  // overlong four-byte form
      "x\xe2\x82",         // cut at the end
      "\xc3",              // cut at once
      "\xe2\x28\xa1",      // a lead byte followed by ASCII
  };
  for (const std::string& s : cases) {
    const auto expected = library_dump(json::array({"ok", s}));
    ASSERT_FALSE(expected) << s;
    const auto as_value = SaveValue::Array{"ok", s};
    const auto text = SaveValue(as_value).dump();
    ASSERT_FALSE(text) << s;
    EXPECT_EQ(text.error(), expected.error());
    // A key is checked the same way.
    SaveValue keyed = SaveValue::object();
    keyed.set(s, 1);
    json theirs = json::object();
    theirs[s] = 1;
    EXPECT_EQ(keyed.dump().error(), library_dump(theirs).error());
  }
}

}  // namespace
