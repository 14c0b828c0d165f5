// Reading tokens that Python code hands back to the engine: a lexer
// callback's result, a post-lexer's yielded item, a custom lexer's token.
// Such objects may be any class, so their fields are read as attributes; a
// position that is missing, None or not an integer from 0 to 4294967294
// reads as absent, and fails the read only when its reading is interrupted
// (KeyboardInterrupt, SystemExit), which must go on at once.
#pragma once

#include <Python.h>

#include <array>
#include <optional>
#include <string>

#include "engine/base/common.h"

namespace quenvik::py {

// The attributes of the six positions, in the engine's order (start_pos,
// end_pos, line, end_line, column, end_column).
inline constexpr std::array<const char*, 6> kPositionAttributes = {"start_pos", "end_pos", "line",
                                                                   "end_line",  "column",  "end_column"};

// The attribute as a position, or nullopt when it cannot be read, is None,
// is not an integer (objects with __index__ count), is out of the u32 range
// or is 4294967295 (the engine's absent value). Exceptions that are an
// Exception are discarded; any other stays set (the caller checks
// PyErr_Occurred()).
std::optional<Pos> read_position_attribute(PyObject* object, const char* name);
// The six, in order; the reading stops at an exception left set.
std::array<std::optional<Pos>, 6> read_position_attributes(PyObject* object);

// str() of the object as UTF-8; nullopt with the exception set (str()
// raising, or an unpaired surrogate).
std::optional<std::string> py_str_text(PyObject* object);

}  // namespace quenvik::py
