// `%import` while loading grammar text: grouping and aliases, the loaders and
// the built-in grammars, pruning and qualified names, relative imports and
// their base directory, the record of served files, and the refusals (every
// message, import cycles, nesting depth, a stack without room).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/common.h"
#include "engine/base/stack_room.h"
#include "engine/compiler/file_loaders.h"
#include "engine/compiler/grammar_builder.h"
#include "engine/compiler/used_files.h"
#include "engine/grammars/builtin_grammars.h"
#include "tests/engine/support/grammar_expr_text.h"
#include "tests/engine/support/small_stack.h"
#include "tests/engine/support/temp_dir.h"

using namespace compiler_test;
using namespace quenvik;

namespace {

// Serves texts from memory by joined path: the base directory when one is
// given, else the loader's own directory, then "/" and the import path.
// Remembers every question it was asked.
class MemoryLoader final : public ImportLoader {
 public:
  MemoryLoader(std::string directory, std::map<std::string, std::string> files)
      : directory_(std::move(directory)), files_(std::move(files)) {}

  std::optional<std::pair<std::string, std::string>> load(const std::optional<std::string>& base,
                                                          const std::string& import_path) const override {
    asked.push_back((base ? "base=" + *base : std::string("no base")) + " " + import_path);
    std::string joined = base.value_or(directory_) + "/" + import_path;
    auto it = files_.find(joined);
    if (it == files_.end()) return std::nullopt;
    return std::pair{joined, it->second};
  }

  mutable std::vector<std::string> asked;

 private:
  std::string directory_;
  std::map<std::string, std::string> files_;
};

struct Loaded {
  std::expected<void, std::string> result;
  GrammarBuilder builder;
  std::vector<UsedFile> files;
};

Loaded load_with(const std::string& text, std::vector<const ImportLoader*> loaders,
                 const std::string& source_path = "<string>", bool collect = true) {
  Loaded out;
  {
    GrammarBuilder builder;
    builder.loaders = std::move(loaders);
    builder.collector = std::make_shared<UsedFileCollector>(collect);
    out.result = builder.load_grammar(text, source_path, nullptr);
    auto collector = std::move(builder.collector);
    out.builder = std::move(builder);
    out.files = take_used_files(std::move(collector));
  }
  return out;
}

std::string error_of(const std::string& text, std::vector<const ImportLoader*> loaders = {},
                     const std::string& source_path = "<string>") {
  Loaded l = load_with(text, std::move(loaders), source_path);
  return l.result ? "<loaded>" : l.result.error();
}

std::vector<std::string> file_list(const std::vector<UsedFile>& files) {
  std::vector<std::string> out;
  for (const UsedFile& f : files) out.push_back((f.from_stdlib ? "stdlib:" : "") + f.path);
  return out;
}

// True when no terminal of the table names another one.
bool terminals_are_inlined(const GrammarBuilder& b) {
  for (const std::string& name : b.table.order) {
    const Definition& def = b.table.at(name);
    if (!def.is_term || !def.tree) continue;
    bool refers = false;
    for_each_item(
        *def.tree, [](const ExprAlternative&) {},
        [&](const ExprItem& item) {
          const ExprValue* v = item.atom.as_value();
          if (v != nullptr && v->as_symbol() != nullptr) refers = true;
          return WalkStep::Descend;
        });
    if (refers) return false;
  }
  return true;
}

using Names = std::vector<std::string>;

const Names kCommonTerminals = {
    "DIGIT",
    "HEXDIGIT",
    "INT",
    "SIGNED_INT",
    "DECIMAL",
    "_EXP",
    "FLOAT",
    "SIGNED_FLOAT",
    "NUMBER",
    "SIGNED_NUMBER",
    "_STRING_INNER",
    "_STRING_ESC_INNER",
    "ESCAPED_STRING",
    "LCASE_LETTER",
    "UCASE_LETTER",
    "LETTER",
    "WORD",
    "CNAME",
    "WS_INLINE",
    "WS",
    "CR",
    "LF",
    "NEWLINE",
    "SH_COMMENT",
    "CPP_COMMENT",
    "C_COMMENT",
    "SQL_COMMENT",
};

TEST(BuiltinGrammars, TheTableServesPlainImportsOnly) {
  auto common = load_builtin_grammar(std::nullopt, "common.tolm");
  ASSERT_TRUE(common);
  EXPECT_EQ(common->first, "grammars/common.tolm");
  EXPECT_EQ(load_builtin_grammar(std::nullopt, "unicode.tolm")->first, "grammars/unicode.tolm");
  EXPECT_EQ(load_builtin_grammar(std::nullopt, "tolm.tolm")->first, "grammars/tolm.tolm");
  // A based import, a name outside the table, a path that only ends like one.
  EXPECT_FALSE(load_builtin_grammar(std::string(""), "common.tolm"));
  EXPECT_FALSE(load_builtin_grammar(std::string("grammars"), "common.tolm"));
  EXPECT_FALSE(load_builtin_grammar(std::nullopt, "other.tolm"));
  EXPECT_FALSE(load_builtin_grammar(std::nullopt, "x/common.tolm"));
  EXPECT_FALSE(load_builtin_grammar(std::nullopt, "common"));
}

TEST(BuiltinGrammars, CommonAndUnicodeDefineTheirTerminalsInOrder) {
  const std::pair<const char*, Names> cases[] = {
      {"common.tolm", kCommonTerminals},
      {"unicode.tolm", {"WS_INLINE", "WS"}},
  };
  for (const auto& [file, names] : cases) {
    auto served = load_builtin_grammar(std::nullopt, file);
    ASSERT_TRUE(served) << file;
    auto b = load(served->second, served->first);
    ASSERT_TRUE(b) << file << ": " << b.error();
    EXPECT_EQ(b->table.order, names) << file;
    for (const std::string& name : b->table.order) {
      const Definition& def = b->table.at(name);
      EXPECT_TRUE(def.is_term && def.tree) << name;
      EXPECT_EQ(def.options.terminal()->priority, 0) << name;
    }
    EXPECT_TRUE(b->ignore.empty()) << file;
  }
}

TEST(BuiltinGrammars, TheTolmGrammarLoads) {
  auto served = load_builtin_grammar(std::nullopt, "tolm.tolm");
  ASSERT_TRUE(served);
  Loaded l = load_with(served->second, {}, served->first);
  ASSERT_TRUE(l.result) << l.result.error();
  // Its imports come first, in common's order.
  EXPECT_EQ(l.builder.table.order,
            (Names{"NUMBER",      "_STRING",      "WS_INLINE", "start",     "_item",       "rule",      "token",
                   "rule_params", "token_params", "priority",  "statement", "import_path", "name_list", "expansions",
                   "alias",       "expansion",    "expr",      "atom",      "value",       "name",      "_VBAR",
                   "OP",          "RULE",         "TOKEN",     "STRING",    "REGEXP",      "_NL",       "COMMENT"}));
  EXPECT_EQ(l.builder.ignore, (Names{"WS_INLINE", "COMMENT"}));
  EXPECT_TRUE(terminals_are_inlined(l.builder));
  EXPECT_EQ(file_list(l.files), Names{"stdlib:grammars/common.tolm"});
}

TEST(Imports, EachBuiltinTerminalAlone) {
  std::vector<std::pair<std::string, std::string>> imports;
  for (const std::string& name : kCommonTerminals) imports.emplace_back("common", name);
  imports.emplace_back("unicode", "WS_INLINE");
  imports.emplace_back("unicode", "WS");
  for (const auto& [module, name] : imports) {
    Loaded l = load_with("%import " + module + "." + name, {});
    ASSERT_TRUE(l.result) << name << ": " << l.result.error();
    // Exactly the name: what it uses is inlined and pruned.
    EXPECT_EQ(l.builder.table.order, Names{name}) << name;
    EXPECT_TRUE(terminals_are_inlined(l.builder)) << name;
    EXPECT_EQ(file_list(l.files), Names{"stdlib:grammars/" + module + ".tolm"}) << name;
  }
}

TEST(Imports, GroupsAliasesAndOrder) {
  // Three statements, one module: loaded once; the later alias of a name
  // wins; merged in the module's own definition order, before the grammar's
  // own definitions wherever the imports stand.
  Loaded l = load_with(
      "start: NUMBER MYINT\n"
      "%import common (WS, NUMBER)\n"
      "%import common.INT -> MYINT\n"
      "%import common.CR -> FIRST\n"
      "%import common.CR -> RETURN\n",
      {});
  ASSERT_TRUE(l.result) << l.result.error();
  EXPECT_EQ(l.builder.table.order, (Names{"MYINT", "NUMBER", "WS", "RETURN", "start"}));
  EXPECT_EQ(tree_of(l.builder, "MYINT"), "(\"0\"..\"9\")+");
  EXPECT_EQ(file_list(l.files), Names{"stdlib:grammars/common.tolm"});

  // A name the module does not define merges nothing and says nothing here.
  Loaded missing = load_with("%import common.FOO", {});
  ASSERT_TRUE(missing.result);
  EXPECT_TRUE(missing.builder.table.order.empty());
}

TEST(Imports, RulesBringWhatTheyUseUnderTheModulePrefix) {
  MemoryLoader lib("lib", {{"lib/m.tolm",
                            "r: x _y T\n"
                            "x: \"x\" | x Z\n"
                            "_y: tpl{x}\n"
                            "tpl{p}: p W\n"
                            "unused: r\n"
                            "T: \"t\"\n"
                            "Z: \"z\"\n"
                            "W: \"w\"\n"
                            "V: \"v\"\n"
                            "%ignore V\n"},
                           // b imports x from c; top-level imports r from b.
                           {"lib/b.tolm", "r: x\n%import c.x\n"},
                           {"lib/c.tolm", "x: y _z\ny: \"y\"\n_z: \"z\"\n"}});
  Loaded l = load_with("%import m.r\n%import m.T -> TEE", {&lib});
  ASSERT_TRUE(l.result) << l.result.error();
  // The rules reached from r and the terminals they use, in m's order;
  // unused and V are pruned, and %ignore inside m does nothing here.
  EXPECT_EQ(l.builder.table.order, (Names{"r", "m__x", "_m__y", "m__tpl", "TEE", "m__Z", "m__W"}));
  EXPECT_EQ(tree_of(l.builder, "r"), "m__x _m__y TEE");
  EXPECT_EQ(tree_of(l.builder, "_m__y"), "m__tpl{m__x}");
  EXPECT_EQ(tree_of(l.builder, "m__tpl"), "m__p m__W");
  EXPECT_EQ(l.builder.table.at("m__tpl").params, Names{"m__p"});
  EXPECT_TRUE(l.builder.ignore.empty());

  Loaded nested = load_with("%import b.r", {&lib});
  ASSERT_TRUE(nested.result) << nested.result.error();
  // x is listed in b's import of c, so it is b's x; y and _z are c's.
  EXPECT_EQ(nested.builder.table.order, (Names{"b__x", "b__c__y", "_b__c__z", "r"}));
  EXPECT_EQ(file_list(nested.files), (Names{"lib/b.tolm", "lib/c.tolm"}));
}

TEST(Imports, LoadersAreAskedInOrderThenTheBuiltinGrammars) {
  MemoryLoader first("one", {{"one/a.tolm", "A: \"1\""}});
  MemoryLoader second("two", {{"two/a.tolm", "A: \"2\""}, {"two/common.tolm", "INT: \"shadow\""}});
  Loaded l = load_with("%import a.A\n%import common.INT\n%import common.WS", {&first, &second});
  ASSERT_TRUE(l.result) << l.result.error();
  EXPECT_EQ(tree_of(l.builder, "A"), "\"1\"");
  // A loader of the caller shadows the built-in file of the same name.
  EXPECT_EQ(tree_of(l.builder, "INT"), "\"shadow\"");
  EXPECT_EQ(first.asked, (Names{"no base a.tolm", "no base common.tolm"}));
  EXPECT_EQ(second.asked, (Names{"no base common.tolm"}));
  EXPECT_EQ(file_list(l.files), (Names{"one/a.tolm", "two/common.tolm"}));
}

TEST(Imports, RelativeImportsAndTheirBase) {
  MemoryLoader files("unused", {{"dir/lib.tolm", "a: b\nb: \"b\"\n%import .sub.leaf.C\n"},
                                {"dir/sub/leaf.tolm", "C: \"c\""},
                                {"/lib.tolm", "a: \"root\""},
                                {"/dir/lib.tolm", "a: \"absolute\""}});
  // The base is the source path's directory; a served file's own relative
  // imports resolve against its directory.
  Loaded l = load_with("start: a\n%import .lib.a", {&files}, "dir/g.tolm");
  ASSERT_TRUE(l.result) << l.result.error();
  EXPECT_EQ(l.builder.table.order, (Names{"a", "lib__b", "start"}));
  EXPECT_EQ(files.asked, (Names{"base=dir lib.tolm", "base=dir sub/leaf.tolm"}));
  EXPECT_EQ(file_list(l.files), (Names{"dir/lib.tolm", "dir/sub/leaf.tolm"}));

  // The directory as the source path spells it; none at all gives "".
  const std::pair<std::string, std::string> bases[] = {
      {"/dir/g.tolm", "base=/dir lib.tolm"},
      {"g.tolm", "base= lib.tolm"},
      {"/g.tolm", "base= lib.tolm"},
  };
  for (const auto& [source, asked] : bases) {
    files.asked.clear();
    load_with("%import .lib.a", {&files}, source);
    EXPECT_EQ(files.asked, Names{asked}) << source;
  }

  // Without a file, relative imports have no base, so the built-in grammars
  // serve them; with a file they never do.
  files.asked.clear();
  Loaded text = load_with("%import .common.INT", {&files});
  ASSERT_TRUE(text.result) << text.result.error();
  EXPECT_EQ(files.asked, Names{"no base common.tolm"});
  EXPECT_EQ(file_list(text.files), Names{"stdlib:grammars/common.tolm"});
  EXPECT_EQ(error_of("%import .common.INT", {&files}, "dir/g.tolm"), "Cannot import grammar common (common.tolm)");
}

TEST(Imports, Refusals) {
  MemoryLoader lib(
      "lib",
      {{"lib/broken.tolm", "a: b\nunused: $\n"}, {"lib/dup.tolm", "X: \"x\""}, {"lib/nested/deep.tolm", "x: \"x\""}});
  const std::pair<std::string, std::string> cases[] = {
      {"%import common", "Nothing was imported from grammar `common`"},
      {"%import .common", "Nothing was imported from grammar `common`"},
      {"%import .a.x\n%import a.y", "Inconsistent base_path for a."},
      {"%import nested.deep.x\n%import nested.deep (y)\n%import .nested.deep.z",
       "Inconsistent base_path for nested.deep."},
      {"%import missing.X", "Cannot import grammar missing (missing.tolm)"},
      {"%import nested.gone.x", "Cannot import grammar nested.gone (nested/gone.tolm)"},
      {"%import common.WS\n%import unicode.WS", "Cannot import 'WS' from 'unicode.tolm': Symbol already defined."},
      {"%import dup.X\n%import common.WS -> X", "Cannot import 'X' from 'common.tolm': Symbol already defined."},
      // Imports merge first, so the grammar's own X comes second.
      {"X: \"y\"\n%import dup.X", "Terminal 'X' defined more than once"},
      // The whole imported text is checked, even what nobody imports.
      {"%import broken.a", "Unexpected character '$' at line 2 column 9"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text, {&lib}, "dir/g.tolm"), message) << text;
  // Relative and plain imports agree on a base only without a file.
  EXPECT_EQ(error_of("%import .nested.deep.x\n%import nested.deep (x)", {&lib}), "<loaded>");
}

TEST(Imports, CyclesAreRefused) {
  MemoryLoader dir("imports", {{"imports/self.tolm", "%import self.A\nA: \"a\""},
                               {"imports/ping.tolm", "%import pong.B\nA: \"a\""},
                               {"imports/pong.tolm", "%import ping.A\nB: \"b\""},
                               {"imports/rel.tolm", "%import .rel.A\nA: \"a\""},
                               // Two imports of one file side by side are no cycle.
                               {"imports/twice.tolm", "%import common.INT\n%import leaf.L\nT: INT L"},
                               {"imports/leaf.tolm", "%import common.INT\nL: INT"}});
  const std::pair<std::string, std::string> cases[] = {
      {"%import self.A", "Cannot import grammar self (imports/self.tolm): import cycle"},
      {"%import ping.A", "Cannot import grammar ping (imports/ping.tolm): import cycle"},
      {"%import pong.B", "Cannot import grammar pong (imports/pong.tolm): import cycle"},
      {"%import .rel.A", "Cannot import grammar rel (imports/rel.tolm): import cycle"},
      {"%import twice.T\n%import leaf.L", "<loaded>"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text, {&dir}, "imports/g.tolm"), message) << text;
}

// Makes up a new directory for every base it is given, so no file is ever
// met twice on the chain of imports.
class EndlessLoader final : public ImportLoader {
 public:
  std::optional<std::pair<std::string, std::string>> load(const std::optional<std::string>& base,
                                                          const std::string& import_path) const override {
    return std::pair{base.value_or("") + "/d/" + import_path, "%import .deeper.X\nX: \"x\""};
  }
};

TEST(Imports, NestingDepthIsBounded) {
  EndlessLoader endless;
  const std::string message = error_of("%import .deeper.X", {&endless}, "top/g.tolm");
  std::string path = "top";
  for (std::size_t i = 0; i <= kMaxImportDepth; ++i) path += "/d";
  EXPECT_EQ(message, "Cannot import grammar deeper (" + path + "/deeper.tolm): imports nested more than " +
                         std::to_string(kMaxImportDepth) + " deep");
}

TEST(Imports, AStackWithoutRoomForTheNextLevelIsRefused) {
  // The chain of 64 levels does not fit in the small stacks: the level that
  // finds no room throws, where the recursion would else run off the stack.
  const std::string no_room =
      "Cannot import grammar deeper: this thread's stack has no room left for the import (or for a loader that "
      "builds under it)";
  for (std::size_t stack : {std::size_t{64} << 10, std::size_t{128} << 10, std::size_t{4} << 20}) {
    std::string message;
    quenvik::testing::run_on_stack_of(stack, [&] {
      EndlessLoader endless;
      try {
        message = error_of("%import .deeper.X", {&endless}, "top/g.tolm");
      } catch (const StackExhausted& e) {
        message = e.what();
      }
    });
    if (stack < (std::size_t{1} << 20)) {
      EXPECT_EQ(message, no_room) << stack;
    } else {
      EXPECT_NE(message.find("imports nested more than 64 deep"), std::string::npos) << message;
    }
  }
}

TEST(UsedFiles, OneRecordPerFileInFirstLoadOrder) {
  // m imports a (which imports common), then common again: each file once,
  // a file before the files it imports.
  MemoryLoader dir("d", {{"d/m.tolm", "%import a.A\n%import common.INT\nM: A INT"},
                         {"d/a.tolm", "%import common.WS\nA: WS"},
                         {"d/b.tolm", "B: \"b\""}});
  Loaded l = load_with("%import m.M\n%import b.B\n%import common.CR", {&dir});
  ASSERT_TRUE(l.result) << l.result.error();
  EXPECT_EQ(file_list(l.files), (Names{"d/m.tolm", "d/a.tolm", "stdlib:grammars/common.tolm", "d/b.tolm"}));
  EXPECT_EQ(l.files[3].text, "B: \"b\"");

  // Not enabled: nothing is listed.
  EXPECT_TRUE(load_with("%import m.M", {&dir}, "<string>", false).files.empty());
}

TEST(UsedFiles, AFileServedAgainWithAnotherTextFailsTheLoad) {
  // Two loaders give the same joined path: a.tolm and b.tolm both claim to
  // be "shared.tolm".
  struct Fixed final : ImportLoader {
    std::string serves, text;
    Fixed(std::string s, std::string t) : serves(std::move(s)), text(std::move(t)) {}
    std::optional<std::pair<std::string, std::string>> load(const std::optional<std::string>&,
                                                            const std::string& import_path) const override {
      if (import_path != serves) return std::nullopt;
      return std::pair{std::string("shared.tolm"), text};
    }
  };
  Fixed a("a.tolm", "A: \"a\"\nB: \"b\"");
  Fixed same("b.tolm", "A: \"a\"\nB: \"b\"");
  Fixed changed("b.tolm", "A: \"a\"\nB: \"changed\"");
  for (bool collect : {true, false}) {
    Loaded ok = load_with("%import a.A\n%import b.B", {&a, &same}, "<string>", collect);
    ASSERT_TRUE(ok.result) << ok.result.error();
    EXPECT_EQ(ok.files.size(), collect ? 1u : 0u);
    Loaded bad = load_with("%import a.A\n%import b.B", {&a, &changed}, "<string>", collect);
    EXPECT_EQ(bad.result.error(), "Grammar file was changed during importing");
  }
  // Built-in and caller's files never share a key, whatever their paths.
  struct Renamed final : ImportLoader {
    std::optional<std::pair<std::string, std::string>> load(const std::optional<std::string>&,
                                                            const std::string& import_path) const override {
      if (import_path != "y.tolm") return std::nullopt;
      return std::pair{std::string("grammars/common.tolm"), std::string("Y: \"y\"")};
    }
  } renamed;
  Loaded both = load_with("%import y.Y\n%import common.INT", {&renamed});
  ASSERT_TRUE(both.result) << both.result.error();
  EXPECT_EQ(file_list(both.files), (Names{"grammars/common.tolm", "stdlib:grammars/common.tolm"}));
}

TEST(UsedFiles, DigestAndTakingTheRecord) {
  // SipHash-1-3 with zero keys over the text and a final 0xFF byte; the
  // reference values come from an independent implementation.
  auto bytes = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
    return out;
  };
  // Lengths with the final byte: 1, 4, 7, 8 (one whole word), 15, 64.
  const std::pair<std::string, std::uint64_t> digests[] = {
      {"", 0x30406ea523c53defULL},       {"abc", 0xef09e0f4895a251dULL},     {bytes(6), 0xd5bf2f14af4875a6ULL},
      {bytes(7), 0x01e16b28a4551c5bULL}, {bytes(14), 0x14b2a236e8c6461eULL}, {bytes(63), 0xbe68a5d6ee92d59cULL},
  };
  for (const auto& [text, digest] : digests) EXPECT_EQ(used_file_digest(text), digest) << text.size();

  auto collector = std::make_shared<UsedFileCollector>(true);
  auto second = collector;
  EXPECT_THROW(take_used_files(std::move(collector)), InternalError);
  EXPECT_TRUE(take_used_files(std::move(second)).empty());
}

// Grammar files on disk, through the file loaders and the whole compile.
class ImportDirectory : public test_files::TempDir {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDir::SetUp());
    write("self.tolm", "%import self.A\nA: \"a\"\n");
    write("ping.tolm", "%import pong.B\nA: \"a\"\n");
    write("pong.tolm", "%import ping.A\nB: \"b\"\n");
    write("lib/words.tolm", "word: LETTER+\n%import .letters.LETTER\n");
    write("lib/letters.tolm", "LETTER: \"a\"..\"z\"\n");
    write("lib/g.tolm", "start: word\n%import .words.word\n");
    ASSERT_EQ(::mkfifo((dir_ + "/fifo.tolm").c_str(), 0600), 0);
  }

  // Compiles with `directory` as the one import directory, then relative
  // imports, as the Python face sets the loaders up.
  std::expected<CompiledGrammar, std::string> compile(const std::string& text, const std::string& directory,
                                                      std::optional<std::string> source_path = std::nullopt) {
    const ImportDirLoader from_dir(directory);
    const RelativeImportLoader relative;
    CompileOptions options;
    options.start = {"start"};
    options.import_loaders = {&from_dir, &relative};
    options.source_path = std::move(source_path);
    options.collect_used_files = true;
    return compile_grammar(text, std::move(options));
  }
};

TEST_F(ImportDirectory, CyclesFifosAndNulsAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"start: A\n%import self.A", "Cannot import grammar self (" + dir_ + "/self.tolm): import cycle"},
      {"start: A\n%import ping.A", "Cannot import grammar ping (" + dir_ + "/ping.tolm): import cycle"},
      // Never opened for reading, so nothing blocks: just not found.
      {"start: A\n%import fifo.A", "Cannot import grammar fifo (fifo.tolm)"},
  };
  for (const auto& [text, message] : cases) {
    auto compiled = compile(text, dir_);
    ASSERT_FALSE(compiled) << text;
    EXPECT_EQ(compiled.error(), message) << text;
  }
  // A directory whose name holds a NUL names no file, not a shorter path.
  auto nul = compile("start: A\n%import self.A", dir_ + std::string("\0/elsewhere", 11));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Cannot import grammar self (self.tolm)");
}

TEST_F(ImportDirectory, RelativeImportsFromASourcePath) {
  // g.tolm's own text, compiled as the file it is: its relative imports are
  // looked up beside it, and so are those of the files it imports.
  auto compiled = compile("start: word\n%import .words.word\n", "/nonexistent", dir_ + "/lib/g.tolm");
  ASSERT_TRUE(compiled) << compiled.error();
  std::vector<std::string> files;
  for (const UsedFile& f : compiled->used_files) files.push_back(f.path);
  EXPECT_EQ(files, (Names{dir_ + "/lib/words.tolm", dir_ + "/lib/letters.tolm"}));
  EXPECT_EQ(compiled->lexer_conf.terminals.at(0).name, "words__LETTER");
  // Text without a file asks without a base, so the import directory
  // serves it; the served file's own relative import still goes beside it.
  auto from_dir = compile("start: word\n%import .lib.words.word\n", dir_);
  ASSERT_TRUE(from_dir) << from_dir.error();
  EXPECT_EQ(from_dir->used_files.size(), 2u);
  EXPECT_EQ(from_dir->used_files.at(1).path, dir_ + "/lib/letters.tolm");
  EXPECT_FALSE(compile("start: word\n%import .lib.words.word\n", "/nonexistent"));
}

}  // namespace
