// The state of a FastToken, the default Python representation of a token:
// a plain object (not a str subclass) whose fields live natively in a
// FastTokenData, and what the rest of the binding does with one (the class
// itself is fast_token.cpp, its str face fast_token_str.cpp).
//
// A token's text, terminal name and six positions are fixed when it is made.
// Python code may set a type override and a value override on top of them;
// they change what `type` and `value` report and what reads the effective
// type or value (repr, ==, copies, native read-back), never the token's
// identity as a string (str(), hash, len, ordering, the str methods).
//
// Every access happens with the interpreter lock held, so the two override
// "mutexes" of the interface are realised by the lock itself: a reader that
// finds `has_override` clear reads the fixed fields, and the collector's
// traverse and clear never find an override half-written.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/base/common.h"
#include "python/runtime/objects/once_cell.h"
#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {

// A terminal name shared by every token of that terminal.
using SharedName = std::shared_ptr<const std::string>;

// Position slots, in the engine's order (the order of LexedToken).
enum TokenPosition : std::uint8_t { kStartPos, kEndPos, kLine, kEndLine, kColumn, kEndColumn };

// Dies under the lock: a FastToken's payload, destroyed by its dealloc, or a
// local of a call that holds the lock.
struct FastTokenData {
  std::string text;
  // A position is present when its bit in `present` is set; 4294967295 is an
  // ordinary value here, unlike in a LexedToken.
  std::array<Pos, 6> positions{};
  std::uint8_t present = 0;
  SharedName type_name;
  OnceCell text_str;  // the str of `text`
  OnceCell type_str;  // the interned str of `type_name`
  SharedName type_override;
  PyRef type_override_str;  // interned; replaced with each override
  PyRef value_override;
  bool has_override = false;
  // Set once the token is registered as a commit handle of an interactive
  // parse; read only by that parse's commit gate.
  bool proposal_mark = false;

  std::optional<Pos> position(TokenPosition which) const {
    if ((present & (1u << which)) == 0) return std::nullopt;
    return positions[which];
  }
  void set_position(TokenPosition which, std::optional<Pos> value) {
    if (value) {
      positions[which] = *value;
      present = static_cast<std::uint8_t>(present | (1u << which));
    } else {
      present = static_cast<std::uint8_t>(present & ~(1u << which));
    }
  }
};

// Functions that give std::optional or a null PyObject* report failure with
// a Python exception set. Everything here needs the interpreter lock.

// A shared terminal name of `name`.
SharedName shared_name(std::string name);

PyTypeObject* fast_token_type();
bool is_fast_token(PyObject* object);
// The payload of a FastToken (the caller has checked is_fast_token).
FastTokenData& fast_token_data(PyObject* token);

// Makes a FastToken object around `data`. A token that holds only strings
// cannot be part of a cycle: with `track` false it is left out of the cyclic
// collector until a value override is stored.
PyObject* wrap_fast_token(FastTokenData data, bool track);

// The text of a token as a str, made on first need (borrowed).
PyObject* token_text_str(FastTokenData& token);

// A local of a call that holds the lock.
struct CoercedValue {
  std::string text;
  PyRef kept;  // the value itself when it is not an exact str
};
std::optional<std::string> coerce_token_type(PyObject* type);
std::optional<CoercedValue> coerce_token_value(PyObject* value);

// Positions in the order (start_pos, end_pos, line, end_line, column,
// end_column), absent as nullopt.
using OptionalPositions = std::array<std::optional<Pos>, 6>;
std::optional<FastTokenData> new_fast_token(PyObject* type, PyObject* value, const OptionalPositions& positions);
// A copy of `token` with a new type and/or value (null: keep the effective
// one); the positions are copied, overrides and marks are not.
std::optional<FastTokenData> rebuild_fast_token(const FastTokenData& token, PyObject* type, PyObject* value);
// A new reference to the value override object, or null (no exception).
PyRef token_value_override(const FastTokenData& token);

// The effective type of a token: its type override, else its terminal name.
SharedName effective_token_type(const FastTokenData& token);
// The effective text: the value override converted with str(), else the
// token's text. Exceptions of str() and of the UTF-8 encoding pass.
std::optional<std::string> effective_token_text(const FastTokenData& token);

// Fills a write-once cell with the interned str of `name` and gives it
// (borrowed).
PyObject* intern_token_type_name(OnceCell& cell, const std::string& name);

}  // namespace quenvik::py
