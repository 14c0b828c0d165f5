// Building an instance from grammar text: the refusals in their order
// (options, compile, lexers), what the options hand to the compiler, and
// whole-text parses over the compiled grammar.
#include <gtest/gtest.h>

#include "engine/compiler/file_loaders.h"
#include "tests/engine/fixtures/instance_fixtures.h"
#include "tests/engine/support/temp_dir.h"

using namespace instance_test;

namespace {

// Folds a build into one string, so that a test can compare the stage that refused as well as its
// words: a refusal reads "kind: message", a success "built". The options are moved on into the
// build, so each call needs an options object of its own.
std::string build_outcome(const std::string& grammar, InstanceOptions options = {}) {
  auto built = TolmInstance::from_grammar(grammar, std::move(options));
  if (!built) return std::string(build_error_kind_name(built.error().kind)) + ": " + display_build_error(built.error());
  return "built";
}

// A refused build comes back under the prefix "build: ", so a mismatch shows whether the build or
// the parse went wrong. The parse names no start and relies on the grammar having a single one.
std::string parse_outcome(const std::string& grammar, const std::string& text, InstanceOptions options = {}) {
  auto built = TolmInstance::from_grammar(grammar, std::move(options));
  if (!built) return "build: " + display_build_error(built.error());
  return describe(built->parse(text, std::nullopt, nullptr));
}

// `sum` is left-recursive, so each further term wraps the sum before it, and the anonymous "+" is
// filtered out of the tree: "1 + 22+3" gives sum(sum(sum(1) 22) 3).
const std::string kSums = R"(
start: sum
sum: NUM | sum "+" NUM
NUM: /[0-9]+/
%ignore " "
)";

}  // namespace

TEST(InstanceFromGrammar, RefusalsInPipelineOrder) {
  InstanceOptions bytes;
  bytes.use_bytes = true;
  // The undefined rule would stop this build too, as the next check shows, so getting the
  // configuration error proves the order.
  EXPECT_EQ(build_outcome("start: undefined", std::move(bytes)),
            "configuration: use_bytes is not supported in this release");  // before the compile
  EXPECT_EQ(build_outcome("start: undefined").substr(0, 9), "grammar: ");
  EXPECT_EQ(build_outcome("start: A\nA: /a*/"), "lexer: terminal `A` can match the empty string");
  InstanceOptions earley;
  earley.parser = ParserKind::Earley;
  EXPECT_EQ(build_outcome("start: A\nA: /a*/", std::move(earley)),
            "grammar: Dynamic Earley doesn't allow zero-width regexps");
  // Two refusals apply here, the zero-width regexp and the callbacks, and the callbacks win. The
  // entry holds null, so its presence under a name is enough to be refused.
  InstanceOptions callbacks;
  callbacks.parser = ParserKind::Earley;
  callbacks.lexer_callbacks["A"] = nullptr;
  EXPECT_EQ(build_outcome("start: A\nA: /a*/", std::move(callbacks)),
            "grammar: Earley's dynamic lexer doesn't support lexer_callbacks.");
}

TEST(InstanceFromGrammar, ParsesWithEitherLexer) {
  for (RequestedLexer lexer : {RequestedLexer::Basic, RequestedLexer::Contextual}) {
    InstanceOptions o;
    o.lexer = lexer;
    EXPECT_EQ(parse_outcome(kSums, "1 + 22+3", std::move(o)), "start(sum(sum(sum(1) 22) 3))");
  }
}

TEST(InstanceFromGrammar, TreeShapingOptionsReachTheCompiler) {
  const std::string grammar = "start: \"a\" [B]\nB: \"b\"";
  // `[B]` leaves a placeholder, written `_`, when B is absent. In "ab" B matches, so no
  // placeholder appears, and the literal "a" is dropped unless keep_all_tokens is set.
  struct Case {
    std::optional<bool> maybe_placeholders;
    bool keep_all_tokens;
    std::string text;
    std::string tree;
  } cases[] = {
      {std::nullopt, false, "a", "start(_)"},  // not given counts as true
      {true, false, "ab", "start(b)"},
      {false, false, "a", "start()"},
      {std::nullopt, true, "ab", "start(a b)"},
  };
  for (const Case& c : cases) {
    InstanceOptions o;
    o.maybe_placeholders = c.maybe_placeholders;
    o.keep_all_tokens = c.keep_all_tokens;
    EXPECT_EQ(parse_outcome(grammar, c.text, std::move(o)), c.tree) << c.text;
  }
}

TEST(InstanceFromGrammar, StartsHooksAndUsedFiles) {
  InstanceOptions o;
  o.start = {"a", "b"};
  // The hook turns X from "x" into "y" before the lexer is built, which is why "yy" is the text
  // that parses below.
  o.edit_terminals = [](TerminalDef& t) {
    if (t.name == "X") t.pattern.value = "y";
  };
  o.collect_used_files = true;
  auto built = TolmInstance::from_grammar("a: X\nb: X X\nX: \"x\"", std::move(o));
  ASSERT_TRUE(built) << display_build_error(built.error());
  EXPECT_EQ(built->starts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(describe(built->parse("yy", "b", nullptr)), "b(y y)");
  // Present but empty means that collecting was on and nothing was imported; with collecting off
  // the list itself is absent.
  ASSERT_TRUE(built->used_files);
  EXPECT_TRUE(built->used_files->empty());

  auto plain = TolmInstance::from_grammar(kSums, {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->used_files);
  EXPECT_EQ(plain->ignore.size(), 1u);
}

TEST(InstanceFromGrammar, APostLexersNamesAreKeptAndAcceptedEverywhere) {
  // BANG is used by no rule: only the post-lexer's names keep it.
  const std::string grammar = "start: NUM+\nNUM: /[0-9]+/\nBANG: \"!\"\n%ignore \" \"";
  InstanceOptions o;
  auto postlex = std::make_shared<FailingPostLex>();
  postlex->settings->always = {"BANG"};
  postlex->settings->fail_on = "!";
  o.postlex = postlex;
  // The refusal comes from the post-lexer, so the lexer did hand over "!" as BANG although no
  // parser state expects it.
  EXPECT_EQ(parse_outcome(grammar, "1 ! 2", std::move(o)), "postlex: post-lexer refused !");
}

class InstanceFromGrammarFiles : public test_files::TempDir {};

TEST_F(InstanceFromGrammarFiles, UsedFilesOnlyWhenCollected) {
  write("lib/nums.tolm", "NUM: /[0-9]+/\nPLUS: \"+\"\n");
  write("lib/sums.tolm", "sum: NUM | sum PLUS NUM\n%import .nums (NUM, PLUS)\n");
  const std::string grammar = "start: sum\n%import sums.sum\n%ignore \" \"\n";
  for (bool collect : {false, true}) {
    InstanceOptions o;
    // The options own their loaders and are moved away by the build, so both loaders are made anew
    // in each round.
    o.import_paths.push_back(std::make_unique<ImportDirLoader>(dir_ + "/lib"));
    o.import_paths.push_back(std::make_unique<RelativeImportLoader>());
    o.collect_used_files = collect;
    auto built = TolmInstance::from_grammar(grammar, std::move(o));
    ASSERT_TRUE(built) << display_build_error(built.error());
    EXPECT_EQ(describe(built->parse("1 + 2", std::nullopt, nullptr)), "start(sum(sum(1) + 2))");
    if (!collect) {
      EXPECT_FALSE(built->used_files);
      continue;
    }
    ASSERT_TRUE(built->used_files);
    std::vector<std::string> paths;
    for (const UsedFile& f : *built->used_files) paths.push_back(f.path);
    // Files are listed in load order: sums.tolm, which the grammar imports, then nums.tolm, which
    // sums.tolm imports.
    EXPECT_EQ(paths, (std::vector<std::string>{dir_ + "/lib/sums.tolm", dir_ + "/lib/nums.tolm"}));
  }
}
