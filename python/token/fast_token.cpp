// The FastToken class (see fast_token.h): construction, the type and value
// properties with their overrides, the position properties, copies and
// pickling, and the collector's traverse and clear.
#include "python/token/fast_token.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/class_registry.h"
#include "python/runtime/objects/native_object.h"
#include "python/token/fast_token_data.h"
#include "python/token/fast_token_str.h"

namespace quenvik::py {
namespace {

FastTokenData& data_of(PyObject* self) { return fast_token_data(self); }

PyObject* position_object(std::optional<Pos> value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*value);
}

// A position argument: absent or None is an absent position; anything else
// converts through __index__ to 0..4294967295. False with an exception set.
bool convert_position(PyObject* object, const char* parameter, std::optional<Pos>& out) {
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    reraise_as_argument_error(parameter);
    return false;
  }
  // -1 is both the error mark of PyLong_AsLong and a legal result, so PyErr_Occurred tells them
  // apart. An int too large for a C long leaves with the OverflowError already set; a real -1 goes
  // on to the range check and is refused there.
  const long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  // The sign is tested first, because the cast would turn a negative number into a large unsigned
  // one. Where long has 64 bits, 4294967295 passes and 4294967296 is refused.
  if (value < 0 || static_cast<unsigned long>(value) > 0xFFFFFFFFul) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<Pos>(value);
  return true;
}

// --- object lifecycle ---

int traverse_token(FastTokenData& data, visitproc visit, void* arg) {
  // The value override is the one reference reported, since it can be any object and so lead back
  // to the token; type_override_str is a plain str made by set_type and refers to nothing.
  // Py_VISIT skips the null that a cleared token holds.
  if (data.has_override) Py_VISIT(data.value_override.get());
  return 0;
}

// Breaks a cycle by letting go of the value override. The reference moves to a local and is
// released on return, so code run by the object's destruction finds the field already empty.
int clear_token(FastTokenData& data) {
  // `has_override` stays set: later reads find no object and fall back to the
  // text.
  PyRef dropped = std::move(data.value_override);
  return 0;
}

// The value may be a token with a value of its own, and so on.
PyRef take_value_override(FastTokenData& data) { return std::move(data.value_override); }

using TokenLifecycle = NativeLifecycle<FastTokenData, traverse_token, clear_token, take_value_override>;

// The class argument is ignored, as wrap_fast_token makes the object from the registered class.
// Positions are converted before value and type, so a call with a bad line and a bad type reports
// the line.
PyObject* fast_token_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature signature{
        "FastToken", {"type", "value", "start_pos", "line", "column", "end_line", "end_column", "end_pos"}, 2};
    // type and value must be given, so bound[0] and bound[1] are used unchecked; a position left
    // out arrives as null, which convert_position reads as absent.
    PyObject* bound[8];
    if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
    // Converted in signature order, so the first bad position is reported.
    static constexpr std::pair<std::size_t, TokenPosition> kOrder[] = {{2, kStartPos}, {3, kLine},      {4, kColumn},
                                                                       {5, kEndLine},  {6, kEndColumn}, {7, kEndPos}};
    OptionalPositions positions;
    auto names = signature.parameters.begin();
    // The argument index also picks the parameter name: argument 7 is stored in slot kEndPos, and
    // a failed conversion is reported under end_pos.
    for (auto [argument, slot] : kOrder) {
      if (!convert_position(bound[argument], names[argument], positions[slot])) return nullptr;
    }
    auto data = new_fast_token(bound[0], bound[1], positions);
    if (!data) return nullptr;
    return wrap_fast_token(std::move(*data), true);
  });
}

// --- properties ---

PyObject* get_type(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    FastTokenData& data = data_of(self);
    // has_override covers type and value together, so the string is tested as well: a token with
    // only its value assigned has the flag set but no type_override_str, and falls through to its
    // own type name.
    if (data.has_override && data.type_override_str) return data.type_override_str.new_ref();
    PyObject* type = intern_token_type_name(data.type_str, *data.type_name);
    Py_XINCREF(type);
    return type;
  });
}

// The new type is stored twice, as a Python str for get_type and as a SharedName for
// effective_token_type. The name is checked and interned before the token is touched, so a refused
// value leaves the old type in place.
int set_type(PyObject* self, PyObject* value, void*) {
  return guarded(-1, [&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    auto name = coerce_token_type(value);
    if (!name) return -1;
    PyRef interned = new_interned_str(*name);
    if (!interned) return -1;
    FastTokenData& data = data_of(self);
    PyRef previous = std::exchange(data.type_override_str, std::move(interned));
    data.type_override = shared_name(std::move(*name));
    data.has_override = true;
    return 0;
  });
}

PyObject* get_value(PyObject* self, void*) {
  FastTokenData& data = data_of(self);
  if (data.has_override && data.value_override) return data.value_override.new_ref();
  PyObject* text = token_text_str(data);
  Py_XINCREF(text);
  return text;
}

// Python passes a null value for `del token.value`. Any object is accepted here, even one whose
// str() fails; that error surfaces later, when update or a deep copy calls str() on it.
int set_value(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  FastTokenData& data = data_of(self);
  // The old value is released on return, after the new one is in place, because its destruction
  // can run Python code that reads or assigns this token.
  PyRef previous = std::exchange(data.value_override, PyRef::borrow(value));
  data.has_override = true;
  // The override may close a reference cycle through this token.
  if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
  return 0;
}

// One getter serves the six positions: the closure pointer carries the TokenPosition itself as a
// number, packed by position_closure, and must not be dereferenced.
PyObject* get_position(PyObject* self, void* closure) {
  const auto which = static_cast<TokenPosition>(reinterpret_cast<std::uintptr_t>(closure));
  return position_object(data_of(self).position(which));
}

void* position_closure(TokenPosition which) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(which)); }

// The null setter in the position rows makes them read-only, so assigning to one raises
// AttributeError. CPython stops at the row with a null name, so new properties go above it.
PyGetSetDef fast_token_getset[] = {
    {"type", get_type, set_type,
     "The terminal name (str). Assigning sets an override that == and repr see; the token's own\n"
     "text, hash and str methods are unchanged.",
     nullptr},
    {"value", get_value, set_value,
     "The token's value: its text, or the object assigned to it (any object; a value given to the\n"
     "constructor that is not an exact str is kept as itself). Unlike a str-subclass token, the token\n"
     "keeps its own text for str(), hash, len and the str methods.",
     nullptr},
    {"start_pos", get_position, nullptr, nullptr, position_closure(kStartPos)},
    {"end_pos", get_position, nullptr, nullptr, position_closure(kEndPos)},
    {"line", get_position, nullptr, nullptr, position_closure(kLine)},
    {"end_line", get_position, nullptr, nullptr, position_closure(kEndLine)},
    {"column", get_position, nullptr, nullptr, position_closure(kColumn)},
    {"end_column", get_position, nullptr, nullptr, position_closure(kEndColumn)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- methods ---

PyObject* token_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature signature{"update", {"type", "value"}, 0};
    PyObject* bound[2];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    // None and an absent argument both become null, which rebuild_fast_token takes as "keep". So
    // update cannot give a token the value None, while assigning to token.value can.
    for (auto& argument : bound) {
      if (argument == Py_None) argument = nullptr;
    }
    auto data = rebuild_fast_token(data_of(self), bound[0], bound[1]);
    if (!data) return nullptr;
    return wrap_fast_token(std::move(*data), true);
  });
}

// A static method, so the first parameter carries no token. The value is coerced before the type,
// as in new_fast_token, so when both are bad the value's error is the one raised.
PyObject* token_new_borrow_pos(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature signature{"new_borrow_pos", {"type", "value", "borrow_t"}, 3};
    PyObject* bound[3];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    if (!is_fast_token(bound[2])) {
      raise_conversion_error(bound[2], "FastToken");
      return reraise_as_argument_error("borrow_t");
    }
    const FastTokenData& source = data_of(bound[2]);
    auto value = coerce_token_value(bound[1]);
    if (!value) return nullptr;
    auto type = coerce_token_type(bound[0]);
    if (!type) return nullptr;
    FastTokenData data;
    data.text = std::move(value->text);
    data.positions = source.positions;
    data.present = source.present;
    data.type_name = shared_name(std::move(*type));
    // An exact str leaves the new token without overrides; for another object the text is its
    // str() and the object itself becomes the value.
    if (value->kept) {
      data.value_override = std::move(value->kept);
      data.has_override = true;
    }
    return wrap_fast_token(std::move(data), true);
  });
}

// The memo is not used. Overrides are folded into the copy: a type assigned to self becomes the
// copy's own type name, and an exact str assigned as value becomes its text.
PyObject* token_deepcopy(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto data = rebuild_fast_token(data_of(self), nullptr, nullptr);
    if (!data) return nullptr;
    return wrap_fast_token(std::move(*data), true);
  });
}

// Pickling goes back through fast_token_new, checks included. A value override is passed as the
// object itself: text "12" with the value 12 assigned gives 12 as second argument, and
// coerce_token_value makes the text from it again.
PyObject* token_reduce(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    FastTokenData& data = data_of(self);
    const SharedName type_name = effective_token_type(data);
    PyRef type = new_str(*type_name);
    if (!type) return nullptr;
    PyRef value = token_value_override(data);
    if (!value) {
      value = new_str(data.text);
      if (!value) return nullptr;
    }
    // The constructor's order: start_pos, line, column, end_line, end_column, end_pos.
    PyRef arguments = PyRef::steal(PyTuple_New(8));
    if (!arguments) return nullptr;
    // PyTuple_SetItem takes over the reference even when it fails, hence release() here and no
    // decref of position below.
    PyTuple_SetItem(arguments.get(), 0, type.release());
    PyTuple_SetItem(arguments.get(), 1, value.release());
    const TokenPosition order[] = {kStartPos, kLine, kColumn, kEndLine, kEndColumn, kEndPos};
    // Fills tuple slots 2 to 7: start_pos at i = 0 lands in slot 2, end_pos at i = 5 in slot 7.
    for (Py_ssize_t i = 0; i < 6; ++i) {
      PyObject* position = position_object(data.position(order[i]));
      if (position == nullptr) return nullptr;
      PyTuple_SetItem(arguments.get(), i + 2, position);
    }
    PyRef cls = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    return PyTuple_Pack(2, cls.get(), arguments.get());
  });
}

PyMethodDef fast_token_methods[] = {
    {"update", method_function(token_update), METH_FASTCALL | METH_KEYWORDS,
     "update($self, /, type=None, value=None)\n--\n\n"
     "A new token with this token's positions and the given type and/or value; an argument that\n"
     "is None keeps the effective one. A value override that is not a str is kept as the new\n"
     "token's value."},
    {"new_borrow_pos", method_function(token_new_borrow_pos), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "new_borrow_pos(type, value, borrow_t)\n--\n\n"
     "A new token of the given type and value with the six positions of borrow_t, which must be a\n"
     "FastToken (its overrides play no part)."},
    {"__deepcopy__", method_function(token_deepcopy), METH_O,
     "__deepcopy__($self, memo, /)\n--\n\n"
     "A copy of the token with its effective type and value. A value override that is not a str is\n"
     "shared with the copy, not copied."},
    {"__reduce__", method_function(token_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Pickling support: the class and the eight constructor arguments, end positions included. A\n"
     "token whose value was overridden comes back with str() of the value as its text."},
    {"__format__", method_function(fast_token_format), METH_O,
     "__format__($self, format_spec, /)\n--\n\nFormats the token's text as a str would."},
    {nullptr, nullptr, 0, nullptr},
};

// Lets a class pattern take positional parts: in `case FastToken("NUMBER", v)` the first is
// matched against type and the second against value. Returns -1 with an exception set on failure.
int finish_fast_token(PyTypeObject* type) {
  PyRef match_args = PyRef::steal(Py_BuildValue("(ss)", "type", "value"));
  if (!match_args) return -1;
  return PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "__match_args__", match_args.get());
}

}  // namespace

// The definition is built on the first call and the same object is returned afterwards; C++
// initialises a local static once, even when several threads arrive together.
const ClassDefinition& fast_token_class() {
  // Never destroyed: a thread may read the class while the process exits.
  static const auto& slots = *new std::vector<PyType_Slot>([] {
    std::vector<PyType_Slot> all = {
        {Py_tp_dealloc, reinterpret_cast<void*>(TokenLifecycle::dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(TokenLifecycle::traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(TokenLifecycle::clear)},
        {Py_tp_new, reinterpret_cast<void*>(fast_token_new)},
        {Py_tp_getset, fast_token_getset},
        {Py_tp_methods, fast_token_methods},
    };
    auto str_slots = fast_token_str_slots();
    all.insert(all.end(), str_slots.begin(), str_slots.end());
    return all;
  }());
  static const ClassDefinition definition{
      "quenvik._native.FastToken",
      "(type, value, start_pos=None, line=None, column=None, end_line=None, end_column=None, end_pos=None)",
      "A token that is not a str subclass (the default representation of tokens). Its fields live\n"
      "natively, one allocation per construction; the type name is a string shared by all tokens of a\n"
      "terminal and interned once per terminal when the parser is built. It behaves like a str of its\n"
      "text: comparison, hashing, len, indexing, iteration, formatting and the str methods (which give\n"
      "plain str results). It equals a str of its text; two tokens are equal when their texts and types\n"
      "are.",
      native_object_size<FastTokenData>(),
      TokenLifecycle::kFlags,
      true,
      slots,
      finish_fast_token,
  };
  return definition;
}

}  // namespace quenvik::py
