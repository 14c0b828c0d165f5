// The grammar file loaders: path joining, and reading only regular UTF-8
// files (a missing file, a directory, a FIFO, bad UTF-8 and a NUL in the path
// are all "not found", and nothing blocks), whole, whatever their size; a
// chain of imports through a folder on small stacks.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/compiler/file_loaders.h"
#include "engine/compiler/imports.h"
#include "tests/engine/support/small_stack.h"
#include "tests/engine/support/temp_dir.h"

using namespace quenvik;

namespace {

class FileLoaders : public test_files::TempDir {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDir::SetUp());
    write("a.tolm", "start: \"a\"\n");
    write("bad.tolm", "start: \"\xFF\"\n");
    std::filesystem::create_directory(dir_ + "/sub.tolm");
    ASSERT_EQ(::mkfifo((dir_ + "/fifo.tolm").c_str(), 0600), 0);
  }
};

}  // namespace

TEST(ImportPaths, Joining) {
  struct Case {
    std::string dir, path, joined;
  };
  const Case cases[] = {
      {"grammars", "a/b.tolm", "grammars/a/b.tolm"},
      {"grammars/", "a.tolm", "grammars/a.tolm"},
      {"", "a.tolm", "a.tolm"},
      {"grammars", "/abs/a.tolm", "/abs/a.tolm"},
      {"/", "a.tolm", "/a.tolm"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_import_path(c.dir, c.path), c.joined) << c.dir << " + " << c.path;
}

TEST_F(FileLoaders, ReadsOnlyRegularUtf8Files) {
  EXPECT_EQ(read_grammar_file(dir_ + "/a.tolm"), "start: \"a\"\n");
  for (const char* name : {"/missing.tolm", "/bad.tolm", "/sub.tolm", "/fifo.tolm"})
    EXPECT_FALSE(read_grammar_file(dir_ + name)) << name;
  EXPECT_FALSE(read_grammar_file(dir_ + std::string("/a.tolm\0x", 8)));
}

TEST_F(FileLoaders, ReadsWholeFilesOfAnySize) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "r" + std::to_string(i) + ": \"x\"\n";
  write("empty.tolm", "");
  write("big.tolm", big);
  EXPECT_EQ(read_grammar_file(dir_ + "/empty.tolm"), "");
  EXPECT_EQ(read_grammar_file(dir_ + "/big.tolm"), big);
  // A file whose size the system gives as 0 is read to its end all the same.
  auto status = read_regular_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
}

// Every level of a chain of imports through a folder reads its file with the
// directory loader below the level's room check, so the chain ends on any
// stack in the compiled grammar or in StackExhausted.
TEST_F(FileLoaders, AChainOfImportsThroughAFolderEndsInAResultOrStackExhaustedOnAnyStack) {
  const int files = static_cast<int>(kMaxImportDepth);
  for (int i = 1; i < files; ++i) {
    const std::string next = std::to_string(i + 1);
    write("c" + std::to_string(i) + ".tolm",
          "%import c" + next + " (x" + next + ")\nx" + std::to_string(i) + ": x" + next + " \"a\"\n");
  }
  write("c" + std::to_string(files) + ".tolm", "x" + std::to_string(files) + ": \"z\"\n");
  const ImportDirLoader folder(dir_);
  const auto build = [&] {
    CompileOptions options;
    options.start = {"start"};
    options.import_loaders = {&folder};
    auto compiled = compile_grammar("start: x1\n%import c1 (x1)\n", std::move(options));
    return compiled ? std::string("<compiled>") : compiled.error();
  };
  quenvik::testing::expect_result_or_no_room(build, "<compiled>", "", "a chain of 64 imports");
}

// What a caller that reports failures (the saved-grammar file reader) is
// told: the system's errno wherever the system has one, a directory
// included, as reading it would answer.
TEST_F(FileLoaders, FailuresSayWhy) {
  using Kind = FileReadFailure::Kind;
  struct Case {
    std::string path;
    Kind kind;
    int error;
  };
  const Case cases[] = {
      {dir_ + "/missing.tolm", Kind::System, ENOENT}, {dir_ + "/a.tolm/x.tolm", Kind::System, ENOTDIR},
      {dir_ + "/sub.tolm", Kind::System, EISDIR},     {dir_ + "/fifo.tolm", Kind::NotRegular, 0},
      {dir_ + "/bad.tolm", Kind::NotUtf8, 0},         {dir_ + std::string("/a.tolm\0x", 8), Kind::NulInPath, 0},
  };
  for (const Case& c : cases) {
    auto got = read_regular_file(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().kind, c.kind) << c.path;
    EXPECT_EQ(got.error().error, c.error) << c.path;
  }
}

TEST_F(FileLoaders, Loaders) {
  const ImportDirLoader from_dir(dir_);
  auto got = from_dir.load(std::string("/elsewhere"), "a.tolm");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, dir_ + "/a.tolm");
  EXPECT_EQ(got->second, "start: \"a\"\n");
  EXPECT_FALSE(from_dir.load(std::nullopt, "missing.tolm"));

  const RelativeImportLoader relative;
  EXPECT_FALSE(relative.load(std::nullopt, dir_ + "/a.tolm"));
  auto rel = relative.load(dir_, "a.tolm");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->first, dir_ + "/a.tolm");
}
