// Assembling an instance from a compiled grammar (the lexers of each resolved
// kind, the options merged into the lexer configuration, the errors in
// pipeline order), resolving the start symbol, and the parse dispatch: its
// refusals, its results, and several threads parsing with one instance.
#include <gtest/gtest.h>

#include <thread>

#include "engine/pattern/terminal_regexp.h"
#include "tests/engine/fixtures/instance_fixtures.h"

using namespace instance_test;

namespace {

// Upper-cases every token of its terminal.
class Shout : public LexerCallback {
 public:
  // Works on its own copy of the token: the text is replaced, the other fields go back as they
  // came, and no error is ever returned.
  std::expected<LexedToken, LexError> call(LexedToken token) override {
    std::string s = token.text.str();
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold for non-ASCII bytes.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    token.text = TokenText(s);
    return token;
  }
};

// Turns the outcome of a build into one comparable string, the kind of the error followed by its
// message. An unexpected success gives "built", so the caller's comparison fails with readable
// text instead of reading an error that isn't there.
std::string build_failure(ResolvedLexer lexer, InstanceOptions options, InstanceSpec spec) {
  auto built = assemble(lexer, std::move(options), std::move(spec));
  if (built) return "built";
  return std::string(build_error_kind_name(built.error().kind)) + ": " + display_build_error(built.error());
}

}  // namespace

// Takes the kinds one at a time and looks at which members are filled. The basic lexer is there
// for each of the four, while the contextual lexer, the dynamic matchers and the custom
// configuration belong to their own kind.
TEST(AssembleLexers, EachKindBuildsItsLexersAndTheBasicLexer) {
  auto basic = assemble(ResolvedLexer::Basic);
  ASSERT_TRUE(basic);
  EXPECT_TRUE(basic->basic_lexer);
  EXPECT_FALSE(basic->contextual_lexer);
  EXPECT_FALSE(basic->dynamic_matchers);
  EXPECT_FALSE(basic->custom_lexer_conf);

  auto contextual = assemble(ResolvedLexer::Contextual);
  ASSERT_TRUE(contextual);
  ASSERT_TRUE(contextual->contextual_lexer);
  EXPECT_TRUE(contextual->basic_lexer);
  EXPECT_EQ(contextual->contextual_lexer->state_lexer_builds(), 0u);  // per-state lexers wait for their first use

  // The two priorities differ from each other and from the default, so the vector compared below
  // also shows that priorities are stored in terminal order: 3 for terminal 0, -2 for terminal 1,
  // then 0 for the other three.
  InstanceSpec prioritized;
  prioritized.terminals[0].priority = 3;
  prioritized.terminals[1].priority = -2;
  auto dynamic = assemble(ResolvedLexer::Dynamic, {}, prioritized);
  ASSERT_TRUE(dynamic);
  ASSERT_TRUE(dynamic->dynamic_matchers);
  EXPECT_EQ(dynamic->dynamic_matchers->scanners.size(), 5u);
  EXPECT_EQ(dynamic->dynamic_matchers->priorities, (std::vector<std::int32_t>{3, -2, 0, 0, 0}));
  // Scanners are indexed like the terminals. The match from offset 0 stops before the plus sign,
  // hence a length of 3 out of 4 characters.
  auto hit = scan_at(*dynamic->dynamic_matchers->scanners[0], "123+", 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->length, 3u);
  EXPECT_TRUE(dynamic->basic_lexer);

  InstanceOptions with_callback;
  with_callback.lexer_callbacks["NUM"] = std::make_shared<Shout>();
  auto custom = assemble(ResolvedLexer::Custom, std::move(with_callback));
  ASSERT_TRUE(custom);
  ASSERT_TRUE(custom->custom_lexer_conf);
  // For the custom kind the configuration itself is kept on the instance, so terminals, ignored
  // names and callbacks can be compared as plain values.
  EXPECT_EQ(custom->custom_lexer_conf->terminals, sum_terminals());
  EXPECT_EQ(custom->custom_lexer_conf->ignore, std::vector<std::string>{"WS"});
  EXPECT_EQ(custom->custom_lexer_conf->callbacks.count("NUM"), 1u);
  EXPECT_TRUE(custom->basic_lexer);
  EXPECT_FALSE(custom->used_files);
}

// Uses the custom kind because its stored lexer configuration lets the test read the merged
// options back. An option can land in two places: the regex flags are expected both on the
// instance and in that configuration.
TEST(AssembleLexers, OptionsAreMergedAndStored) {
  InstanceOptions o;
  o.g_regex_flags = kReIgnoreCase;
  o.translate_python_regex = true;
  o.fast_engine_override = FastEngine::Dense;
  o.priority = PriorityMode::Invert;
  o.keep_all_tokens = true;
  o.ordered_sets = false;
  o.propagate_positions = true;
  o.transformer = std::make_unique<driver_test::RecordingTransformer>();
  o.postlex = std::make_shared<FailingPostLex>();
  o.lexer_callbacks["NUM"] = std::make_shared<Shout>();
  auto built = assemble(ResolvedLexer::Custom, std::move(o));
  ASSERT_TRUE(built) << display_build_error(built.error());
  const TolmInstance& i = *built;
  EXPECT_EQ(i.g_regex_flags, kReIgnoreCase);
  EXPECT_EQ(i.custom_lexer_conf->g_regex_flags, kReIgnoreCase);
  EXPECT_TRUE(i.translate_python_regex);
  EXPECT_EQ(i.custom_lexer_conf->fast_engine, FastEngine::Dense);
  // The options above leave this one unset, so true is what a build gets without asking.
  EXPECT_TRUE(i.custom_lexer_conf->rewrite_escaped_strings);
  EXPECT_EQ(i.priority, PriorityMode::Invert);
  EXPECT_TRUE(i.keep_all_tokens);
  EXPECT_FALSE(i.ordered_sets);
  EXPECT_TRUE(i.propagate_positions);
  EXPECT_TRUE(i.maybe_placeholders);  // not given
  EXPECT_TRUE(i.transformer_hook);
  EXPECT_TRUE(i.postlex);
  EXPECT_EQ(i.lexer, ResolvedLexer::Custom);
  EXPECT_EQ(i.starts, std::vector<std::string>{"e"});

  // The counterpart with almost nothing set: an explicit false must override the placeholder
  // default seen above, and without a transformer there must be no hook.
  InstanceOptions plain;
  plain.maybe_placeholders = false;
  auto p = assemble(ResolvedLexer::Basic, std::move(plain));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->maybe_placeholders);
  EXPECT_FALSE(p->transformer_hook);
  EXPECT_EQ(p->g_regex_flags, 0u);  // the grammar's own flags stay
  EXPECT_FALSE(p->translate_python_regex);
}

// Reads the pattern from the instance's own terminal list, so the rewrite has to be visible there
// and not just inside a lexer. It takes place when the option is on and the flags allow it;
// dot-all keeps the look-behind form even with the option on.
TEST(AssembleLexers, EscapedStringRewriteShowsInTheTerminals) {
  struct Case {
    bool rewrite;
    std::uint32_t flags;
    std::string_view expected;
  } cases[] = {
      {true, 0, kEscapedStringRewritten},
      {false, 0, kEscapedStringLookBehind},
      {true, kReDotAll, kEscapedStringLookBehind},  // `.` would match a newline, the rewrite would not
  };
  for (const Case& c : cases) {
    InstanceSpec spec;
    spec.terminals = {re("STRING", std::string(kEscapedStringLookBehind)), re("WS", "[ \n]+")};
    spec.rules = {"e: STRING"};
    InstanceOptions o;
    o.rewrite_escaped_strings = c.rewrite;
    o.g_regex_flags = c.flags;
    auto built = assemble(ResolvedLexer::Basic, std::move(o), spec);
    ASSERT_TRUE(built) << display_build_error(built.error());
    EXPECT_EQ(built->terminals[0].pattern.value, c.expected) << c.rewrite << " " << c.flags;
  }
}

// Gives some builds two faults at once, so that the message shows which check ran first. The kind
// before the colon matters too: the same zero-width terminal is a grammar error for the dynamic
// lexer and a lexer error for the basic one.
TEST(AssembleLexers, ErrorsInPipelineOrder) {
  InstanceSpec zero_width;
  zero_width.terminals.push_back(re("EMPTY", "x*"));
  InstanceSpec bad_regexp;
  bad_regexp.terminals.push_back(re("BAD", "(x"));
  InstanceSpec unknown_ignore;
  unknown_ignore.ignore = {"NOPE"};

  // A function rather than one shared value, because each case has its options moved out when it
  // runs and so needs its own.
  auto with_callbacks = [] {
    InstanceOptions o;
    o.lexer_callbacks["NUM"] = std::make_shared<Shout>();
    return o;
  };
  struct Case {
    ResolvedLexer lexer;
    InstanceOptions options;
    InstanceSpec spec;
    std::string expected;
  };
  // Filled by push_back, which can move each case in; a braced initializer list would copy its
  // elements, options included.
  std::vector<Case> cases;
  // Callbacks are refused before any matcher is built.
  cases.push_back({ResolvedLexer::Dynamic, with_callbacks(), zero_width,
                   "grammar: Earley's dynamic lexer doesn't support lexer_callbacks."});
  cases.push_back({ResolvedLexer::DynamicComplete,
                   with_callbacks(),
                   {},
                   "grammar: Earley's dynamic lexer doesn't support lexer_callbacks."});
  // The dynamic width checks come before the basic lexer's own refusal.
  cases.push_back({ResolvedLexer::Dynamic, {}, zero_width, "grammar: Dynamic Earley doesn't allow zero-width regexps"});
  cases.push_back({ResolvedLexer::Dynamic, {}, bad_regexp, "grammar: Bad regexp in token BAD: (x"});
  cases.push_back({ResolvedLexer::Basic, {}, zero_width, "lexer: terminal `EMPTY` can match the empty string"});
  cases.push_back({ResolvedLexer::Contextual, {}, unknown_ignore, "lexer: %ignore references unknown terminal `NOPE`"});
  cases.push_back({ResolvedLexer::Custom, {}, unknown_ignore, "lexer: %ignore references unknown terminal `NOPE`"});
  // The reference is not const because the options are moved into the build. Each case can
  // therefore run once; its spec is copied and stays intact.
  for (Case& c : cases) {
    EXPECT_EQ(build_failure(c.lexer, std::move(c.options), c.spec), c.expected) << resolved_lexer_name(c.lexer);
  }
  // A lexer error keeps the lexer's own error value.
  auto built = assemble(ResolvedLexer::Basic, {}, zero_width);
  ASSERT_FALSE(built);
  EXPECT_TRUE(std::holds_alternative<LexerBuildError>(built.error().detail));
}

// Parses the same text with and without the terminal in the post-lexer's always-accepted set.
// Without it, the contextual lexer rejects the exclamation mark in the state after the number,
// before the post-lexer can refuse it. With it, the token is lexed although no rule uses it, and
// the error comes from the post-lexer.
TEST(AssembleLexers, APostLexersAlwaysAcceptedNamesAreLexedInEveryState) {
  InstanceSpec spec;
  spec.terminals.push_back(lit("BANG", "!"));  // a terminal no rule uses
  for (bool always : {false, true}) {
    InstanceOptions o;
    auto postlex = std::make_shared<FailingPostLex>();
    // The post-lexer is told to fail on this text in both rounds, so the differing errors tell
    // whether the token got as far as the post-lexer.
    postlex->settings->fail_on = "!";
    if (always) postlex->settings->always = {"BANG"};
    o.postlex = postlex;
    auto i = shared_instance(ResolvedLexer::Contextual, std::move(o), spec);
    EXPECT_EQ(describe(i->parse("1 !", std::nullopt, nullptr)),
              always ? "postlex: post-lexer refused !" : "unexpected_token: BANG '!'");
  }
}

// The keyword is a lower-case literal, so the mixed-case text can match its six characters only if
// the flag from the options reached the dynamic scanner.
TEST(AssembleLexers, DynamicMatchersTakeTheOverridingFlags) {
  InstanceSpec spec;
  spec.terminals = {lit("KW", "select"), re("WS", "[ \n]+")};
  spec.rules = {"e: KW"};
  InstanceOptions o;
  o.g_regex_flags = kReIgnoreCase;
  auto built = assemble(ResolvedLexer::Dynamic, std::move(o), spec);
  ASSERT_TRUE(built);
  auto hit = scan_at(*built->dynamic_matchers->scanners[0], "SeLeCt", 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->length, 6u);
}

TEST(ResolveStart, DeclaredStartsAndMessages) {
  InstanceSpec two;
  two.rules = {"a: NUM", "b: a PLUS a"};
  two.starts = {"a", "b"};
  auto i = assemble(ResolvedLexer::Basic, {}, two);
  ASSERT_TRUE(i);
  // Folds both outcomes into a string: the resolved name, or the described error.
  auto show = [&](std::optional<std::string_view> start) {
    auto r = i->resolve_start(start);
    return r ? *r : describe(r.error());
  };
  EXPECT_EQ(show("b"), "b");
  EXPECT_EQ(show("a"), "a");
  // With two declared starts there is no default to fall back on, so leaving the start out is an
  // error. With a single one, as further down, it is chosen.
  EXPECT_EQ(show(std::nullopt), "configuration: a start symbol is required: grammar declares [\"a\", \"b\"]");
  EXPECT_EQ(show("c"), "configuration: unknown start symbol \"c\": grammar declares [\"a\", \"b\"]");
  // The unknown name is quoted with escapes: the quote and the newline in it come out as backslash
  // sequences, which keeps the message on one line.
  EXPECT_EQ(show("a\"\n"), "configuration: unknown start symbol \"a\\\"\\n\": grammar declares [\"a\", \"b\"]");

  auto one = assemble(ResolvedLexer::Basic);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one->resolve_start(std::nullopt), "e");
  // The instance is moved so that its start list can be emptied, the edge case where the message
  // lists nothing. The moved-from value must not be used after this.
  TolmInstance none = std::move(*one);
  none.starts.clear();
  EXPECT_EQ(describe(none.resolve_start(std::nullopt).error()),
            "configuration: a start symbol is required: grammar declares []");
}

// Passes an undeclared start along with a refused call, so two errors compete and the refusal must
// win. Repeating the Earley call without the hook brings out the start symbol error, which proves
// that the name really was wrong.
TEST(ParseDispatch, RefusalsComeBeforeTheStartSymbol) {
  InstanceOptions earley;
  earley.parser = ParserKind::Earley;
  auto e = shared_instance(ResolvedLexer::Basic, std::move(earley));
  // The hook's answer plays no part: its mere presence is refused for Earley, before anything is
  // parsed.
  struct Hook : OnErrorHook {
    bool call(const ParseError&, RecoveryParser&) override { return true; }
  } hook;
  EXPECT_EQ(describe(e->parse("1", "undeclared", &hook)), "unsupported: " + std::string(kOnErrorLalrOnlyMessage));
  EXPECT_EQ(describe(e->parse("1", "undeclared", nullptr)),
            "configuration: unknown start symbol \"undeclared\": grammar declares [\"e\"]");
  EXPECT_EQ(describe(e->parse("1", std::nullopt, nullptr)), "e(t(1))");

  auto custom = shared_instance(ResolvedLexer::Custom);
  EXPECT_EQ(describe(custom->parse("1", "undeclared", nullptr)), "unsupported: " + std::string(kUseParseCustomMessage));

  auto basic = shared_instance(ResolvedLexer::Basic);
  // An empty script is enough, since the call is refused because of the instance's lexer kind and
  // not because of the tokens.
  auto source = std::make_shared<GuardedCustomSource>(
      std::make_shared<driver_test::ScriptedSource>(std::vector<driver_test::ScriptItem>{}));
  EXPECT_EQ(describe(basic->parse_custom(source, "undeclared", nullptr)),
            "unsupported: " + std::string(kNotCustomMessage));
}

TEST(ParseDispatch, ParsesWithEachLalrLexerAndSharesTheTables) {
  for (ResolvedLexer lexer : {ResolvedLexer::Basic, ResolvedLexer::Contextual}) {
    auto i = shared_instance(lexer);
    // Counted before the parse so that the check below can see the result hold exactly one more
    // reference. A higher count would mean that something else kept the tables after the parse
    // ended.
    const long before = i->tables.use_count();
    auto r = i->parse("1 + (2 +3)", std::nullopt, nullptr);
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_EQ(describe(r), "e(e(t(1)) + t(( e(e(t(2)) + t(3)) )))");
    EXPECT_EQ(r->tables, i->tables);
    EXPECT_EQ(i->tables.use_count(), before + 1);
    // Under LALR, input that stops too early is reported as an unexpected end token with empty
    // text, unlike the Earley error for the same input.
    EXPECT_EQ(describe(i->parse("1 + ", "e", nullptr)), "unexpected_token: $END ''");
  }
}

TEST(ParseDispatch, CustomSourceParse) {
  auto i = shared_instance(ResolvedLexer::Custom);
  using driver_test::item;
  auto source = std::make_shared<GuardedCustomSource>(std::make_shared<driver_test::ScriptedSource>(
      std::vector<driver_test::ScriptItem>{item("NUM", "4"), item("PLUS", "+"), item("NUM", "5")}));
  EXPECT_EQ(describe(i->parse_custom(source, std::nullopt, nullptr)), "e(e(t(4)) + t(5))");
}

// The lexers' roads store only the tokens of the tree (the brackets and plus
// signs are filtered here); a custom source's tokens are matched back to the
// objects it yielded by walking the token arena, so there every one is kept.
TEST(ParseDispatch, LexerRoadsStoreOnlyTheTokensOfTheTree) {
  InstanceSpec spec;
  spec.filtered = {"PLUS", "LPAR", "RPAR"};
  for (ResolvedLexer lexer : {ResolvedLexer::Basic, ResolvedLexer::Contextual}) {
    auto i = shared_instance(lexer, {}, spec);
    auto r = i->parse("1 + (2 +3)", std::nullopt, nullptr);
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_EQ(describe(r), "e(e(t(1)) t(e(e(t(2)) t(3))))");
    EXPECT_EQ(r->result->tokens.size(), 3u);
    // The four are the two plus signs and the two brackets; with the three stored numbers they
    // make up the seven tokens of the text. The ignored blanks count in neither figure.
    EXPECT_EQ(r->result->filtered_token_count, 4u);
  }
  auto i = shared_instance(ResolvedLexer::Custom, {}, spec);
  using driver_test::item;
  auto source = std::make_shared<GuardedCustomSource>(std::make_shared<driver_test::ScriptedSource>(
      std::vector<driver_test::ScriptItem>{item("NUM", "4"), item("PLUS", "+"), item("NUM", "5")}));
  auto r = i->parse_custom(source, std::nullopt, nullptr);
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(describe(r), "e(e(t(4)) t(5))");
  // All three scripted tokens are stored, the plus sign included, although the tree above leaves
  // it out. Hence the filtered count of 0.
  EXPECT_EQ(r->result->tokens.size(), 3u);
  EXPECT_EQ(r->result->filtered_token_count, 0u);
}

// Expects one and the same tree from the basic and both dynamic lexers, the same as LALR gives for
// this text. As there, the result adds one reference to the shared tables.
TEST(ParseDispatch, EarleyParsesWithEachOfItsLexers) {
  for (ResolvedLexer lexer : {ResolvedLexer::Basic, ResolvedLexer::Dynamic, ResolvedLexer::DynamicComplete}) {
    InstanceOptions o;
    o.parser = ParserKind::Earley;
    auto i = shared_instance(lexer, std::move(o));
    const long before = i->tables.use_count();
    auto r = i->parse("1 + (2 +3)", std::nullopt, nullptr);
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_EQ(describe(r), "e(e(t(1)) + t(( e(e(t(2)) + t(3)) )))");
    EXPECT_EQ(i->tables.use_count(), before + 1);
    EXPECT_EQ(describe(i->parse("1 + ", "e", nullptr)), "unexpected_eof: ");
  }
  InstanceOptions custom;
  custom.parser = ParserKind::Earley;
  auto c = shared_instance(ResolvedLexer::Custom, std::move(custom));
  using driver_test::item;
  auto source = std::make_shared<GuardedCustomSource>(std::make_shared<driver_test::ScriptedSource>(
      std::vector<driver_test::ScriptItem>{item("NUM", "4"), item("PLUS", "+"), item("NUM", "5")}));
  EXPECT_EQ(describe(c->parse_custom(source, std::nullopt, nullptr)), "e(e(t(4)) + t(5))");
}

TEST(ParseDispatch, EarleyTakesTheAmbiguityOptionAndTheTransformerHook) {
  InstanceSpec ambiguous;
  ambiguous.rules = {"e: e PLUS e", "e: NUM"};
  InstanceOptions o;
  o.parser = ParserKind::Earley;
  o.ambiguity = Ambiguity::Explicit;
  // The rule is recursive on both sides, so 1+2+3 can group as (1+2)+3 or 1+(2+3). Explicit
  // ambiguity returns both trees under one node, the left grouping first.
  EXPECT_EQ(describe(shared_instance(ResolvedLexer::Basic, std::move(o), ambiguous)->parse("1+2+3", "e", nullptr)),
            "_ambig(e(e(e(1) + e(2)) + e(3)) e(e(1) + e(e(2) + e(3))))");

  InstanceOptions hooked;
  hooked.parser = ParserKind::Earley;
  auto t = std::make_unique<HookedTransformer>();
  // The raw pointer is kept because ownership goes to the options and then to the instance; it is
  // good only while the instance lives.
  HookedTransformer* transformer = t.get();
  hooked.transformer = std::move(t);
  auto i = shared_instance(ResolvedLexer::Basic, std::move(hooked));
  int held = 0;
  // Set after the instance is made, since the callback looks at that instance during the parse.
  // The input 1 is reduced twice, first to t and then to e, so a hook held throughout counts 2.
  // After the parse it must have been let go.
  transformer->on_reduce = [&] { held += holds_transformer_hook(*i) ? 1 : 0; };
  EXPECT_EQ(describe(i->parse("1", std::nullopt, nullptr)), "H1");
  EXPECT_EQ(held, 2);
  EXPECT_FALSE(holds_transformer_hook(*i));
}

// The expected strings come from a separate instance used by one thread. The threads then share a
// second instance whose per-state lexers are still unbuilt, so building them on first use is part
// of what runs concurrently.
TEST(ParseDispatch, ThreadsShareOneInstanceAndItsLazyLexers) {
  auto i = shared_instance(ResolvedLexer::Contextual);
  std::vector<std::string> texts = {"1", "(1)", "1 + 2", "((3 + 4) + 5)", "6 + (7 + (8))"};
  std::vector<std::string> expected;
  for (const std::string& t : texts) expected.push_back(describe(i->parse(t, std::nullopt, nullptr)));
  auto fresh = shared_instance(ResolvedLexer::Contextual);  // nothing built yet: threads race for the cells
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads
    // run. The rest is captured by reference, which holds up because the threads are joined before
    // those locals go away.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Shifts the starting text by thread, so different texts are parsed at the same time:
        // thread 3 begins at index 3 and in round 2 wraps to (3 + 2) % 5 = 0. Over 50 rounds each
        // thread parses each text ten times.
        const std::size_t k = static_cast<std::size_t>(t + round) % texts.size();
        if (describe(fresh->parse(texts[k], std::nullopt, nullptr)) != expected[k]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Shows that the lexers were indeed built on demand during the parses, so the race was
  // exercised.
  EXPECT_GT(fresh->contextual_lexer->state_lexer_builds(), 0u);
}
