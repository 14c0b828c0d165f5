// The TerminalDef class: its payload, getters and repr.
#include "python/token/terminal_def.h"

#include <optional>
#include <string>

#include "engine/base/quoted.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/native_object.h"

namespace quenvik::py {
namespace {

// Gives Python a self-contained snapshot of one terminal definition. make_py_terminal_def copies
// the engine's fields into this payload, so the object does not depend on the configuration it was
// made from, and the getters turn a field into a Python object on each read. The flags are
// converted to UTF-8 once, at creation, while pattern_type only points at a string literal and
// needs no owner.
struct PyTerminalDef {
  std::string name;
  std::string pattern;  // the regex source of a PatternRE, the literal of a PatternStr
  std::string flags;    // inline flag letters, in application order
  std::optional<std::string> raw;
  const char* pattern_type = "str";
  std::int32_t priority = 0;
};

// The flag characters as UTF-8, each taken as the code point of its byte.
std::string flags_utf8(const std::string& flags) {
  std::string out;
  for (const char flag : flags) {
    // Plain char may be signed, and a byte such as 0xE9 would then be negative and pass the ASCII
    // test below.
    const auto c = static_cast<unsigned char>(flag);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Values from 0x80 to 0xFF need exactly two bytes: for 0xE9 the top bits give 0xC3 and the
      // low six give 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

PyTerminalDef& data_of(PyObject* self) { return payload_of<PyTerminalDef>(self); }

PyObject* get_name(PyObject* self, void*) { return new_str(data_of(self).name).release(); }
PyObject* get_pattern(PyObject* self, void*) { return new_str(data_of(self).pattern).release(); }
PyObject* get_priority(PyObject* self, void*) { return PyLong_FromLong(data_of(self).priority); }
PyObject* get_pattern_type(PyObject* self, void*) { return PyUnicode_FromString(data_of(self).pattern_type); }
PyObject* get_flags(PyObject* self, void*) { return new_str(data_of(self).flags).release(); }
PyObject* get_raw(PyObject* self, void*) {
  const auto& raw = data_of(self).raw;
  // None means that no source form was recorded; a recorded but empty one is returned as an empty
  // str.
  if (!raw) Py_RETURN_NONE;
  return new_str(*raw).release();
}

PyObject* terminal_def_repr(PyObject* self) {
  // Flags and priority are left out, so two definitions that differ only in those print alike.
  return guarded<PyObject*>(nullptr, [&] {
    const PyTerminalDef& data = data_of(self);
    const std::string text =
        "TerminalDef(name=" + debug_quoted_whole(data.name) + ", pattern=" + debug_quoted_whole(data.pattern) + ")";
    return new_str(text).release();
  });
}

PyGetSetDef terminal_def_getset[] = {
    {"name", get_name, nullptr, nullptr, nullptr},
    {"pattern", get_pattern, nullptr,
     "The pattern source: regex source for `PatternRE`, the literal for `PatternStr`. Always present", nullptr},
    {"priority", get_priority, nullptr, nullptr, nullptr},
    {"pattern_type", get_pattern_type, nullptr, "The pattern kind: \"str\" for a literal, \"re\" for a regexp.",
     nullptr},
    {"flags", get_flags, nullptr, "The pattern's inline flag letters (\"i\" of /x/i), in order.", nullptr},
    {"raw", get_raw, nullptr, "The pattern as written in the grammar, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot terminal_def_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(NativeLifecycle<PyTerminalDef>::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(terminal_def_repr)},
    {Py_tp_getset, terminal_def_getset},
};

}  // namespace

// Returns a new reference that the caller must release or hand on, as the LexerConf getters do.
// Each call makes a separate object, so two reads of the same terminal give distinct objects.
PyObject* make_py_terminal_def(const TerminalDef& terminal) {
  PyTerminalDef data;
  data.name = terminal.name;
  data.pattern = terminal.pattern.value;
  data.flags = flags_utf8(terminal.pattern.flags);
  data.raw = terminal.pattern.raw;
  // Every kind other than PatternRE is reported as "str".
  data.pattern_type = terminal.pattern.kind == PatternKind::PatternRE ? "re" : "str";
  data.priority = terminal.priority;
  // `data` is a local that is not used again, so its strings are moved rather than copied a second
  // time.
  return new_native_object<PyTerminalDef>(native_class(NativeClass::TerminalDef), std::move(data));
}

const ClassDefinition& terminal_def_class() {
  static const ClassDefinition definition{
      "quenvik._native.TerminalDef",
      nullptr,
      "The fields of a terminal definition: name, pattern, priority.",
      native_object_size<PyTerminalDef>(),
      NativeLifecycle<PyTerminalDef>::kFlags,
      false,
      terminal_def_slots,
  };
  return definition;
}

}  // namespace quenvik::py
