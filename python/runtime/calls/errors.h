// Engine errors as Python exceptions. Every expected failure of the engine
// (a ParseError of a parse, lex or interactive step; a BuildError of a
// grammar build) becomes an exception here and nowhere else: the Python half
// registers an error builder, which is called with a kind name and a payload
// dict and returns the exception to raise; without one, a plain built-in
// exception with a one-line message is raised. A Python exception that
// crossed the engine inside a ParseError comes back as the very same object.
//
// All functions need the interpreter lock. The mapping functions give the
// exception object (never null); the caller raises it with raise_exception
// (boundary.h).
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine/instance/instance_errors.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/held_object.h"

namespace quenvik::py {

// A Python exception carried through engine code as a parse error's host
// error object; the mapping recognises it and raises the object again.
class PythonError final : public ForeignHandle {
 public:
  explicit PythonError(PyRef exception) noexcept : exception_(std::move(exception)) {}
  // A new reference to the exception; needs the interpreter lock.
  PyRef exception() const noexcept { return exception_.ref(); }

 private:
  HeldObject exception_;
};

// Wraps the exception object for a ParseError's foreign variant.
std::shared_ptr<ForeignHandle> wrap_python_error(PyRef exception);

// The module function `register_error_builder(builder)`.
PyObject* register_error_builder(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kRegisterErrorBuilderDoc;

// Calls the registered builder with (kind, payload); without one, `message`
// becomes NotImplementedError (kind "unsupported") or RuntimeError. An
// exception raised by the builder is the result.
PyRef call_error_builder(std::string_view kind, PyObject* payload, std::string message);

// The input of a run as the unexpected-characters payload carries it: one
// str, made at the first error that needs it and shared by the later ones,
// so that a run that maps many errors (on_error) copies its text once and
// not once per error. `text` must stay valid while str() may be called; the
// str may be released without the interpreter lock (HeldObject).
class ErrorText {
 public:
  explicit ErrorText(std::string_view text) noexcept : text_(text) {}
  // A new reference to the text as a str; null with the Python error set.
  PyRef str();

 private:
  std::string_view text_;
  HeldObject str_;
};

// `text` is the input of the run (the unexpected-characters payload carries
// it whole); `include_accepts` adds the "accepts" list to an unexpected token.
PyRef map_parse_error(ParseError error, std::string_view text, bool include_accepts);
PyRef map_parse_error(ParseError error, ErrorText& text, bool include_accepts);
// The same, telling a failed mapping apart: then the exception is what
// stopped it (the builder raised, a signal handler or an asynchronous
// exception ran inside it, memory ran out), not one that describes the
// error. A local of a caller that holds the lock.
struct MappedError {
  PyRef exception;
  bool failed = false;
};
MappedError try_map_parse_error(ParseError error, ErrorText& text, bool include_accepts);
PyRef map_build_error(BuildError error);
// Kind "configuration" / "lexer" with the payload {"message": message}.
PyRef configuration_error(std::string_view message);
PyRef lexer_error(std::string_view message);

}  // namespace quenvik::py
