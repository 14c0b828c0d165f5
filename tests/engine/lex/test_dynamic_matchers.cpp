// The dynamic matchers: which text each terminal's matcher compiles (its own
// Python text or the translation), and the refusals of the build.
#include <gtest/gtest.h>

#include "engine/lex/dynamic_matchers.h"
#include "tests/engine/fixtures/terminal_defs.h"

using namespace quenvik;
using terminal_test::lit;
using terminal_test::re;

namespace {

LexerConf conf_of(std::vector<TerminalDef> terminals, bool translate) {
  LexerConf conf;
  conf.terminals = std::move(terminals);
  conf.translate_python_regex = translate;
  return conf;
}

}  // namespace

TEST(DynamicMatchers, MatcherTextFollowsTheTranslationSetting) {
  // Python's `$` also matches before a final newline; only the translated
  // text says so to the engines.
  struct Case {
    bool translate;
    std::optional<std::uint64_t> length;
  } cases[] = {{true, 1}, {false, std::nullopt}};
  for (const Case& c : cases) {
    auto built = build_dynamic_matchers(conf_of({re("A", "a$")}, c.translate));
    ASSERT_TRUE(built) << built.error();
    auto hit = scan_at(*built->scanners[0], "a\n", 0);
    EXPECT_EQ(hit ? std::optional<std::uint64_t>(hit->length) : std::nullopt, c.length) << c.translate;
  }
  // A literal is escaped, not read as a pattern.
  auto literal = build_dynamic_matchers(conf_of({lit("DOT", "a.b")}, false));
  ASSERT_TRUE(literal);
  EXPECT_FALSE(scan_at(*literal->scanners[0], "axb", 0));
  EXPECT_TRUE(scan_at(*literal->scanners[0], "a.b", 0));
}

TEST(DynamicMatchers, TheFirstRefusalStopsTheBuild) {
  struct Case {
    std::vector<TerminalDef> terminals;
    std::string message;
  } cases[] = {
      {{re("A", "a"), re("OPT", "b?"), re("BAD", "(")}, "Dynamic Earley doesn't allow zero-width regexps"},
      {{re("BAD", "("), re("OPT", "b?")}, "Bad regexp in token BAD: ("},
      {{lit("K", "k", "i"), re("B", "[")}, "Bad regexp in token B: ["},
  };
  for (const Case& c : cases) {
    auto built = build_dynamic_matchers(conf_of(c.terminals, false));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.message);
  }
  // The scanner's own refusal, in its display text.
  LexerConf flags = conf_of({re("A", "a")}, false);
  flags.g_regex_flags = 4;
  auto built = build_dynamic_matchers(flags);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "unsupported g_regex_flags bit(s): re.L=4");
}
