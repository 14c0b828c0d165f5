// The Python object of class Tolm: its access flag and its build state.
// The class is defined in tolm.cpp; its methods live in one file per concern
// (tolm_parse.h, tolm_interactive.h, tolm_introspection.h) and reach the
// object through here.
#pragma once

#include <Python.h>

#include <optional>
#include <utility>

#include "python/runtime/calls/borrow_flag.h"
#include "python/runtime/objects/native_object.h"
#include "python/tolm/tolm_build.h"

namespace quenvik::py {

// The payload of a Tolm object.
struct TolmObject {
  BorrowFlag borrow;
  TolmState state;

  explicit TolmObject(TolmState built) : state(std::move(built)) {}
};

inline TolmObject& tolm_object(PyObject* self) { return payload_of<TolmObject>(self); }

// Runs `body` on the state under a shared use of the object, as a method
// body: C++ failures become Python exceptions.
template <typename F>
PyObject* with_tolm_state(PyObject* self, F&& body) {
  TolmObject& object = tolm_object(self);
  return with_shared_use(object.borrow, [&] { return std::forward<F>(body)(object.state); });
}

}  // namespace quenvik::py
