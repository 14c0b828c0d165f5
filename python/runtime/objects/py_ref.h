// Owned references for code that holds the interpreter lock: `PyRef` releases
// its object when it goes out of scope, so that every early return of a
// binding function drops what it made.
//
// The rule for references in native structures: a reference kept beyond one
// call, in a structure that may die on a thread without the lock (shared by
// reference count with engine runs, kept by a parse's state), is a
// `HeldObject` (threads/held_object.h), which takes the lock for its
// release; a `PyRef` member is only for structures that die under the lock
// by construction, which the structure says where it is made.
//
// A release may run Python code (a finalizer), which the interpreter's exit
// may end (interpreter_exit.h): drop_reference parks the thread there. A
// thread that the exit unwinds out of Python code meets these destructors
// without the lock: there they leave their objects to the ending process and
// park.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "python/runtime/objects/interpreter_exit.h"

namespace quenvik::py {

// Py_XDECREF for the holders of references, which may be destroyed by the
// finalizing interpreter's unwind of this thread, and whose release may run
// a finalizer that the exit ends.
inline void drop_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  park_if_lock_lost();
  park_on_thread_end([object] { Py_DECREF(object); });
}

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (which may be null, after a failed call).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    // The old object is dropped last: its finaliser may look at this holder.
    PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
    drop_reference(old);
    return *this;
  }
  ~PyRef() { drop_reference(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller (a function's return value).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  // A new reference for the caller; this holder keeps its own.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(object_);
    return object_;
  }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// A new list of `count` items, item i made by `make(i)` (a new reference, or
// null with an exception set); null with the exception set when any fails.
template <typename F>
PyObject* new_list_of(std::size_t count, F&& make) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = make(i);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace quenvik::py
