// The state of a FastToken and what native code does with it (see
// fast_token_data.h): making and unwrapping the objects, coercing a type or
// value given from Python, copies with a new type or value, and the
// effective type and text that the overrides give.
#include "python/token/fast_token_data.h"

#include <utility>

#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/class_registry.h"
#include "python/runtime/objects/native_object.h"

namespace quenvik::py {
namespace {

// UTF-8 of a str; nullopt with UnicodeEncodeError (an unpaired surrogate) or
// another exception set.
std::optional<std::string> utf8_of(PyObject* text) {
  auto utf8 = utf8_view(text);
  if (!utf8) return std::nullopt;
  return std::string(*utf8);
}

// Replaces a UnicodeEncodeError in flight by ValueError(message).
void reword_surrogate_error(const char* message) {
  // Another failure, such as running out of memory, goes on to the caller as it is.
  if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, message);
  }
}

}  // namespace

// The string is const because tokens share it: a copy may hold the same pointer, and set_type
// replaces the pointer instead of editing the string.
SharedName shared_name(std::string name) { return std::make_shared<const std::string>(std::move(name)); }

PyTypeObject* fast_token_type() { return native_class(NativeClass::FastToken); }

bool is_fast_token(PyObject* object) {
  PyTypeObject* type = fast_token_type();
  // Without the class no object can be a FastToken, so the lookup's exception is dropped and the
  // answer is a plain false.
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  return Py_TYPE(object) == type;
}

FastTokenData& fast_token_data(PyObject* token) { return payload_of<FastTokenData>(token); }

PyObject* wrap_fast_token(FastTokenData data, bool track) {
  // The allocator tracks the object; nothing can run the collector before
  // the payload is in place.
  PyObject* self = new_native_object<FastTokenData>(fast_token_type(), std::move(data));
  // The cycle collector does not see an untracked token, which suits data without a value
  // override; set_value starts the tracking when one is assigned.
  if (self != nullptr && !track) PyObject_GC_UnTrack(self);
  return self;
}

// Returns a borrowed reference, held by the token's cell. Assigning a value leaves `text` alone,
// so the cached str stays right.
PyObject* token_text_str(FastTokenData& token) {
  if (PyObject* text = token.text_str.get()) return text;
  return token.text_str.fill(new_str(token.text));
}

std::optional<std::string> coerce_token_type(PyObject* type) {
  // Unlike a value, a type may be an instance of a str subclass; its characters are taken and the
  // object is not kept.
  if (!PyUnicode_Check(type)) {
    PyErr_Format(PyExc_TypeError, "Token.type must be a str, got %s", type_name(type).c_str());
    return std::nullopt;
  }
  auto name = utf8_of(type);
  if (!name)
    reword_surrogate_error("Token.type contains an unpaired surrogate, which quenvik cannot store as a terminal name");
  return name;
}

std::optional<CoercedValue> coerce_token_value(PyObject* value) {
  // An exact str is fully described by its text, so nothing is kept. An instance of a str subclass
  // takes the path below and is kept, or its class would be lost.
  if (PyUnicode_CheckExact(value)) {
    auto text = utf8_of(value);
    if (!text) {
      reword_surrogate_error(
          "Token value contains an unpaired surrogate, which quenvik cannot store as token text (tolm, whose "
          "Token is itself a str, accepts it)");
      return std::nullopt;
    }
    return CoercedValue{std::move(*text), {}};
  }
  PyRef as_str = PyRef::steal(PyObject_Str(value));
  if (!as_str) return std::nullopt;
  auto text = utf8_of(as_str.get());
  if (!text) {
    reword_surrogate_error(
        "str() of the token value contains an unpaired surrogate, which quenvik cannot store as token text");
    return std::nullopt;
  }
  // Both forms are returned: the int 7 gives the text "7" and 7 itself as `kept`.
  return CoercedValue{std::move(*text), PyRef::borrow(value)};
}

std::optional<FastTokenData> new_fast_token(PyObject* type, PyObject* value, const OptionalPositions& positions) {
  auto coerced = coerce_token_value(value);
  if (!coerced) return std::nullopt;
  auto name = coerce_token_type(type);
  if (!name) return std::nullopt;
  FastTokenData data;
  data.text = std::move(coerced->text);
  for (std::uint8_t i = 0; i < positions.size(); ++i) data.set_position(static_cast<TokenPosition>(i), positions[i]);
  data.type_name = shared_name(std::move(*name));
  if (coerced->kept) {
    data.value_override = std::move(coerced->kept);
    data.has_override = true;
  }
  return data;
}

std::optional<FastTokenData> rebuild_fast_token(const FastTokenData& token, PyObject* type, PyObject* value) {
  FastTokenData data;
  // The strong reference is needed: str() on the value can run Python code that assigns
  // token.value, which could otherwise free the object during the copy.
  PyRef override_value = token_value_override(token);
  // A given value wins over the override, and the override over the text. A token with text "12"
  // and "x" assigned as value is rebuilt with text "x" and no override.
  PyObject* new_value = value != nullptr ? value : override_value.get();
  if (new_value != nullptr) {
    auto coerced = coerce_token_value(new_value);
    if (!coerced) return std::nullopt;
    data.text = std::move(coerced->text);
    if (coerced->kept) {
      data.value_override = std::move(coerced->kept);
      data.has_override = true;
    }
  } else {
    data.text = token.text;
  }
  if (type != nullptr) {
    auto name = coerce_token_type(type);
    if (!name) return std::nullopt;
    data.type_name = shared_name(std::move(*name));
  } else {
    // An assigned type becomes the copy's own type name, so the copy starts without a type
    // override.
    data.type_name = effective_token_type(token);
  }
  data.positions = token.positions;
  data.present = token.present;
  return data;
}

PyRef token_value_override(const FastTokenData& token) {
  if (!token.has_override) return {};
  return PyRef::borrow(token.value_override.get());
}

SharedName effective_token_type(const FastTokenData& token) {
  if (token.has_override && token.type_override) return token.type_override;
  return token.type_name;
}

std::optional<std::string> effective_token_text(const FastTokenData& token) {
  PyRef value = token_value_override(token);
  if (!value) return token.text;
  if (PyUnicode_Check(value.get())) {
    if (auto utf8 = utf8_view(value.get())) return std::string(*utf8);
    // PyObject_Str must not be called with an exception set. An exact str with an unpaired
    // surrogate fails again below, and that second error is the one the caller gets.
    PyErr_Clear();
  }
  PyRef text = PyRef::steal(PyObject_Str(value.get()));
  if (!text) return std::nullopt;
  auto utf8 = utf8_view(text.get());
  if (!utf8) return std::nullopt;
  return std::string(*utf8);
}

// The first call makes the str and later ones return the stored one. The reference is borrowed, so
// get_type adds its own.
PyObject* intern_token_type_name(OnceCell& cell, const std::string& name) {
  if (PyObject* stored = cell.get()) return stored;
  return cell.fill(new_interned_str(name));
}

}  // namespace quenvik::py
