// RawBasicLexer and RawLexCursor: the engine's basic lexer driven from
// Python, the engine behind the Python half's quenvik.lexer.BasicLexer that
// custom lexer classes use.
//
// A RawBasicLexer compiles the terminals of a LexerConf once. A cursor lexes
// one text from a position the caller gives (the Python lexer state is the
// position), one token per next(), with the conf's lexer callbacks applied.
// Starting a cursor where an earlier one stopped is how a custom lexer goes
// on after catching a callback's exception: starting from the text's start
// would run the same callback again, for ever with a lexer that retries.
//
// A cursor shares the lexer, not the RawBasicLexer object, which may go
// first. next() runs with the interpreter lock held (the callbacks it runs
// are Python code); the cursor's access flag makes it single-user. The
// construction, cursor() and next() check the stack's room (parse_nesting.h):
// a callback, or the error builder, may lex again. They take no nesting
// level: they run under the custom lexer's parse, which counts.
#include "python/lexing/raw_lexer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/instance/instance_errors.h"
#include "engine/instance/lexing.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/borrow_flag.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/class_registry.h"
#include "python/runtime/objects/native_object.h"
#include "python/runtime/threads/parse_nesting.h"
#include "python/token/lexer_conf.h"
#include "python/token/token_factory.h"

namespace quenvik::py {
namespace {

using SharedNames = std::shared_ptr<const std::vector<std::string>>;

struct RawBasicLexer {
  std::shared_ptr<const BasicLexer> lexer;
  SharedNames terminal_names;
  std::shared_ptr<ThreadErrorSlot> error_slot;
};

struct RawLexCursor {
  BorrowFlag borrow;
  std::optional<LexerRun> run;
  std::shared_ptr<const BasicLexer> lexer;
  SharedNames terminal_names;
  std::string text;
  std::shared_ptr<ThreadErrorSlot> error_slot;
};

// The byte offset of character `char_pos`, or the text's length when the
// text has fewer characters.
std::uint64_t byte_offset_of_char(std::string_view text, std::uint64_t char_pos) {
  std::uint64_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == char_pos) return i;
    ++chars;
  }
  return text.size();
}

// --- RawBasicLexer ---

// The bodies of the entries, run once the room checks that their methods
// make first let them in (parse_nesting.h).
PyObject* raw_basic_lexer_new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature signature{"RawBasicLexer", {"conf"}, 1};
    PyObject* bound[1];
    if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
    if (!is_lexer_conf(bound[0])) {
      raise_conversion_error(bound[0], "LexerConf");
      return reraise_as_argument_error("conf");
    }
    const PyLexerConf& conf = lexer_conf_data(bound[0]);
    auto built = build_basic_lexer(conf.conf, LexerBuildOptions{LexerBuildOptions::Full{false}});
    if (!built) return raise_exception(map_build_error(BuildError::lexer(std::move(built.error()))));
    return new_native_object<RawBasicLexer>(type,
                                            RawBasicLexer{std::move(*built), conf.terminal_names, conf.error_slot});
  });
}

PyObject* raw_basic_lexer_cursor_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature signature{"cursor", {"text", "char_pos", "line", "column", "line_start_pos"}, 1};
    PyObject* bound[5];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    auto text = str_argument(bound[0], "text");
    if (!text) return nullptr;
    // char_pos, line, column, line_start_pos. A value below 0 starts at 0
    // (a hand-adjusted counter); one past the 32-bit positions of tokens is
    // an OverflowError, never a wrapped position.
    std::int64_t counters[4] = {0, 1, 1, 0};
    auto names = signature.parameters.begin();
    for (std::size_t i = 0; i < 4; ++i) {
      if (bound[i + 1] == nullptr) continue;
      auto value = ranged_int_argument(bound[i + 1], names[i + 1], std::numeric_limits<long long>::min(), 0xFFFFFFFFll);
      if (!value) return nullptr;
      counters[i] = *value < 0 ? 0 : *value;
    }
    PyRef owned = PyRef::steal(new_native_object<RawLexCursor>(native_class(NativeClass::RawLexCursor)));
    if (!owned) return nullptr;
    RawLexCursor* cursor = &payload_of<RawLexCursor>(owned.get());
    const RawBasicLexer& lexer = payload_of<RawBasicLexer>(self);
    cursor->lexer = lexer.lexer;
    cursor->terminal_names = lexer.terminal_names;
    cursor->error_slot = lexer.error_slot;
    cursor->text = std::string(*text);
    cursor->run.emplace(lexer.lexer->cache_pool().get());
    LineCounter& counter = cursor->run->counter();
    counter = LineCounter{};
    const auto char_pos = static_cast<std::uint64_t>(counters[0]);
    counter.char_pos = char_pos;
    counter.line = static_cast<std::uint64_t>(counters[1]);
    counter.column = static_cast<std::uint64_t>(counters[2]);
    counter.line_start_pos = std::min(static_cast<std::uint64_t>(counters[3]), char_pos);
    counter.ascii_only = text_is_ascii(cursor->text);
    counter.byte_pos = counter.ascii_only ? std::min<std::uint64_t>(char_pos, cursor->text.size())
                                          : byte_offset_of_char(cursor->text, char_pos);
    return owned.release();
  });
}

PyObject* raw_basic_lexer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return enter_with_room<kLexerRoad, raw_basic_lexer_new_body>(type, args, kwargs);
}

PyObject* raw_basic_lexer_cursor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return enter_with_room<kLexerRoad, raw_basic_lexer_cursor_body>(self, args, nargs, kwnames);
}

PyMethodDef raw_basic_lexer_methods[] = {
    {"cursor", method_function(raw_basic_lexer_cursor), METH_FASTCALL | METH_KEYWORDS,
     "cursor($self, /, text, char_pos=0, line=1, column=1, line_start_pos=0)\n--\n\n"
     "A RawLexCursor over text that starts at the given counter position (char_pos counts\n"
     "characters). Negative values count as 0, and line_start_pos is at most char_pos."},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot raw_basic_lexer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(raw_basic_lexer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(NativeLifecycle<RawBasicLexer>::dealloc)},
    {Py_tp_methods, raw_basic_lexer_methods},
};

// --- RawLexCursor ---

// The type name of a lexed token: the conf's name for its id, else the
// lexer's own, else "".
std::string_view token_type_name(const RawLexCursor& cursor, std::uint32_t id) {
  if (cursor.terminal_names && id < cursor.terminal_names->size()) return (*cursor.terminal_names)[id];
  if (cursor.lexer->names && id < cursor.lexer->names->size()) return (*cursor.lexer->names)[id];
  return {};
}

PyObject* raw_lex_cursor_next_body(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    RawLexCursor& cursor = payload_of<RawLexCursor>(self);
    auto use = cursor.borrow.take_exclusive();
    if (!use) return nullptr;
    LexResult lexed = next_token(*cursor.lexer, cursor.text, cursor.run->scratch());
    if (lexed) {
      if (lexed->is_end_of_input()) Py_RETURN_NONE;
      PyRef type = new_str(token_type_name(cursor, lexed->type_id));
      if (!type) return nullptr;
      return make_str_token_descriptor(*lexed, type.get());
    }
    if (std::holds_alternative<LexError::Message>(lexed.error().value) && cursor.error_slot) {
      if (PyRef parked = cursor.error_slot->take()) return raise_exception(std::move(parked));
    }
    return raise_exception(
        map_parse_error(convert_lex_error(std::move(lexed.error()), std::nullopt), cursor.text, false));
  });
}

PyObject* raw_lex_cursor_next(PyObject* self, PyObject*) {
  return enter_with_room<kLexerRoad, raw_lex_cursor_next_body>(self);
}

PyObject* raw_lex_cursor_pos(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    RawLexCursor& cursor = payload_of<RawLexCursor>(self);
    auto use = cursor.borrow.share();
    if (!use) return nullptr;
    const LineCounter& counter = cursor.run->counter();
    return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(counter.char_pos),
                         static_cast<unsigned long long>(counter.line), static_cast<unsigned long long>(counter.column),
                         static_cast<unsigned long long>(counter.line_start_pos));
  });
}

PyMethodDef raw_lex_cursor_methods[] = {
    {"next", raw_lex_cursor_next, METH_NOARGS,
     "next($self, /)\n--\n\n"
     "The descriptor tuple of the next token, or None at the end of the input."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef raw_lex_cursor_getset[] = {
    {"pos", raw_lex_cursor_pos, nullptr, "The live counter as `(char_pos, line, column, line_start_pos)`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot raw_lex_cursor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(NativeLifecycle<RawLexCursor>::dealloc)},
    {Py_tp_methods, raw_lex_cursor_methods},
    {Py_tp_getset, raw_lex_cursor_getset},
};

}  // namespace

const ClassDefinition& raw_basic_lexer_class() {
  static const ClassDefinition definition{
      "quenvik._native.RawBasicLexer",
      "(conf)",
      "Native basic lexer built from a [`PyLexerConf`] \xe2\x80\x94 the engine behind the Python-level "
      "`quenvik.lexer.BasicLexer`",
      native_object_size<RawBasicLexer>(),
      NativeLifecycle<RawBasicLexer>::kFlags,
      true,
      raw_basic_lexer_slots,
  };
  return definition;
}

const ClassDefinition& raw_lex_cursor_class() {
  static const ClassDefinition definition{
      "quenvik._native.RawLexCursor",
      nullptr,
      "One-token-at-a-time pull over a [`RawBasicLexer`]; `next()` returns the str-token descriptor "
      "tuple (or `None` at end of input) and raises the mapped `UnexpectedCharacters` exactly like the "
      "built-in lex path.",
      native_object_size<RawLexCursor>(),
      NativeLifecycle<RawLexCursor>::kFlags,
      false,
      raw_lex_cursor_slots,
  };
  return definition;
}

}  // namespace quenvik::py
