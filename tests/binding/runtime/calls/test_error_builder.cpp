// Engine errors mapped through a registered error builder: the payloads the
// builder receives, what its result makes the user see, and the Python
// exceptions that cross the engine unchanged.
#include <gtest/gtest.h>

#include <string>

#include "embedded_python.h"
#include "engine/instance/instance_errors.h"
#include "python/runtime/calls/errors.h"

namespace quenvik::testing {
namespace {

// Registers `builder` (a Python expression) through the module function,
// passing it by keyword.
void register_builder(const std::string& builder, const Bindings& bindings = {}) {
  // Evaluates `builder` with `bindings` as its globals, so the expression "builder" or "first"
  // simply looks up the object bound under that name.
  PyRef object = eval_python(builder, bindings);
  ASSERT_TRUE(object);
  // Follows the fastcall convention for keywords: the positional count is 0, and the names tuple
  // ("builder",) pairs with the value at args[0]. The array only points at the object, so `object`
  // has to stay alive until the call returns.
  PyRef kwnames = PyRef::steal(Py_BuildValue("(s)", "builder"));
  PyObject* args[] = {object.get()};
  PyRef result = PyRef::steal(py::register_error_builder(nullptr, args, 0, kwnames.get()));
  // A failed ASSERT leaves only this helper. The calling test goes on, with whatever builder was
  // registered before.
  ASSERT_EQ(result.get(), Py_None);
}

// A builder that records each call in `calls` and returns an Exception
// carrying the kind and payload.
class RecordingBuilder : public ::testing::Test {
 protected:
  // Runs before each TEST_F with a new fixture, so every test starts with an empty `calls` list
  // and with its own builder in place of the one an earlier test left registered.
  void SetUp() override {
    // The function `builder` finds `calls` and `Built` through this globals dictionary at the time
    // it is called, so what it appends can be read back from the same dictionary later.
    recorder_ = run_python(
        "calls = []\n"
        "class Built(Exception): pass\n"
        "def builder(kind, payload):\n"
        "    calls.append((kind, payload))\n"
        "    return Built(kind, payload)\n");
    register_builder("builder", {{"builder", PyDict_GetItemString(recorder_.get(), "builder")}});
  }
  // Runs `check` with `exc` and the recorder's names (calls, Built) bound.
  void check(PyObject* exception, const std::string& code) {
    // Stops on a null result before it is bound for Python. Callers pass `.get()` of a temporary
    // PyRef, which lives until the end of their full expression and so outlasts this whole call.
    ASSERT_NE(exception, nullptr);
    run_python(code, {{"exc", exception},
                      {"calls", PyDict_GetItemString(recorder_.get(), "calls")},
                      {"Built", PyDict_GetItemString(recorder_.get(), "Built")}});
  }
  // Globals of the recorder snippet. PyDict_GetItemString gives borrowed references, so this
  // dictionary is what keeps `calls`, `Built` and `builder` valid while tests use them.
  PyRef recorder_;
};

// A token with offsets 9 to 12, the three characters of "abc". The end line and end column are
// left unset on purpose of the payload check, which expects None for both while `end_pos` is 12.
ParseError unexpected_token() {
  ParseError::UnexpectedToken e;
  e.token_type = "NAME";
  e.token_value = "abc";
  e.line = 2;
  e.column = 5;
  e.pos_in_stream = 9;
  e.end_pos = 12;
  e.state = 4;
  e.expected = {"A", "B"};
  return {e};
}

// The last argument of map_parse_error decides whether the payload has an `accepts` key. Comparing
// list(payload) with a list also fixes the key order, since a dict iterates in insertion order.
// `accepts` equals `expected` but must be a separate list, so that changing one in Python leaves
// the other alone.
TEST_F(RecordingBuilder, UnexpectedTokenPayloadHasItsKeysInOrder) {
  check(py::map_parse_error(unexpected_token(), "", true).get(),
        "assert type(exc) is Built\n"
        "kind, payload = calls[-1]\n"
        "assert kind == 'unexpected_token'\n"
        "assert list(payload) == ['token_type', 'token_value', 'line', 'column', 'pos_in_stream', 'end_line',\n"
        "                         'end_column', 'end_pos', 'state', 'accepts', 'expected'], list(payload)\n"
        "assert payload['token_type'] == 'NAME' and payload['token_value'] == 'abc'\n"
        "assert (payload['line'], payload['column'], payload['pos_in_stream']) == (2, 5, 9)\n"
        "assert payload['end_line'] is None and payload['end_column'] is None and payload['end_pos'] == 12\n"
        "assert payload['state'] == 4\n"
        "assert payload['accepts'] == payload['expected'] == ['A', 'B']\n"
        "assert payload['accepts'] is not payload['expected']\n");
  // With false the `accepts` key is missing altogether, not present with None. This is the second
  // recorded call, hence calls[-1].
  check(py::map_parse_error(unexpected_token(), "", false).get(),
        "kind, payload = calls[-1]\n"
        "assert 'accepts' not in payload and payload['expected'] == ['A', 'B']\n");
}

TEST_F(RecordingBuilder, UnexpectedCharactersPayloadCarriesTheWholeInput) {
  ParseError::UnexpectedCharacters e;
  e.char_ = U'%';
  e.char_pos = 6;
  e.line = 2;
  e.column = 3;
  e.allowed = {"NAME", "NUMBER"};
  // The `text` entry comes from the second argument, not from the error. The input holds a real
  // newline, while the snippet spells it `\\n` so that Python receives the escape and decodes it
  // to the same character. `state` stays in the payload as None.
  check(py::map_parse_error({e}, "ab\ncd%ef", false).get(),
        "kind, payload = calls[-1]\n"
        "assert kind == 'unexpected_characters'\n"
        "assert list(payload) == ['text', 'char', 'char_pos', 'line', 'column', 'allowed', 'state']\n"
        "assert payload['text'] == 'ab\\ncd%ef' and payload['char'] == '%'\n"
        "assert (payload['char_pos'], payload['line'], payload['column']) == (6, 2, 3)\n"
        "assert payload['allowed'] == ['NAME', 'NUMBER'] and payload['state'] is None\n");
}

TEST_F(RecordingBuilder, MessageKindsAndEndOfInput) {
  // These kinds carry nothing but a message, so one expected payload serves them all.
  const std::vector<std::pair<ParseError, const char*>> cases = {
      {ParseError::callback("m"), "callback"},
      {ParseError::unsupported("m"), "unsupported"},
      {ParseError::configuration("m"), "configuration"},
  };
  for (const auto& [error, kind] : cases) {
    SCOPED_TRACE(kind);
    // For the first case the snippet reads: assert calls[-1] == ('callback', {'message': 'm'}),
    // calls[-1]. The part after the comma makes a failure show what was really recorded.
    check(py::map_parse_error(error, "", true).get(),
          std::string("assert calls[-1] == ('") + kind + "', {'message': 'm'}), calls[-1]\n");
  }
  // A post-lexer's payload always has the keys of its place, None where it is
  // not known.
  check(py::map_parse_error(ParseError::postlex("m"), "", true).get(),
        "assert calls[-1] == ('postlex', {'message': 'm', 'line': None, 'column': None}), calls[-1]\n");
  // With the place known, the same two keys carry 4 and 3 instead of None.
  check(py::map_parse_error({ParseError::Postlex{"m", 4, 3}}, "", true).get(),
        "assert calls[-1] == ('postlex', {'message': 'm', 'line': 4, 'column': 3}), calls[-1]\n");
  // The flag is true here as well, yet an end of input reports only `expected`: exact equality
  // with the dict rules out an `accepts` key.
  check(py::map_parse_error({ParseError::UnexpectedEof{{"RPAR"}}}, "", true).get(),
        "assert calls[-1] == ('unexpected_eof', {'expected': ['RPAR']})\n");
}

TEST_F(RecordingBuilder, BuildErrorKinds) {
  // The expected text is taken from message() below, so the test does not depend on how a lexer
  // error is worded.
  const LexerBuildError lexer_error{LexerBuildError::UnknownIgnore{"WS"}};
  // `configuration` and `configuration2` are built differently but must reach the builder as the
  // same kind, "configuration".
  const std::vector<std::pair<BuildError, const char*>> cases = {
      {BuildError::grammar("m"), "grammar"},
      {BuildError::configuration("m"), "configuration"},
      {BuildError::load("m"), "load"},
      {BuildError::configuration2("m"), "configuration"},
  };
  for (const auto& [error, kind] : cases) {
    SCOPED_TRACE(kind);
    check(py::map_build_error(error).get(),
          std::string("assert calls[-1] == ('") + kind + "', {'message': 'm'}), calls[-1]\n");
  }
  // Handed over as a Python string object instead of being pasted into the snippet, so quotes or
  // backslashes in the message cannot break the Python source.
  PyRef message = PyRef::steal(PyUnicode_FromString(lexer_error.message().c_str()));
  check(py::map_build_error(BuildError::lexer(lexer_error)).get(), "assert calls[-1][0] == 'lexer'\n");
  run_python("assert calls[-1][1] == {'message': message}\n",
             {{"calls", PyDict_GetItemString(recorder_.get(), "calls")}, {"message", message.get()}});
}

TEST_F(RecordingBuilder, PythonExceptionInsideAParseErrorComesBackAsItself) {
  // Held for the whole test so that the identity check below compares against a live object.
  PyRef original = eval_python("KeyError('from the custom lexer')");
  PyRef mapped = py::map_parse_error(
      {ParseError::Foreign{"custom lexer raised", py::wrap_python_error(PyRef::borrow(original.get()))}}, "", true);
  // Compares pointers: an equal copy of the KeyError would not do, the user must get the very
  // object that was raised.
  EXPECT_EQ(mapped.get(), original.get());
  // The recorder is new for this test, so an empty list proves that the builder was bypassed.
  check(mapped.get(), "assert calls == []\n");
}

// A host error object of another kind than a Python exception.
class OtherHostError : public ForeignHandle {};

TEST_F(RecordingBuilder, ForeignErrorOfAnotherKindBecomesRuntimeError) {
  // There is no Python exception inside the handle to give back, so the message "opaque" becomes a
  // RuntimeError. The builder is not asked in this case either.
  check(py::map_parse_error({ParseError::Foreign{"opaque", std::make_shared<OtherHostError>()}}, "", true).get(),
        "assert type(exc) is RuntimeError and exc.args == ('opaque',)\nassert calls == []\n");
}

// `builder` is a Python expression to register; `check` is a statement run with the resulting
// exception bound as `exc`.
struct BuilderResultCase {
  const char* builder;
  const char* check;
};

TEST(ErrorBuilder, WhatTheBuilderGivesIsWhatTheUserSees) {
  // A returned class is instantiated without arguments, as `raise ValueError` would do. A result
  // that is no exception turns into a TypeError, and an exception raised inside the builder takes
  // the place of the engine's error. KeyboardInterrupt passes although it is not a subclass of
  // Exception. Registering None does not bring back the fallback messages: the mapping then gives
  // a TypeError that names NoneType.
  const std::vector<BuilderResultCase> cases = {
      {"lambda kind, payload: ValueError", "assert type(exc) is ValueError and exc.args == ()"},
      {"lambda kind, payload: 42",
       "assert type(exc) is TypeError and str(exc) == 'exceptions must derive from BaseException'"},
      {"lambda kind, payload: {}['missing']", "assert type(exc) is KeyError and exc.args == ('missing',)"},
      {"lambda kind, payload: KeyboardInterrupt(kind)",
       "assert type(exc) is KeyboardInterrupt and exc.args == ('callback',)"},
      {"None", "assert type(exc) is TypeError and 'NoneType' in str(exc)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.builder);
    register_builder(c.builder);
    // A callback error makes `kind` equal "callback", which is the argument the KeyboardInterrupt
    // case looks for.
    PyRef exception = py::map_parse_error(ParseError::callback("x"), "", true);
    ASSERT_TRUE(exception);
    run_python(c.check, {{"exc", exception.get()}});
  }
}

TEST(ErrorBuilder, OnlyTheLastRegisteredBuilderIsCalled) {
  // list.append returns None, so `or` goes on to RuntimeError(): each lambda notes its name and
  // still returns an exception.
  PyRef names = run_python(
      "seen = []\n"
      "first = lambda kind, payload: seen.append('first') or RuntimeError()\n"
      "second = lambda kind, payload: seen.append('second') or RuntimeError()\n");
  register_builder("first", {{"first", PyDict_GetItemString(names.get(), "first")}});
  register_builder("second", {{"second", PyDict_GetItemString(names.get(), "second")}});
  // Only the side effect on `seen` matters here. The shortcut that takes plain text goes through
  // the registered builder too.
  PyRef exception = py::configuration_error("x");
  run_python("assert seen == ['second'], seen", {{"seen", PyDict_GetItemString(names.get(), "seen")}});
}

TEST(ErrorBuilder, BuilderMayRegisterAnotherWhileItRuns) {
  // The module function itself, called from inside the builder: the builder
  // runs without the builder slot's lock held.
  static PyMethodDef definition = {
      "register_error_builder", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::register_error_builder)),
      METH_FASTCALL | METH_KEYWORDS, nullptr};
  // The function object keeps a pointer to the definition instead of a copy, which is why
  // `definition` is static.
  PyRef function = PyRef::steal(PyCFunction_NewEx(&definition, nullptr, nullptr));
  PyRef names = run_python(
      "def replacement(kind, payload): return LookupError(kind)\n"
      "def builder(kind, payload):\n"
      "    register_error_builder(replacement)\n"
      "    return ValueError(kind)\n",
      {{"register_error_builder", function.get()}});
  register_builder("builder", {{"builder", PyDict_GetItemString(names.get(), "builder")}});
  // The first call runs `builder`, which registers `replacement` midway and still has its own
  // ValueError used. The second call already finds `replacement` and gives a LookupError, so the
  // order of these two lines matters.
  PyRef first = py::lexer_error("x");
  PyRef second = py::lexer_error("x");
  run_python("assert type(first) is ValueError and type(second) is LookupError",
             {{"first", first.get()}, {"second", second.get()}});
}

}  // namespace
}  // namespace quenvik::testing
