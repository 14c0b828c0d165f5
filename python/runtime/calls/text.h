// Python str to and from the engine's UTF-8 text. Engine texts are valid
// UTF-8 by construction (they come from Python strs or are written by the
// engine), so their decoding is strict. Messages are another matter: a
// library may write them (the C library, the C++ runtime) and cut a
// character of the text it quotes, so they are decoded with invalid bytes
// replaced by U+FFFD, and an error stays that error instead of becoming a
// UnicodeDecodeError.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {

// A new str; null with an exception set.
inline PyRef new_str(std::string_view utf8) {
  return PyRef::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr));
}

// A new str of a message; bytes that are not UTF-8 become U+FFFD. Null with
// an exception set (only when memory runs out).
inline PyRef new_message_str(std::string_view bytes) {
  return PyRef::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

// Sets an exception of `type` whose one argument is `message`, decoded as
// new_message_str does.
inline void raise_with_message(PyObject* type, std::string_view message) {
  if (PyRef text = new_message_str(message)) PyErr_SetObject(type, text.get());
}

// A new interned str (the one object of that text among interned strs).
inline PyRef new_interned_str(std::string_view utf8) {
  PyObject* text = new_str(utf8).release();
  if (text != nullptr) PyUnicode_InternInPlace(&text);
  return PyRef::steal(text);
}

// A new list of strs; null with an exception set.
inline PyRef new_str_list(std::span<const std::string> items) {
  return PyRef::steal(new_list_of(items.size(), [&](std::size_t i) { return new_str(items[i]).release(); }));
}

// The UTF-8 of a str, valid while the str lives; nullopt with an exception
// set (UnicodeEncodeError for an unpaired surrogate).
inline std::optional<std::string_view> utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

}  // namespace quenvik::py
