// compile_grammar from grammar text: terminal patterns (sequences, operators,
// ordered alternatives, inlined terminals), the definition checks and their
// messages, terminal order and anonymous names, rule records and name lists,
// the options (Earley form, keep_all_tokens, priorities, terminals to keep,
// the terminal hook), refusals of runaway input, and whole parses with the
// compiled tables.
#include <gtest/gtest.h>

#include "engine/compiler/compiled_grammar.h"
#include "engine/compiler/terminal_pattern.h"
#include "engine/lalr/run.h"
#include "engine/lex/lexer.h"
#include "tests/engine/support/lalr_driver_fakes.h"
#include "tests/engine/support/small_stack.h"

using namespace quenvik;

namespace {

// Takes options by value so they can be moved into compile_grammar. An empty start list becomes
// {"start"}, so a test can set just the option it is about; a test that names its own starts keeps
// them.
std::expected<CompiledGrammar, std::string> compile(const std::string& text, CompileOptions options = {}) {
  if (options.start.empty()) options.start = {"start"};
  return compile_grammar(text, std::move(options));
}

// Success comes back as the marker "<compiled>", so one string comparison covers both outcomes: a
// grammar that compiles by mistake shows up as a readable mismatch, and the nesting rows can
// expect success by the same route.
std::string error_of(const std::string& text, CompileOptions options = {}) {
  auto out = compile(text, std::move(options));
  return out ? "<compiled>" : out.error();
}

// The pointer refers into g and lasts no longer than it does. Null means the terminal did not
// reach the lexer configuration, which is also how the tests see that an unused terminal was
// dropped.
const TerminalDef* find_terminal(const CompiledGrammar& g, const std::string& name) {
  for (const TerminalDef& t : g.lexer_conf.terminals)
    if (t.name == name) return &t;
  return nullptr;
}

// Keeps the order of the lexer configuration, because that order is itself under test.
std::vector<std::string> terminal_names(const CompiledGrammar& g) {
  std::vector<std::string> out;
  for (const TerminalDef& t : g.lexer_conf.terminals) out.push_back(t.name);
  return out;
}

// "origin: a B c" per rule record, one per line.
std::string rules_text(const CompiledGrammar& g) {
  // Priority, order, filter_out, expand1 and empty_indices are not part of this text, so two
  // records that differ only in those print the same line; tests that care about them read the
  // records directly.
  std::string out;
  for (const RuleRecord& r : g.parse_table.rules) {
    out += r.origin + ":";
    for (const Symbol& s : r.expansion) out += " " + s.name;
    if (r.alias) out += " -> " + *r.alias;
    out += "\n";
  }
  return out;
}

// Parses `text` with the compiled grammar and the basic lexer.
std::string parse(const CompiledGrammar& g, std::string_view text) {
  // Each failure becomes a plain string, so a caller comparing against an expected tree sees which
  // stage failed.
  auto lexer = build_basic_lexer(g.lexer_conf, LexerBuildOptions{LexerBuildOptions::Full{false}});
  if (!lexer) return "lexer: " + lexer.error().message();
  // The run takes its tables through a shared pointer, so the grammar's table is copied into one
  // and the const grammar stays as it was.
  auto table = std::make_shared<const ParseTable>(g.parse_table);
  LalrRunConfig config;
  config.source.value = TokenSource::Basic{*lexer};
  config.tables = table;
  config.text = text;
  // Parses from the first start symbol, so the start list must not be empty; compile() sees to
  // that by filling in "start".
  config.start = g.start.front();
  auto tree = run_lalr_parse(config, nullptr);
  if (!tree) return "parse error";
  return driver_test::show(*tree, table->display_names);
}

}  // namespace

TEST(CompileTerminals, Patterns) {
  struct Case {
    std::string definition;  // of terminal A
    std::string value;
    PatternKind kind;
    std::string flags;
  };
  constexpr auto Str = PatternKind::PatternStr;
  constexpr auto Re = PatternKind::PatternRE;
  // A lone literal stays a PatternStr, while joining, repeating or ordering gives a PatternRE.
  // Alternatives sort by larger maximum width (a+ before aa), then larger minimum width (a before
  // a?), then longer text ([a-z]{2} before ab), and remaining ties keep written order (b before
  // a). The last row has 22 alternatives with many ties, enough to expose a sort that is not
  // stable.
  const Case cases[] = {
      {R"("abc")", "abc", Str, ""},
      {R"(("a"i))", "a", Str, "i"},
      {R"("a" "b")", "ab", Re, ""},
      {R"(/x/i "y")", "(?i:x)y", Re, ""},
      {R"("a"+)", "(?:a)+", Re, ""},
      {R"(["a"])", "(?:a)?", Re, ""},
      {R"("a"?)", "(?:a)?", Re, ""},
      {R"("a"*)", "(?:a)*", Re, ""},
      {R"("a"~3)", "(?:a){3}", Re, ""},
      {R"("a"~2..4)", "(?:a){2,4}", Re, ""},
      {R"("a"~3..3)", "(?:a){3,3}", Re, ""},
      {R"("a"i+)", "(?:(?i:a))+", Re, "i"},
      {R"("a" | "bb")", "(?:bb|a)", Re, ""},
      {R"("b" | "a")", "(?:b|a)", Re, ""},
      {R"(/a+/ | "aa")", "(?:a+|aa)", Re, ""},
      {R"("ab" | /[a-z]{2}/)", "(?:[a-z]{2}|ab)", Re, ""},
      {R"(/a?/ | "a")", "(?:a|a?)", Re, ""},
      {R"("a" ( | "b"))", "a(?:b|)", Re, ""},
      {R"("a".."z" "+")", "[a-z]\\+", Re, ""},
      {R"(B "c" B)", "bcb", Re, ""},
      {R"(B | "cc")", "(?:cc|b)", Re, ""},
      {R"("1" | "22" | "3" | "44" | "5" | "66" | "7" | "88" | "9" | "00" | "a" | "bb" | "c" | "dd" | "e" | "ff" |)"
       R"( "g" | "hh" | "i" | "jj" | "k" | "ll")",
       "(?:22|44|66|88|00|bb|dd|ff|hh|jj|ll|1|3|5|7|9|a|c|e|g|i|k)", Re, ""},
  };
  for (const Case& c : cases) {
    // B is added to every grammar so that the rows that inline it can resolve it; in the other
    // rows it is simply an unused terminal.
    auto g = compile("start: A\nA: " + c.definition + "\nB: \"b\"\n");
    ASSERT_TRUE(g) << c.definition << ": " << g.error();
    const TerminalDef* a = find_terminal(*g, "A");
    ASSERT_NE(a, nullptr) << c.definition;
    EXPECT_EQ(a->pattern.value, c.value) << c.definition;
    EXPECT_EQ(a->pattern.kind, c.kind) << c.definition;
    EXPECT_EQ(a->pattern.flags, c.flags) << c.definition;
    // The width stays unset in the result, even in rows whose alternatives had to be measured to
    // be put in order.
    EXPECT_FALSE(a->pattern.width) << c.definition;
  }
  auto g = compile("start: A\nA: \"abc\"\n");
  ASSERT_TRUE(g);
  // The raw text keeps the quotes of the grammar source, whereas value holds the bare characters.
  EXPECT_EQ(g->lexer_conf.terminals[0].pattern.raw, "\"abc\"");
}

TEST(CompileTerminals, ChainsOfTerminals) {
  // Each terminal holds the previous one: the inlined tree is as deep as the
  // chain is long, and every level is an ordered alternation.
  std::string grammar = "start: T0\nT1: \"x\"\n";
  constexpr int kChain = 60;
  // T1 is "x" and each later terminal offers the one below it or "y", so resolving T0 has to go
  // through all 60 levels.
  for (int i = 2; i <= kChain; ++i) grammar += "T" + std::to_string(i) + ": T" + std::to_string(i - 1) + " | \"y\"\n";
  grammar += "T0: T" + std::to_string(kChain) + "\n";
  auto g = compile(grammar);
  ASSERT_TRUE(g) << g.error();
  const TerminalDef* t0 = find_terminal(*g, "T0");
  ASSERT_NE(t0, nullptr);
  // Every level puts the wider branch (the chain below) before "y".
  std::string want = "x";
  // T2 gives (?:x|y) and T3 gives (?:(?:x|y)|y), so the loop wraps 59 times. T0 is a bare
  // reference to T60 and adds no group of its own.
  for (int i = 2; i <= kChain; ++i) want = "(?:" + want + "|y)";
  EXPECT_EQ(t0->pattern.value, want);
}

TEST(CompileTerminals, DeepTreesAreWalkedWithoutRecursion) {
  // A tree far deeper than any native stack could recurse: "x" in 200000
  // nested groups, then "y".
  GrammarExpr tree;
  {
    GrammarExpr inner;
    inner.alternatives.emplace_back();
    inner.alternatives[0].items.push_back({ExprAtom{ExprValue{ExprLiteral{ExprLiteralKind::String, "\"x\""}}}, {}});
    // Builds from the inside out, moving the finished tree into a new one-item group each time.
    // Copying instead would repeat the whole subtree at every level and make the cost quadratic.
    for (int i = 0; i < 200000; ++i) {
      GrammarExpr outer;
      outer.alternatives.emplace_back();
      outer.alternatives[0].items.push_back({ExprAtom{Group{std::move(inner)}}, {}});
      inner = std::move(outer);
    }
    // After the loop, inner is the outermost group, so "y" becomes a sibling of the whole nest.
    // The pattern is therefore "xy", with no trace of the one-item groups.
    inner.alternatives[0].items.push_back({ExprAtom{ExprValue{ExprLiteral{ExprLiteralKind::String, "\"y\""}}}, {}});
    tree = std::move(inner);
  }
  auto p = terminal_tree_to_pattern(tree);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->value, "xy");
  // A false answer requires visiting the whole tree, since there is no template use to stop at
  // early, so this walk has to cope with the full depth too.
  EXPECT_FALSE(contains_template_usage(tree));
}

TEST(CompileTerminals, Refusals) {
  struct Case {
    std::string grammar;
    std::string error;
  };
  // A single count is reported as a range with equal ends, so ~-1 reads -1..-1. Template uses are
  // refused at the top level, inside a group and inside an optional alike. The unbalanced /(/
  // stands beside a second alternative because ordering the two is what asks for its width.
  const Case cases[] = {
      {"start: A\nA: \"a\"~4..2\n", "Bad Range for a(4..2 isn't allowed)"},
      {"start: A\nA: \"a\"~-1\n", "Bad Range for a(-1..-1 isn't allowed)"},
      {"start: A\nA: \"a\"~-1..2\n", "Bad Range for a(-1..2 isn't allowed)"},
      {"start: A\nA: \"x\" -> y\n", "Aliasing not allowed in terminals (You used -> in the wrong place)"},
      {"start: A\nA: \"a\" | \"x\" -> y\n", "Aliasing not allowed in terminals (You used -> in the wrong place)"},
      {"start: A\nA: t{B}\nB: \"b\"\nt{x}: x\n", "Templates cannot be used inside terminals (A)"},
      {"start: A\nA: (\"a\" t{B})\nB: \"b\"\nt{x}: x\n", "Templates cannot be used inside terminals (A)"},
      {"start: A\nA: [\"a\" | t{B}]\nB: \"b\"\nt{x}: x\n", "Templates cannot be used inside terminals (A)"},
      {"start: A\nA: \"\"\n", "Empty terminals are not allowed (\"\")"},
      {"start: A\nA: \"ab\"..\"z\"\n", "Bad range: \"ab\"..\"z\" (endpoints must be single characters)"},
      {"start: A\nA: /(/ | \"b\"\n", "cannot compute width of (: "},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(c.grammar);
    // Compares just the start of the message, because the width error goes on with further detail
    // after the colon.
    EXPECT_TRUE(got.starts_with(c.error)) << c.grammar << "\n  got: " << got;
  }
}

TEST(CompileChecks, Messages) {
  struct Case {
    std::string grammar;
    std::string error;
  };
  // Undefined names are reported in sorted order, not in order of use: "zeta alpha" names alpha,
  // and the ignore list prints B before C while leaving out the defined A. A missing template is
  // reported ahead of an undefined symbol in the same rule. A name given by %declare counts as
  // defined, so the last row complains about C and not B.
  const Case cases[] = {
      {"start: foo\n", "Rule 'foo' used but not defined (in rule start)"},
      {"start: FOO\n", "Rule 'FOO' used but not defined (in rule start)"},
      {"start: zeta alpha\n", "Rule 'alpha' used but not defined (in rule start)"},
      {"start: A\nA: \"a\"\n%ignore B\n%ignore A\n%ignore C\n",
       "Terminals {'B', 'C'} were marked to ignore but were not defined!"},
      {"start: \"x\"\n%ignore B\n%ignore A\n", "Terminals {'A', 'B'} were marked to ignore but were not defined!"},
      {"start: \"x\"\n%ignore B\n", "Terminals {'B'} were marked to ignore but were not defined!"},
      {"start: pair{x}\npair{a, b}: a b\nx: \"x\"\n",
       "Wrong number of template arguments used for pair (expected 2, got 1) (in rule start)"},
      {"start: pair{x, x}\npair{x, b}: x b\nx: \"x\"\n", "Template Parameter conflicts with rule x (in template pair)"},
      {"start: pair{y, y}\npair{a, a}: a\ny: \"y\"\n", "Duplicate Template Parameter a (in template pair)"},
      {"start: nothing{x}\nx: \"x\"\n", "Template 'nothing' used but not defined (in rule start)"},
      {"start: nothing{x} zzz\nx: \"x\"\n", "Template 'nothing' used but not defined (in rule start)"},
      {"start: a\na: b\nb: c\n", "Rule 'c' used but not defined (in rule b)"},
      {"start: A\nA: \"a\"\n%declare B\nx: B C\n", "Rule 'C' used but not defined (in rule x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.grammar), c.error) << c.grammar;
}

TEST(CompileChecks, ParameterUsedAsTemplateIsDefined) {
  // The parameter f is used as a template inside t, so it has no definition of its own. With f
  // bound to u, t{u} expands to u{a}, which in turn expands to a BANG.
  auto g = compile("start: t{u}\nt{f}: f{a}\nu{y}: y \"!\"\na: \"a\"\n");
  ASSERT_TRUE(g) << g.error();
  // Instances follow the grammar's own rules.
  EXPECT_EQ(rules_text(*g), "start: t{u}\na: A\nt{u}: u{a}\nu{a}: a BANG\n");
  // Display names drop the arguments: the instances t{u} and u{a} are shown as t and u.
  EXPECT_EQ(g->parse_table.display_names, (std::vector<std::string>{"start", "a", "t", "u"}));
}

TEST(CompileGrammar, TerminalOrderAndAnonymousNames) {
  auto g = compile(
      "start: \"a\" (\"b\" | \"c\") \"d\" NUM \"+\" \"if\" \"if\"i /[0-9]+/ \"x\"..\"z\"\n"
      "NUM: /[0-9]+/\n"
      "PLUS: /\\+/\n"
      "WS: \" \"\n"
      "UNUSED: \"u\"\n"
      "%ignore WS\n");
  ASSERT_TRUE(g) << g.error();
  // Defined terminals come first, then anonymous ones, with the nested group's B and C before A
  // and D. "+" becomes __ANON_0 because the name PLUS already belongs to a regex terminal, and
  // "if"i becomes __ANON_1 because "if" has taken IF. /[0-9]+/ reuses NUM, and the range gets
  // __ANON_2. PLUS and UNUSED are dropped; WS stays because it is ignored, though no rule uses it.
  EXPECT_EQ(terminal_names(*g),
            (std::vector<std::string>{"NUM", "WS", "B", "C", "A", "D", "__ANON_0", "IF", "__ANON_1", "__ANON_2"}));
  EXPECT_EQ(g->parse_table.id_to_token.back(), "$END");
  EXPECT_EQ(g->parse_table.id_to_token.size(), terminal_names(*g).size() + 1);
  EXPECT_EQ(g->lexer_conf.ignore, std::vector<std::string>{"WS"});
  EXPECT_TRUE(g->lexer_conf.rewrite_escaped_strings);
  EXPECT_EQ(g->lexer_conf.g_regex_flags, 0u);
  EXPECT_TRUE(g->lexer_conf.callbacks.empty());
}

TEST(CompileGrammar, RulesAndNames) {
  auto g = compile(
      "start: item+ \";\" sep{item, \",\"} [\";\" item] -> top\n"
      "     | \"(\" start \")\"\n"
      "?item: NAME | \"@\" NAME -> at\n"
      "sep{x, d}: x (d x)*\n"
      "unused: NAME\n"
      "NAME: /[a-z]+/\n");
  ASSERT_TRUE(g) << g.error();
  // The optional tail doubles the first alternative into a record with it and one without. The
  // star in sep likewise gives a record with the helper and one without, so no helper has an empty
  // expansion. Both helpers are left recursive and share one running number, hence _plus_0 and
  // then _star_1. The rule named unused leaves no record.
  EXPECT_EQ(rules_text(*g),
            "start: __start_plus_0 SEMICOLON sep{item,COMMA} SEMICOLON item -> top\n"
            "start: __start_plus_0 SEMICOLON sep{item,COMMA} -> top\n"
            "start: LPAR start RPAR\n"
            "item: NAME\n"
            "item: AT NAME -> at\n"
            "sep{item,COMMA}: item __sep{item,COMMA}_star_1\n"
            "sep{item,COMMA}: item\n"
            "__start_plus_0: item\n"
            "__start_plus_0: __start_plus_0 item\n"
            "__sep{item,COMMA}_star_1: COMMA item\n"
            "__sep{item,COMMA}_star_1: __sep{item,COMMA}_star_1 COMMA item\n");
  EXPECT_EQ(g->parse_table.nonterm_names, (std::vector<std::string>{"start", "item", "sep{item,COMMA}",
                                                                    "__start_plus_0", "__sep{item,COMMA}_star_1"}));
  // A record's alias is listed before its origin, which puts top ahead of start.
  EXPECT_EQ(g->parse_table.display_names, (std::vector<std::string>{"top", "start", "item", "at", "sep",
                                                                    "__start_plus_0", "__sep{item,COMMA}_star_1"}));
  // Literals inside template uses and optional groups come before the
  // sequence's own.
  EXPECT_EQ(g->parse_table.id_to_token,
            (std::vector<std::string>{"NAME", "COMMA", "SEMICOLON", "LPAR", "RPAR", "AT", "$END"}));
  // Record 1 is the first alternative without its optional tail: three present symbols, then one
  // empty slot. The tail has two symbols but leaves a single slot, for item and not for the
  // semicolon.
  EXPECT_EQ(g->parse_table.rules[1].empty_indices, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(g->parse_table.rules[1].order, 1u);
  // Record 3 is "item: NAME", and its expand1 comes from the leading ? on the rule.
  EXPECT_TRUE(g->parse_table.rules[3].expand1);
  EXPECT_GT(g->parse_table.state_count, 0u);
}

TEST(CompileGrammar, DuplicatesAndTableErrorsPassThrough) {
  // Expanding [c] b yields "c b" and "b", and the written alternative b then repeats the second,
  // so the same expansion appears twice.
  EXPECT_EQ(error_of("start: a\na: [c] b | b\nb: \"b\"\nc: \"c\"\n"),
            "Rules defined twice: \n  * <a : b>\n  * <a : b>\n\n(Might happen due to colliding expansion of "
            "optionals: [] or ?)");
  // Both a and b reduce from the same "x", and nothing before the end of input tells them apart.
  EXPECT_TRUE(error_of("start: a | b\na: \"x\"\nb: \"x\"\n").starts_with("Reduce/Reduce collision in Terminal('$END')"))
      << error_of("start: a | b\na: \"x\"\nb: \"x\"\n");
  CompileOptions options;
  options.start = {"start", "other"};
  EXPECT_EQ(error_of("start: \"x\"\n", options), "Using an undefined rule: other");
}

TEST(CompileGrammar, EarleyFormKeepsTheLists) {
  const std::string grammar = "start: a b?\na: \"a\"+\nb: \"b\"\n%declare D\n";
  CompileOptions earley;
  // "missing" is not a rule. Building LALR tables refuses an undefined start, while the Earley
  // form builds no tables and passes the start list through.
  earley.start = {"start", "missing"};
  earley.lalr = false;
  auto e = compile(grammar, earley);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->parse_table.state_count, 0u);
  EXPECT_TRUE(e->parse_table.action_cells.empty());
  EXPECT_TRUE(e->parse_table.start_states.empty());
  EXPECT_EQ(e->start, (std::vector<std::string>{"start", "missing"}));
  auto l = compile(grammar);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(rules_text(*e), rules_text(*l));
  EXPECT_EQ(e->parse_table.id_to_token, l->parse_table.id_to_token);
  // D was declared without a pattern and is used by no rule, yet it still gets a token id, placed
  // before $END.
  EXPECT_EQ(e->parse_table.id_to_token, (std::vector<std::string>{"A", "B", "D", "$END"}));
  EXPECT_EQ(e->parse_table.nonterm_names, l->parse_table.nonterm_names);
  EXPECT_EQ(e->parse_table.display_names, l->parse_table.display_names);
}

TEST(CompileGrammar, Options) {
  const std::string grammar =
      "start.2: \"(\" x \")\" \n"
      "x: NAME\n"
      "NAME.3: /[a-z]+/\n"
      "EXTRA: \"e\"\n";
  {
    CompileOptions o;
    o.keep_all_tokens = true;
    auto g = compile(grammar, o);
    ASSERT_TRUE(g) << g.error();
    // The parenthesis is punctuation that would otherwise be filtered out of the tree, as the next
    // block shows with the option off.
    EXPECT_FALSE(g->parse_table.rules[0].expansion[0].filter_out);
    EXPECT_TRUE(g->parse_table.rules[0].keep_all_tokens);
  }
  {
    CompileOptions o;
    o.terminals_to_keep = {"EXTRA"};
    o.priority = PriorityMode::Invert;
    std::vector<std::string> seen;
    // The hook records each priority as it arrives and then changes one, which shows the order of
    // steps: it sees NAME=3 before inversion, and the 5 it sets on EXTRA comes out as -5.
    // Anonymous terminals pass through it as well.
    const std::function<void(TerminalDef&)> hook = [&](TerminalDef& t) {
      seen.push_back(t.name + "=" + std::to_string(t.priority));
      if (t.name == "EXTRA") t.priority = 5;
    };
    // The options hold a pointer to the function, so hook has to outlive the compile call.
    o.edit_terminals = &hook;
    auto g = compile(grammar, o);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(seen, (std::vector<std::string>{"NAME=3", "EXTRA=0", "LPAR=0", "RPAR=0"}));
    EXPECT_EQ(find_terminal(*g, "EXTRA")->priority, -5);
    EXPECT_EQ(find_terminal(*g, "NAME")->priority, -3);
    EXPECT_EQ(g->parse_table.rules[0].priority, -2);
    EXPECT_TRUE(g->parse_table.rules[0].expansion[0].filter_out);
  }
  {
    CompileOptions o;
    o.priority = PriorityMode::None;
    auto g = compile(grammar, o);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(find_terminal(*g, "NAME")->priority, 0);
    // With priorities off, a terminal falls back to 0 while a rule's priority is left unset, even
    // though the grammar gives both.
    EXPECT_FALSE(g->parse_table.rules[0].priority);
    // No rule uses EXTRA, so without terminals_to_keep it is dropped.
    EXPECT_EQ(find_terminal(*g, "EXTRA"), nullptr);
  }
}

TEST(CompileGrammar, RunawayInputIsRefused) {
  struct Case {
    std::string grammar;
    std::string error_start;
  };
  std::string optionals = "start:";
  // Each optional is either present or absent, so 21 of them would give 2^21 = 2097152
  // alternatives.
  for (int i = 0; i < 21; ++i) optionals += " [x]";
  optionals += "\nx: \"x\"\n";
  // Optional groups of optional groups: each level squares the count of
  // alternatives (4, 25, 676, 458329, ...), from a grammar of a few lines.
  std::string nested = "x";
  for (int i = 0; i < 5; ++i) nested = "[" + nested + "] [" + nested + "]";
  nested = "start: " + nested + "\nx: \"x\"\n";
  // Terminals that each use the one below them twice double at every
  // level; a long chain of terminals costs the square of its length.
  std::string doubling = "start: A40\nA0: \"ab\"\n";
  // A0 has two characters, so A40 written out in full would need 2 * 2^40 of them.
  for (int i = 1; i <= 40; ++i)
    doubling += "A" + std::to_string(i) + ": A" + std::to_string(i - 1) + " A" + std::to_string(i - 1) + "\n";
  std::string chain = "start: C3000\nC0: \"c\"\n";
  // Written out, each C terminal holds one more "c" than the one below it, about 4.5 million
  // literals over the whole chain.
  for (int i = 1; i <= 3000; ++i) chain += "C" + std::to_string(i) + ": C" + std::to_string(i - 1) + " \"c\"\n";
  // In the first row t uses itself with a larger argument, so the instances t{a}, t{w{a}},
  // t{w{w{a}}} would never end. The two terminal size rows match just "Terminal 'A" and "Terminal
  // 'C", leaving open which terminal goes over the budget. In the last row each range is small,
  // but nested they allow up to 49 * 49 * 49 = 117649 x in a row.
  const Case cases[] = {
      {"start: t{a}\nt{x}: x | t{w{x}}\nw{y}: y\na: \"a\"\n", "Template instance name too long"},
      {"start: x~-1\nx: \"x\"\n", "Bad Range for x (-1..-1 isn't allowed)"},
      {"start: x~0..18446744073709551615\nx: \"x\"\n", "invalid number literal `18446744073709551615`"},
      {"start: A\nA: B\nB: \"b\" | A\n", "Recursion in terminal 'A'"},
      {optionals, "Rule start grows too large"},
      {nested, "Rule start grows too large"},
      {doubling, "Terminal 'A"},
      {chain, "Terminal 'C"},
      {"start: ((x~0..49)~0..49)~0..49\nx: \"x\"\n", "Rule start grows too large"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(c.grammar);
    // Cuts both texts short, since the generated grammars run to thousands of lines.
    EXPECT_TRUE(got.starts_with(c.error_start)) << c.grammar.substr(0, 80) << "\n  got: " << got.substr(0, 200);
  }
  // The inlining refusal names its budget.
  EXPECT_NE(error_of(doubling).find("grows too large when the terminals it uses are written into it (the grammar's "
                                    "terminals would hold more than 16777216 bytes of pattern text)"),
            std::string::npos)
      << error_of(doubling);
  // Large counts that stay small once built.
  auto big = compile("start: x~0..9223372036854775807 x~1000000\nx: \"x\"\n");
  ASSERT_TRUE(big) << big.error();
  EXPECT_LT(big->parse_table.rules.size(), 400u);
}

// Each walk of the compile checks the stack's room at each level, so a
// grammar at the nesting limits ends on any stack in its result or in
// StackExhausted; a thread of the default size builds every row.
TEST(CompileGrammar, NestingAtTheLimitsEndsInAResultOrStackExhaustedOnAnyStack) {
  struct Case {
    const char* what;
    std::string grammar;
    std::string result;  // on the default stack
  };
  // Repeats open and close the same number of times around inner, so wrapped(2, "(", "a", ")")
  // gives ((a)).
  const auto wrapped = [](int levels, const std::string& open, const std::string& inner, const std::string& close) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += open;
    out += inner;
    for (int i = 0; i < levels; ++i) out += close;
    return out;
  };
  const Case cases[] = {
      {"groups", "start: " + wrapped(39, "(", "\"a\"", ")") + "\n", "<compiled>"},
      {"optional groups", "start: " + wrapped(39, "[", "\"a\" \"b\"", "]") + "\n", "<compiled>"},
      {"bounded repeats", "start: " + wrapped(39, "(", "\"a\"", ")~1..60") + "\n", "<compiled>"},
      {"template uses", "start: " + wrapped(39, "t{", "a", "}") + "\nt{x}: x \"b\"\na: \"a\"\n", "<compiled>"},
      {"a deep template used deep",
       "start: " + wrapped(36, "[", "t{a} \"x\"", "]") + "\nt{x}: " + wrapped(36, "[", "x \"b\"", "]") + "\na: \"a\"\n",
       "<compiled>"},
      {"an ignored pattern", "start: \"a\"\n%ignore " + wrapped(39, "(", "\" \"", ")") + "\n", "<compiled>"},
      // Copied into B when A is inlined, then refused.
      {"template uses in a terminal",
       "start: B\nA: " + wrapped(39, "t{", "a", "}") + "\nB: A \"x\"\nt{x}: x\na: \"a\"\n",
       "Templates cannot be used inside terminals (A)"},
  };
  for (const Case& c : cases)
    quenvik::testing::expect_result_or_no_room([&] { return error_of(c.grammar); }, c.result, "", c.what);
}

TEST(CompileGrammar, ParsesWithTheCompiledTables) {
  auto g = compile(
      "start: stmt+\n"
      "stmt: NAME \"=\" expr \";\" -> assign\n"
      "     | \"print\" [expr] \";\"\n"
      "?expr: expr \"+\" term | term\n"
      "?term: NAME | NUMBER | \"(\" expr \")\"\n"
      "NAME: /[a-z]+/\n"
      "NUMBER: DIGIT+\n"
      "DIGIT: \"0\"..\"9\"\n"
      "%ignore /[ \\n]+/\n");
  ASSERT_TRUE(g) << g.error();
  // Punctuation is filtered out and the ? rules vanish when they hold a single child, so (b + 22)
  // appears as just expr(b 22). The bare print shows its absent [expr] as _. Since "print" also
  // fits NAME, the result depends on the lexer preferring the keyword.
  EXPECT_EQ(parse(*g, "a = 1 + (b + 22);\nprint;\nprint a;"), "start(assign(a expr(1 expr(b 22))) stmt(_) stmt(a))");
}
