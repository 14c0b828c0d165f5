// The layout of a native class's objects: the object header followed by one
// C++ payload, constructed after the type's allocator has made the object
// and destroyed by the deallocation slot. Classes whose payload holds Python
// references are collected (Py_TPFLAGS_HAVE_GC); their objects are
// untracked before the payload goes.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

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
// exception set.
template <typename Payload, typename... Args>
PyObject* new_native_object(PyTypeObject* type, Args&&... args) {
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&payload_of<Payload>(self)) Payload(std::forward<Args>(args)...);
  return self;
}

// The Py_tp_dealloc slot of a class with this payload.
template <typename Payload>
void dealloc_native_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if ((PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) != 0) PyObject_GC_UnTrack(self);
  payload_of<Payload>(self).~Payload();
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

}  // namespace quenvik::py
