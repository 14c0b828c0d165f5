// Engine errors mapped without a registered error builder: the plain
// built-in exceptions with their one-line messages (this executable never
// registers a builder). Messages that a library wrote may cut a character:
// its bytes become U+FFFD, and the error stays that error.
#include <gtest/gtest.h>

#include <string>

#include "embedded_python.h"
#include "engine/base/common.h"
#include "engine/instance/instance_errors.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"

namespace quenvik::testing {
namespace {

// One engine error with the exception it must become: `name` only labels a failure,
// `exception_type` is compared with the type's `__name__`, and `message` is the whole text.
struct FallbackCase {
  const char* name;
  ParseError error;
  const char* exception_type;
  std::string message;
};

ParseError unexpected_characters(char32_t c) {
  ParseError::UnexpectedCharacters e;
  e.char_ = c;
  e.char_pos = 3;
  e.line = 1;
  e.column = 4;
  e.allowed = {"A"};
  return {e};
}

// Either position may be absent and then shows as "?". The token's value and the expected names
// are filled in as well, though the one-line message mentions neither.
ParseError unexpected_token(std::optional<std::uint32_t> line, std::optional<std::uint32_t> column) {
  ParseError::UnexpectedToken e;
  e.token_type = "NAME";
  e.token_value = "x";
  e.line = line;
  e.column = column;
  e.expected = {"A", "B"};
  return {e};
}

void expect_exception(PyRef exception, const char* type, const std::string& message) {
  // A null result ends the helper before `exc` is bound to it.
  ASSERT_TRUE(exception);
  // The bindings hold bare pointers. The temporary PyRefs that own the two strings live until the
  // end of this full expression, so they outlast the run. Comparing `args` with a one-element
  // tuple checks the complete message and that nothing else is attached, and the exact type name
  // rejects a subclass.
  run_python(
      "assert type(exc).__name__ == type_name, type(exc)\n"
      "assert exc.args == (message,), exc.args\n",
      {{"exc", exception.get()},
       {"type_name", PyRef::steal(PyUnicode_FromString(type)).get()},
       {"message", PyRef::steal(PyUnicode_FromString(message.c_str())).get()}});
}

TEST(ErrorFallback, ParseErrorsRaiseBuiltinExceptionsWithOneLineMessages) {
  const std::vector<FallbackCase> cases = {
      {"token without positions", unexpected_token(std::nullopt, std::nullopt), "RuntimeError",
       "Unexpected token NAME at line ? column ?"},
      {"token with positions", unexpected_token(3, 7), "RuntimeError", "Unexpected token NAME at line 3 column 7"},
      {"callback", ParseError::callback("boom"), "RuntimeError", "boom"},
      {"postlex", ParseError::postlex("bad dedent"), "RuntimeError", "bad dedent"},
      {"postlex with a place", ParseError{ParseError::Postlex{"bad dedent", 3, 5}}, "RuntimeError",
       "bad dedent at line 3 column 5"},
      {"postlex with a line only", ParseError{ParseError::Postlex{"bad dedent", 3, std::nullopt}}, "RuntimeError",
       "bad dedent at line 3 column ?"},
      {"configuration", ParseError::configuration("bad option"), "RuntimeError", "bad option"},
      {"unsupported", ParseError::unsupported("not here"), "NotImplementedError", "not here"},
      {"end of input", ParseError{ParseError::UnexpectedEof{{"A"}}}, "RuntimeError", "Unexpected end of input"},
      {"foreign without an object", ParseError{ParseError::Foreign{"lexer failed", nullptr}}, "RuntimeError",
       "lexer failed"},
      {"callback with a cut character", ParseError::callback("read: '\xC3'"), "RuntimeError", "read: '\xEF\xBF\xBD'"},
      {"foreign with a cut character", ParseError{ParseError::Foreign{"read: '\xE2\x80'", nullptr}}, "RuntimeError",
       "read: '\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag that adds `accepts` to a builder's payload is true here, and no message changes for
    // it.
    expect_exception(py::map_parse_error(c.error, "text", true), c.exception_type, c.message);
  }
}

TEST(ErrorFallback, UnexpectedCharacterIsShownInItsQuotedForm) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'a', "'a'"},
      {U' ', "' '"},
      {U'\n', "'\\n'"},
      {U'\t', "'\\t'"},
      {U'\r', "'\\r'"},
      {U'\\', "'\\\\'"},
      {U'\'', "'\\''"},
      {U'"', "'\"'"},
      {U'\0', "'\\0'"},
      {0xE9, "'\xC3\xA9'"},             // é stands as itself
      {0x1F600, "'\xF0\x9F\x98\x80'"},  // an emoji too
      {0x0301, "'\\u{301}'"},           // combining acute: extends a grapheme
      {0x200B, "'\\u{200b}'"},          // zero width space: format
      {0x00A0, "'\\u{a0}'"},            // no-break space
      {0x2028, "'\\u{2028}'"},          // line separator
      {0x2029, "'\\u{2029}'"},          // paragraph separator
      {0x007F, "'\\u{7f}'"},            // DEL: control
      {0xE000, "'\\u{e000}'"},          // private use
      {0x0378, "'\\u{378}'"},           // unassigned
      {0xD800, "'\\u{d800}'"},          // surrogate
  };
  for (const auto& [c, quoted] : cases) {
    SCOPED_TRACE(quoted);
    expect_exception(py::map_parse_error(unexpected_characters(c), "abc", false), "RuntimeError",
                     "No terminal matches " + quoted + " at line 1 column 4");
  }
}

TEST(ErrorFallback, BuildErrorsRaiseRuntimeErrorWithTheirText) {
  // Its message() serves as the expected text below, which keeps the wording out of this test.
  const LexerBuildError lexer_error{LexerBuildError::ZeroWidth{"EMPTY"}};
  // Without a builder the kinds can no longer be told apart: each becomes a RuntimeError with just
  // its text. The last case checks that a cut character is replaced in build errors as well as in
  // parse errors.
  const std::vector<std::pair<BuildError, std::string>> cases = {
      {BuildError::grammar("Unexpected input"), "Unexpected input"},
      {BuildError::configuration("bad lexer"), "bad lexer"},
      {BuildError::lexer(lexer_error), lexer_error.message()},
      {BuildError::load("parse grammar JSON: x"), "parse grammar JSON: x"},
      {BuildError::configuration2("second"), "second"},
      {BuildError::load("parse grammar JSON: last read: '\xC3'"), "parse grammar JSON: last read: '\xEF\xBF\xBD'"},
  };
  for (const auto& [error, message] : cases) {
    SCOPED_TRACE(message);
    expect_exception(py::map_build_error(error), "RuntimeError", message);
  }
  // The shortcuts that take plain text must give the same plain exceptions as a mapped BuildError.
  expect_exception(py::configuration_error("bad batch_size"), "RuntimeError", "bad batch_size");
  expect_exception(py::lexer_error("callback raised"), "RuntimeError", "callback raised");
}

TEST(ErrorFallback, CppFailuresAtTheBoundaryRaiseSystemErrorWithTheirText) {
  // The second text ends in a cut character: decoding it strictly would raise a UnicodeDecodeError
  // in place of the SystemError.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"internal: broken", "internal: broken"},
      {"internal: cut '\xC3'", "internal: cut '\xEF\xBF\xBD'"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(message);
    // The lambda throws before it can return, so the null result is the failure value passed as
    // the first argument.
    PyObject* result = py::guarded<PyObject*>(nullptr, [&]() -> PyObject* { throw InternalError(text); });
    EXPECT_EQ(result, nullptr);
    // Takes the pending Python error out of the interpreter before expect_exception runs a
    // snippet, which must not start with an exception set.
    expect_exception(py::fetch_exception(), "SystemError", message);
  }
}

}  // namespace
}  // namespace quenvik::testing
