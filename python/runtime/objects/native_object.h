// The one life of a native class's objects. An object is the object header
// followed by one C++ payload, constructed in place right after the type's
// allocator has made the object (new_native_object) and destroyed by the
// deallocation slot; every class of the module is laid out and freed this
// way (NativeLifecycle), and differs only in what its payload holds.
//
// A class whose payload holds Python references takes part in the cyclic
// collector (Py_TPFLAGS_HAVE_GC): it gives a traverse and a clear of its
// payload, and the common slots add the visit of the object's heap type and
// untrack the object before its payload goes. A payload may also hold
// references that must be released only once its own memory is gone
// (objects of the same class, in chains as long as the user made them):
// the class names them, and the deallocation drops them through the
// bounded release of nested_release.h.
//
// A payload's destructor may not unwind (interpreter_exit.h): the
// references it releases are holders that park on the exit's unwind
// themselves (PyRef, OnceCell, HeldObject).
#pragma once

#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

#include "python/runtime/objects/nested_release.h"

namespace quenvik::py {

template <typename Payload>
struct NativeObject {
  PyObject_HEAD Payload payload;
};

template <typename Payload>
Payload& payload_of(PyObject* self) {
  return reinterpret_cast<NativeObject<Payload>*>(self)->payload;
}

template <typename Payload>
constexpr int native_object_size() {
  return static_cast<int>(sizeof(NativeObject<Payload>));
}

// A new object of `type` with its payload made from `args`; null with an
// exception set. A collected class's object is tracked from its allocation:
// nothing may run Python code before the payload is in place.
template <typename Payload, typename... Args>
PyObject* new_native_object(PyTypeObject* type, Args&&... args) {
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&payload_of<Payload>(self)) Payload(std::forward<Args>(args)...);
  return self;
}

// The slots of a class with this payload. `Traverse` (int(Payload&,
// visitproc, void*)) and `Clear` (int(Payload&)) are given together, by the
// collected classes; `TakeOnDeallocation` (Payload& -> a PyRef or a
// std::vector<PyRef>) takes out what goes after the object's memory.
template <typename Payload, auto Traverse = nullptr, auto Clear = nullptr, auto TakeOnDeallocation = nullptr>
struct NativeLifecycle {
  static constexpr bool kCollected = !std::is_null_pointer_v<decltype(Traverse)>;
  static_assert(kCollected == !std::is_null_pointer_v<decltype(Clear)>, "a collected class gives traverse and clear");
  // The flags beyond Py_TPFLAGS_DEFAULT that the class's definition gives.
  static constexpr unsigned int kFlags = kCollected ? Py_TPFLAGS_HAVE_GC : 0u;

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if constexpr (kCollected) PyObject_GC_UnTrack(self);
    Payload& payload = payload_of<Payload>(self);
    if constexpr (std::is_null_pointer_v<decltype(TakeOnDeallocation)>) {
      payload.~Payload();
      free_object(self, type);
    } else {
      auto released = TakeOnDeallocation(payload);
      payload.~Payload();
      free_object(self, type);
      release_from_dealloc(std::move(released));
    }
  }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return Traverse(payload_of<Payload>(self), visit, arg);
  }

  static int clear(PyObject* self) { return Clear(payload_of<Payload>(self)); }

 private:
  // Gives the memory back and drops the reference that every instance holds
  // on its heap type. Neither runs Python code: the registry keeps every
  // class for the process, so this is never the type's last reference.
  static void free_object(PyObject* self, PyTypeObject* type) {
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
  }
};

}  // namespace quenvik::py
