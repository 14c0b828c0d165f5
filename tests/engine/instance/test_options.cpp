// Instance options: the defaults, the kind names, the compile options of an
// instance, and lexer resolution with every refusal in its order of
// precedence.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/instance/instance_options.h"
#include "engine/lex/postlex.h"

using namespace quenvik;

// The members checked with EXPECT_FALSE are of several sorts: plain flags, pointers, callables and
// values that may be missing. For the last sort the check says that nothing was given, which is
// not the same as a stored false.
TEST(InstanceOptions, Defaults) {
  const InstanceOptions o;
  EXPECT_EQ(o.start, std::vector<std::string>{"start"});
  EXPECT_TRUE(o.import_paths.empty());
  EXPECT_FALSE(o.source_path);
  EXPECT_FALSE(o.g_regex_flags);
  EXPECT_TRUE(o.lexer_callbacks.empty());
  EXPECT_FALSE(o.postlex);
  EXPECT_FALSE(o.transformer);
  EXPECT_FALSE(o.edit_terminals);
  EXPECT_EQ(o.parser, ParserKind::Lalr);
  EXPECT_EQ(o.ambiguity, Ambiguity::Resolve);
  EXPECT_FALSE(o.propagate_positions);
  EXPECT_FALSE(o.keep_all_tokens);
  EXPECT_FALSE(o.translate_python_regex);
  EXPECT_TRUE(o.rewrite_escaped_strings);
  EXPECT_TRUE(o.ordered_sets);
  EXPECT_FALSE(o.use_bytes);
  EXPECT_FALSE(o.collect_used_files);
  // Nothing is held here, neither true nor false. Code that needs the setting asks
  // effective_maybe_placeholders(), which reads this state as true.
  EXPECT_FALSE(o.maybe_placeholders);
  EXPECT_EQ(o.priority, PriorityMode::Auto);
  EXPECT_FALSE(o.fast_engine_override);
  EXPECT_EQ(o.lexer, RequestedLexer::Auto);
}

// The member has three states, and the order of the checks matters: the first one must run before
// anything is assigned, since it covers the state in which no value was given.
TEST(InstanceOptions, MaybePlaceholdersNotGivenReadsAsTrue) {
  InstanceOptions o;
  EXPECT_TRUE(o.effective_maybe_placeholders());
  o.maybe_placeholders = false;
  EXPECT_FALSE(o.effective_maybe_placeholders());
  o.maybe_placeholders = true;
  EXPECT_TRUE(o.effective_maybe_placeholders());
}

// Each row gives a combination of options and either the lexer it resolves to or the exact
// refusal. Rows that break several rules at once fix the order of the checks: use_bytes, then
// explicit ambiguity with lalr, then a post-lexer with a dynamic lexer, then the parser's own list
// of lexers.
TEST(ResolveLexer, EveryCombination) {
  using P = ParserKind;
  using L = RequestedLexer;
  using R = ResolvedLexer;
  const std::string postlex_dynamic = "Can't use postlex with a dynamic lexer. Use basic or contextual instead";
  const std::string lalr_explicit =
      "'lalr' doesn't support disambiguation. Use one of these parsers instead: ('earley',)";
  const std::string bytes = "use_bytes is not supported in this release";
  // Builds the expected text from option names, not enum names. The list of allowed lexers comes
  // in already formatted, because each parser has its own.
  auto refused = [](std::string parser, std::string lexer, std::string expected) {
    return "Parser '" + parser + "' does not support lexer '" + lexer + "', expected one of " + expected;
  };
  const std::string lalr_list = "('basic', 'contextual')";
  const std::string earley_list = "('basic', 'dynamic', 'dynamic_complete')";
  struct Case {
    P parser;
    L lexer;
    bool postlex;
    bool explicit_ambiguity;
    bool use_bytes;
    // An empty value marks a row that must be refused; only then is `message` compared.
    std::optional<R> resolved;
    std::string message;
  } cases[] = {
      {P::Lalr, L::Auto, false, false, false, R::Contextual, ""},
      {P::Lalr, L::Auto, true, false, false, R::Contextual, ""},
      {P::Lalr, L::Basic, false, false, false, R::Basic, ""},
      {P::Lalr, L::Contextual, true, false, false, R::Contextual, ""},
      {P::Lalr, L::Custom, false, false, false, R::Custom, ""},
      {P::Lalr, L::Custom, true, false, false, R::Custom, ""},
      {P::Lalr, L::Dynamic, false, false, false, std::nullopt, refused("lalr", "dynamic", lalr_list)},
      {P::Lalr, L::DynamicComplete, false, false, false, std::nullopt, refused("lalr", "dynamic_complete", lalr_list)},
      // The post-lexer refusal comes before the parser's.
      {P::Lalr, L::Dynamic, true, false, false, std::nullopt, postlex_dynamic},
      {P::Earley, L::Auto, false, false, false, R::Dynamic, ""},
      {P::Earley, L::Auto, true, false, false, R::Basic, ""},
      {P::Earley, L::Auto, false, true, false, R::Dynamic, ""},
      {P::Earley, L::Basic, true, true, false, R::Basic, ""},
      {P::Earley, L::Dynamic, false, false, false, R::Dynamic, ""},
      {P::Earley, L::DynamicComplete, false, true, false, R::DynamicComplete, ""},
      {P::Earley, L::DynamicComplete, true, false, false, std::nullopt, postlex_dynamic},
      {P::Earley, L::Custom, true, false, false, R::Custom, ""},
      {P::Earley, L::Contextual, false, false, false, std::nullopt, refused("earley", "contextual", earley_list)},
      // lalr with explicit ambiguity is refused even where the lexer would be.
      {P::Lalr, L::Dynamic, true, true, false, std::nullopt, lalr_explicit},
      {P::Lalr, L::Auto, false, true, false, std::nullopt, lalr_explicit},
      // use_bytes before everything.
      {P::Lalr, L::Dynamic, true, true, true, std::nullopt, bytes},
      {P::Earley, L::Auto, false, false, true, std::nullopt, bytes},
  };
  for (const Case& c : cases) {
    // Fresh options for each row, so that a post-lexer or flag set by one row cannot leak into the
    // next.
    InstanceOptions o;
    o.parser = c.parser;
    o.lexer = c.lexer;
    // The configuration is left at its defaults: the rows vary only whether a post-lexer is
    // present.
    if (c.postlex) o.postlex = std::make_shared<IndentConfig>();
    o.ambiguity = c.explicit_ambiguity ? Ambiguity::Explicit : Ambiguity::Resolve;
    o.use_bytes = c.use_bytes;
    auto r = resolve_lexer(o);
    // The enums are printed as numbers. Ambiguity and use_bytes are not part of the label, so the
    // three lalr/dynamic rows with a post-lexer share one and differ by their expected message.
    const std::string row = std::to_string(static_cast<int>(c.parser)) + "/" +
                            std::to_string(static_cast<int>(c.lexer)) + " postlex " + std::to_string(c.postlex);
    if (c.resolved) {
      // An ASSERT, because the next line dereferences the result, which is allowed only when it
      // holds a value. A failure here ends the test and leaves the later rows unchecked.
      ASSERT_TRUE(r) << row << ": " << display_build_error(r.error());
      EXPECT_EQ(*r, *c.resolved) << row;
    } else {
      ASSERT_FALSE(r) << row;
      EXPECT_EQ(r.error().kind, BuildError::Kind::Configuration) << row;
      // The whole display text is compared, so a configuration error must be shown without any
      // prefix before its message.
      EXPECT_EQ(display_build_error(r.error()), c.message) << row;
    }
  }
}

// These are the display names, distinct from the option spellings: DynamicComplete here is
// "dynamic_complete" as an option.
TEST(ResolveLexer, DebugNames) {
  EXPECT_EQ(resolved_lexer_name(ResolvedLexer::Basic), "Basic");
  EXPECT_EQ(resolved_lexer_name(ResolvedLexer::Contextual), "Contextual");
  EXPECT_EQ(resolved_lexer_name(ResolvedLexer::Dynamic), "Dynamic");
  EXPECT_EQ(resolved_lexer_name(ResolvedLexer::DynamicComplete), "DynamicComplete");
  EXPECT_EQ(resolved_lexer_name(ResolvedLexer::Custom), "Custom");
}

TEST(InstanceOptions, KindNames) {
  // Each kind's name reads back as that kind.
  for (ParserKind parser : {ParserKind::Lalr, ParserKind::Earley}) {
    // Reading a name can come back empty, and an empty result does not equal a kind, so a name the
    // reader does not know fails here as well.
    EXPECT_EQ(parser_kind_named(parser_kind_name(parser)), parser);
  }
  EXPECT_EQ(parser_kind_name(ParserKind::Lalr), "lalr");
  EXPECT_EQ(parser_kind_name(ParserKind::Earley), "earley");
  // RequestedLexer::Auto has no partner in this list: it is a request that resolve_lexer turns
  // into one of the others, so no resolved lexer writes it.
  const std::pair<ResolvedLexer, RequestedLexer> lexers[] = {
      {ResolvedLexer::Basic, RequestedLexer::Basic},
      {ResolvedLexer::Contextual, RequestedLexer::Contextual},
      {ResolvedLexer::Dynamic, RequestedLexer::Dynamic},
      {ResolvedLexer::DynamicComplete, RequestedLexer::DynamicComplete},
      {ResolvedLexer::Custom, RequestedLexer::Custom},
  };
  for (const auto& [resolved, requested] : lexers) {
    EXPECT_EQ(requested_lexer_named(lexer_option_name(resolved)), requested) << resolved_lexer_name(resolved);
  }
  EXPECT_EQ(lexer_option_name(ResolvedLexer::Basic), "basic");
  EXPECT_EQ(lexer_option_name(ResolvedLexer::DynamicComplete), "dynamic_complete");
  // A second spelling of Basic. It is accepted on reading only: Basic is written as "basic", so
  // "standard" does not survive a round trip.
  EXPECT_EQ(requested_lexer_named("standard"), RequestedLexer::Basic);
  EXPECT_EQ(requested_lexer_named("auto"), RequestedLexer::Auto);
  // PriorityMode::None is left out on purpose: its name is the empty string, which the reader
  // refuses below, so it cannot make the round trip.
  for (PriorityMode mode : {PriorityMode::Auto, PriorityMode::Normal, PriorityMode::Invert}) {
    EXPECT_EQ(priority_mode_named(priority_mode_name(mode)), mode);
  }
  EXPECT_EQ(priority_mode_name(PriorityMode::Invert), "invert");
  EXPECT_EQ(priority_mode_name(PriorityMode::None), "");
  // Names are exact: no other spelling, case or the messages' display names.
  for (std::string_view name : {"", "LALR", "Basic", "none", "resolve", "dynamic-complete"}) {
    // Each name goes through all three readers, so a spelling wrongly accepted by just one of them
    // is still caught.
    EXPECT_FALSE(parser_kind_named(name)) << name;
    EXPECT_FALSE(requested_lexer_named(name)) << name;
    EXPECT_FALSE(priority_mode_named(name)) << name;
  }
}

TEST(InstanceOptions, CompileOptionsOfAnInstance) {
  // The test compares loaders by address and never looks at what they load, so finding nothing is
  // enough.
  struct NoLoader final : ImportLoader {
    std::optional<std::pair<std::string, std::string>> load(const std::optional<std::string>&,
                                                            const std::string&) const override {
      return std::nullopt;
    }
  };
  InstanceOptions o;
  o.start = {"a", "b"};
  // Two loaders of the same type, so that the address checks below also prove that their order is
  // kept.
  o.import_paths.push_back(std::make_unique<NoLoader>());
  o.import_paths.push_back(std::make_unique<NoLoader>());
  o.source_path = "g.tolm";
  o.edit_terminals = [](TerminalDef&) {};
  o.keep_all_tokens = true;
  o.collect_used_files = true;
  o.priority = PriorityMode::Invert;
  // The result borrows from `o`: its loaders are plain pointers to the ones `o` owns, and its
  // edit_terminals points at the member of `o` itself. So `o` must outlive it, and these checks
  // must come before `o` is changed below.
  const CompileOptions lalr = instance_compile_options(o, {"KEPT"});
  EXPECT_EQ(lalr.start, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lalr.terminals_to_keep, std::vector<std::string>{"KEPT"});
  ASSERT_EQ(lalr.import_loaders.size(), 2u);
  EXPECT_EQ(lalr.import_loaders[0], o.import_paths[0].get());
  EXPECT_EQ(lalr.import_loaders[1], o.import_paths[1].get());
  EXPECT_EQ(lalr.source_path, "g.tolm");
  EXPECT_EQ(lalr.edit_terminals, &o.edit_terminals);
  EXPECT_TRUE(lalr.keep_all_tokens);
  EXPECT_TRUE(lalr.maybe_placeholders);  // not given: true
  EXPECT_TRUE(lalr.lalr);
  EXPECT_TRUE(lalr.collect_used_files);
  EXPECT_EQ(lalr.priority, PriorityMode::Invert);

  // The same options are changed and compiled again, which shows that `lalr` follows the parser
  // kind and that an explicit false replaces the default of true.
  o.parser = ParserKind::Earley;
  o.maybe_placeholders = false;
  o.edit_terminals = nullptr;
  const CompileOptions earley = instance_compile_options(o, {});
  EXPECT_FALSE(earley.lalr);
  EXPECT_FALSE(earley.maybe_placeholders);
  // An empty callable becomes a null pointer, not a pointer to an empty function, so a null test
  // tells whether there is a hook.
  EXPECT_EQ(earley.edit_terminals, nullptr);
  EXPECT_TRUE(earley.terminals_to_keep.empty());
}
