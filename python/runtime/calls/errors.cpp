// The error builder slot and the mapping of engine errors to exceptions.
#include "python/runtime/calls/errors.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/common.h"
#include "engine/base/quoted.h"

#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/threads/owned_lock.h"

namespace quenvik::py {
namespace {

// One per process, never destroyed: the interpreter may be gone by the time
// static destructors run, and the registered builder lives as long as the
// module does.
struct ErrorBuilderSlot {
  // Guards `builder`: a reader loads the pointer and takes its reference in one locked step, so a
  // registration cannot drop the object in between.
  OwnedLock lock{"error-builder mutex"};
  // Null until the first registration; afterwards the slot owns one reference.
  PyObject* builder = nullptr;
};

ErrorBuilderSlot& builder_slot() {
  static ErrorBuilderSlot* slot = new ErrorBuilderSlot;
  return *slot;
}

// Gives the caller its own reference, so the builder stays alive through a call even when another
// registration replaces it meanwhile. Null when none is registered.
PyRef registered_builder() {
  ErrorBuilderSlot& slot = builder_slot();
  auto guard = slot.lock.lock();
  return PyRef::borrow(slot.builder);
}

// Mappings that failed on this thread so far (try_map_parse_error).
constinit thread_local std::uint64_t failed_mappings = 0;

// The exception in flight as the mapping's result; a SystemError when a
// failing CPython call left none.
PyRef failure_as_result() {
  // The failure paths of the mappings that return a result pass through here, which is what lets
  // try_map_parse_error detect them by comparing this count.
  ++failed_mappings;
  PyRef exception = fetch_exception();
  if (exception) return exception;
  PyErr_SetString(PyExc_SystemError, "internal: error mapping failed without an exception");
  // Fetches the SystemError set just above, so the caller gets an exception object on this path
  // too.
  return fetch_exception();
}

// An absent value becomes None, so its key is still present in the payload. A null result means
// that the int could not be made, which Payload::set takes as a failure.
PyRef position(std::optional<std::uint32_t> value) {
  if (!value) return PyRef::borrow(Py_None);
  return PyRef::steal(PyLong_FromUnsignedLong(*value));
}

// Fills a payload dict key by key; the first failure ends the filling and is
// the mapping's result. A local of the mapping, which holds the lock.
class Payload {
 public:
  // A dict that could not be created starts the payload as failed, so set() never touches a null
  // dict.
  Payload() : dict_(PyRef::steal(PyDict_New())), ok_(static_cast<bool>(dict_)) {}

  Payload& set(const char* key, PyRef value) {
    // A null `value` is a failure of whoever made it. PyDict_SetItemString takes its own
    // reference, so the one held by `value` is dropped on return.
    if (ok_) ok_ = value && PyDict_SetItemString(dict_.get(), key, value.get()) == 0;
    return *this;
  }
  Payload& set_text(const char* key, std::string_view text) { return set(key, new_str(text)); }

  // The builder's exception, or the failure that stopped the filling.
  PyRef build(std::string_view kind, std::string message) {
    // The builder never sees a partly filled dict: the exception of the failed step is returned in
    // its place.
    if (!ok_) return failure_as_result();
    return call_error_builder(kind, dict_.get(), std::move(message));
  }

 private:
  PyRef dict_;
  bool ok_;
};

std::string decimal_or_unknown(std::optional<std::uint32_t> value) {
  return value ? std::to_string(*value) : std::string("?");
}

PyRef map_unexpected_token(ParseError::UnexpectedToken& e, bool include_accepts) {
  // Used only when no builder is registered; a registered one gets the kind and the payload, not
  // this text.
  std::string message = "Unexpected token " + message_excerpt(e.token_type) + " at line " + decimal_or_unknown(e.line) +
                        " column " + decimal_or_unknown(e.column);
  Payload payload;
  payload.set_text("token_type", e.token_type)
      .set_text("token_value", e.token_value)
      .set("line", position(e.line))
      .set("column", position(e.column))
      .set("pos_in_stream", position(e.pos_in_stream))
      .set("end_line", position(e.end_line))
      .set("end_column", position(e.end_column))
      .set("end_pos", position(e.end_pos))
      .set("state", position(e.state));
  // "accepts" and "expected" have the same contents but are two separate lists, so Python code
  // that changes one leaves the other as it was.
  if (include_accepts) payload.set("accepts", new_str_list(e.expected));
  payload.set("expected", new_str_list(e.expected));
  return payload.build("unexpected_token", std::move(message));
}

PyRef map_unexpected_characters(ParseError::UnexpectedCharacters& e, ErrorText& text) {
  // 0x10FFFF is the last Unicode code point. The check keeps the cast to int and
  // PyUnicode_FromOrdinal below in range, and it throws instead of giving a result, so it is not
  // counted as a failed mapping.
  if (e.char_ > 0x10FFFF) throw InternalError("internal: unexpected character outside the Unicode range");
  const std::string where = " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  std::string message =
      e.reason.empty() ? "No terminal matches " + debug_quoted_char(e.char_) + where : e.reason + where;
  Payload payload;
  // The whole input, taken from the shared ErrorText so that repeated errors of one run reuse a
  // single str.
  payload.set("text", text.str())
      .set("char", PyRef::steal(PyUnicode_FromOrdinal(static_cast<int>(e.char_))))
      .set("char_pos", position(e.char_pos))
      .set("line", position(e.line))
      .set("column", position(e.column))
      .set("allowed", new_str_list(e.allowed))
      .set("state", position(e.state));
  // Without a reason the key is left out altogether, unlike the positions, which would be None.
  if (!e.reason.empty()) payload.set_text("reason", e.reason);
  return payload.build("unexpected_characters", std::move(message));
}

// A post-lexer's error with a place reads as the other parse errors do: the
// words, then "at line L column C".
PyRef map_postlex(ParseError::Postlex& e) {
  std::string message = e.message;
  // One known number is enough to add the place, the other then reading "?"; with neither, the
  // message stays as it was.
  if (e.line || e.column)
    message += " at line " + decimal_or_unknown(e.line) + " column " + decimal_or_unknown(e.column);
  Payload payload;
  // Carries the bare words without the place, which has its own keys; only the fallback message
  // joins them.
  payload.set("message", new_message_str(e.message)).set("line", position(e.line)).set("column", position(e.column));
  return payload.build("postlex", std::move(message));
}

PyRef map_message(std::string_view kind, std::string message) {
  Payload payload;
  // Must come before the next line, which moves `message` away.
  payload.set("message", new_message_str(message));
  return payload.build(kind, std::move(message));
}

PyRef map_foreign(ParseError::Foreign& e) {
  // dynamic_cast of a null pointer gives null, so an error without a host object, or with one of
  // another type, goes on to the RuntimeError below.
  if (const auto* python = dynamic_cast<const PythonError*>(e.error.get())) {
    // Returns the original object without consulting the builder.
    if (PyRef exception = python->exception()) return exception;
  }
  PyRef text = new_message_str(e.message);
  if (!text) return failure_as_result();
  PyRef exception = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text.get(), nullptr));
  return exception ? std::move(exception) : failure_as_result();
}

}  // namespace

std::shared_ptr<ForeignHandle> wrap_python_error(PyRef exception) {
  return std::make_shared<PythonError>(std::move(exception));
}

const char* const kRegisterErrorBuilderDoc =
    "register_error_builder(builder)\n--\n\n"
    "Registers the factory of the exceptions that engine errors raise.\n\n"
    "builder(kind, payload) is called with the error's kind name and a dict of\n"
    "its fields and returns the exception to raise. A later registration\n"
    "replaces the earlier one.";

PyObject* register_error_builder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature signature{"register_error_builder", {"builder"}, 1};
    PyObject* bound[1];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    // Declared outside the block so that the replaced builder is released after the lock is
    // unlocked: dropping its last reference can run Python code, which might register a builder
    // again.
    PyRef previous;
    {
      ErrorBuilderSlot& slot = builder_slot();
      auto guard = slot.lock.lock();
      // The slot needs a reference of its own; the one it held before passes to `previous`.
      Py_INCREF(bound[0]);
      previous = PyRef::steal(std::exchange(slot.builder, bound[0]));
    }
    Py_RETURN_NONE;
  });
}

PyRef call_error_builder(std::string_view kind, PyObject* payload, std::string message) {
  PyRef builder = registered_builder();
  if (!builder) {
    // "unsupported" is the one kind with a built-in type of its own.
    PyObject* type = kind == "unsupported" ? PyExc_NotImplementedError : PyExc_RuntimeError;
    PyRef text = new_message_str(message);
    if (!text) return failure_as_result();
    PyRef exception = PyRef::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
    return exception ? std::move(exception) : failure_as_result();
  }
  PyRef kind_str = new_str(kind);
  if (!kind_str) return failure_as_result();
  // Runs arbitrary Python code, with the slot's lock already released by registered_builder.
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(builder.get(), kind_str.get(), payload, nullptr));
  if (!result) return failure_as_result();
  if (PyExceptionInstance_Check(result.get())) return result;
  // Anything else is raised as a class without a value, as `raise result`
  // would: an exception class gives a fresh instance made without arguments.
  if (PyExceptionClass_Check(result.get())) {
    PyErr_SetNone(result.get());
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  // Also reached when the builder returned an exception class, so try_map_parse_error reports that
  // as failed although an exception came out as asked.
  return failure_as_result();
}

PyRef ErrorText::str() {
  if (!str_) {
    PyRef made = new_str(text_);
    // `str_` stays empty after a failure, so the next call tries again.
    if (!made) return made;
    str_ = HeldObject(std::move(made));
  }
  return str_.ref();
}

PyRef map_parse_error(ParseError error, std::string_view text, bool include_accepts) {
  // Lives for this call only; a caller that maps many errors of one run shares an ErrorText
  // through the other overload.
  ErrorText whole(text);
  return map_parse_error(std::move(error), whole, include_accepts);
}

// Picks the mapping by the variant's type at compile time. The error is taken by value because
// several branches move its message out.
PyRef map_parse_error(ParseError error, ErrorText& text, bool include_accepts) {
  return std::visit(
      [&](auto& e) -> PyRef {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ParseError::UnexpectedToken>) {
          return map_unexpected_token(e, include_accepts);
        } else if constexpr (std::is_same_v<T, ParseError::UnexpectedCharacters>) {
          return map_unexpected_characters(e, text);
        } else if constexpr (std::is_same_v<T, ParseError::Callback>) {
          return map_message("callback", std::move(e.message));
        } else if constexpr (std::is_same_v<T, ParseError::Postlex>) {
          return map_postlex(e);
        } else if constexpr (std::is_same_v<T, ParseError::UnexpectedEof>) {
          Payload payload;
          payload.set("expected", new_str_list(e.expected));
          return payload.build("unexpected_eof", "Unexpected end of input");
        } else if constexpr (std::is_same_v<T, ParseError::Foreign>) {
          return map_foreign(e);
        } else if constexpr (std::is_same_v<T, ParseError::Unsupported>) {
          return map_message("unsupported", std::move(e.message));
        } else if constexpr (std::is_same_v<T, ParseError::Configuration>) {
          return map_message("configuration", std::move(e.message));
        } else {
          // Makes a newly added alternative a compile error here instead of letting it pass as a
          // grammar error.
          static_assert(std::is_same_v<T, ParseError::Grammar>);
          return map_message("grammar", std::move(e.message));
        }
      },
      error.value);
}

MappedError try_map_parse_error(ParseError error, ErrorText& text, bool include_accepts) {
  // Read before the mapping runs: if it is 5 here and 6 afterwards, the mapping failed. The
  // counter is per thread, so failures elsewhere do not disturb the comparison.
  const std::uint64_t before = failed_mappings;
  PyRef exception = map_parse_error(std::move(error), text, include_accepts);
  return {std::move(exception), failed_mappings != before};
}

PyRef map_build_error(BuildError error) {
  return map_message(build_error_kind_name(error.kind), display_build_error(error));
}

PyRef configuration_error(std::string_view message) { return map_message("configuration", std::string(message)); }

PyRef lexer_error(std::string_view message) { return map_message("lexer", std::string(message)); }

}  // namespace quenvik::py
