// Lexed tokens as Python objects (FastToken or the descriptor tuple) and
// tokens read back by native code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded_python.h"
#include "engine/instance/lexing.h"
#include "python/runtime/objects/tags.h"
#include "python/token/token_factory.h"

namespace quenvik::testing {
namespace {

using py::PyNameCache;

// A token's type id is an index into these names: 1 is NAME, 2 is NUMBER, and 9, used below, lies
// past the end.
std::shared_ptr<PyNameCache> names_cache() {
  const std::vector<std::string> names = {"$END", "NAME", "NUMBER"};
  return py::build_name_cache(names, 2);
}

// NAME "abc" at offset 4..7, line 2 column 3 .. line 2 column 6.
LexedToken lexed(std::uint32_t type_id, TokenPositions positions = {4, 7, 2, 2, 3, 6}) {
  // The six positions are start, end, line, end line, column and end column, in that order. The
  // view points at a string literal, so it stays valid after the return.
  return LexedToken(std::string_view("abc"), type_id, positions);
}

TEST(TokenFactory, FastTokenFromALexedToken) {
  auto cache = names_cache();
  // The last argument chooses the form: true makes a FastToken, false the descriptor tuple.
  PyRef token = PyRef::steal(py::make_py_token(*cache, lexed(1), true));
  ASSERT_TRUE(token);
  // Only line and column are known; the four absent positions must read as None in Python.
  const TokenPositions only_start = {kAbsentPos, kAbsentPos, 1, kAbsentPos, 1, kAbsentPos};
  PyRef other = PyRef::steal(py::make_py_token(*cache, lexed(1, only_start), true));
  // A token holding just strings and numbers cannot be part of a reference cycle and starts
  // untracked by the collector. Assigning an arbitrary object to `value` could close a cycle, so
  // tracking has to begin at that moment.
  run_python(
      "import gc\n"
      "assert (tok.type, tok.value) == ('NAME', 'abc')\n"
      "assert (tok.start_pos, tok.end_pos, tok.line, tok.end_line, tok.column, tok.end_column) == (4, 7, 2, 2, 3, 6)\n"
      "assert (other.start_pos, other.end_pos, other.end_line, other.end_column) == (None, None, None, None)\n"
      "assert tok.type is other.type\n"
      "assert not gc.is_tracked(tok)\n"
      "tok.value = object()\n"
      "assert gc.is_tracked(tok)\n",
      {{"tok", token.get()}, {"other", other.get()}});
  // Every token of a terminal shares the cache's name.
  EXPECT_EQ(py::effective_token_type(py::fast_token_data(token.get())), cache->terminal_names[1]);
}

TEST(TokenFactory, DescriptorTupleInTheEngineOrder) {
  auto cache = names_cache();
  // The tuple has nine items: the tag, type, text and six positions. The absent ends become None,
  // giving 4, 7, 2, None, 3, None.
  PyRef descriptor = PyRef::steal(py::make_py_token(*cache, lexed(2, {4, 7, 2, kAbsentPos, 3, kAbsentPos}), false));
  PyRef other = PyRef::steal(py::make_py_token(*cache, lexed(2), false));
  ASSERT_TRUE(descriptor);
  // The tag is checked by identity, and so is the type name, which both tuples share.
  run_python(
      "assert type(d) is tuple and len(d) == 9\n"
      "assert d[0] is tag\n"
      "assert d[1:] == ('NUMBER', 'abc', 4, 7, 2, None, 3, None), d\n"
      "assert d[1] is other[1]\n",
      {{"d", descriptor.get()}, {"other", other.get()}, {"tag", py::token_tag().get()}});
}

TEST(TokenFactory, UnknownTerminalIdGivesTheEmptyType) {
  // The cache has three names, so id 9 has no entry; both forms must fall back to '' and not fail.
  auto cache = names_cache();
  PyRef token = PyRef::steal(py::make_py_token(*cache, lexed(9), true));
  PyRef descriptor = PyRef::steal(py::make_py_token(*cache, lexed(9), false));
  run_python("assert tok.type == '' and d[1] == ''", {{"tok", token.get()}, {"d", descriptor.get()}});
}

TEST(TokenFactory, EffectiveTypeAndTextFollowTheOverrides) {
  auto cache = names_cache();
  PyRef token = PyRef::steal(py::make_py_token(*cache, lexed(1), true));
  // A reference into the token object, so it shows later assignments and needs `token` to stay
  // alive.
  auto& data = py::fast_token_data(token.get());
  EXPECT_EQ(*py::effective_token_type(data), "NAME");
  EXPECT_EQ(py::effective_token_text(data), "abc");
  // The integer 12 must come back as its str() text, "12".
  run_python("tok.type = 'B'\ntok.value = 12\n", {{"tok", token.get()}});
  EXPECT_EQ(*py::effective_token_type(data), "B");
  EXPECT_EQ(py::effective_token_text(data), "12");

  PyRef failing = run_python(
      "class Unprintable:\n"
      "    def __str__(self): raise LookupError('no text')\n"
      "tok.value = Unprintable()\n",
      {{"tok", token.get()}});
  // A raising `__str__` gives no text and leaves the Python exception set, so a caller has to
  // handle both.
  EXPECT_EQ(py::effective_token_text(data), std::nullopt);
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_LookupError));
  // Without this the LookupError would stay pending and disturb later Python calls on this thread.
  PyErr_Clear();
}

}  // namespace
}  // namespace quenvik::testing
