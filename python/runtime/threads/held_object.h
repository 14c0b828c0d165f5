// The one owning wrapper for a Python object kept inside a native object that
// outlives the call that stored it (a parked exception, a host error inside a
// parse error, a loader or a callback). Such native objects are shared by
// reference count and their last owner may be an engine run on a thread that
// has released the interpreter lock, so the release takes the lock itself,
// through the door (gil.h): a thread that the exit refuses the lock parks
// there.
#pragma once

#include <Python.h>

#include <utility>

#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {

class HeldObject {
 public:
  HeldObject() noexcept = default;
  // Takes over the reference of `object`; needs the interpreter lock.
  explicit HeldObject(PyRef object) noexcept : object_(object.release()) {}

  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
  HeldObject(HeldObject&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  HeldObject& operator=(HeldObject&& other) noexcept {
    HeldObject old(std::move(*this));
    object_ = std::exchange(other.object_, nullptr);
    return *this;
  }
  // Takes the interpreter lock for the release (the lock may already be held
  // by this thread).
  ~HeldObject() { reset(); }

  void reset() noexcept;
  // Borrowed; the caller holds the interpreter lock while it uses it.
  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // A new reference; needs the interpreter lock.
  PyRef ref() const noexcept { return PyRef::borrow(object_); }
  // Hands the reference back; needs the interpreter lock.
  PyRef take() noexcept { return PyRef::steal(std::exchange(object_, nullptr)); }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace quenvik::py
