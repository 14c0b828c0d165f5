// A write-once cell for a Python object that is handed out repeatedly (a
// token's text, an interned name, a cached str method): made on first need,
// the same object afterwards. Cells are filled and read with the interpreter
// lock held; the first filler wins and a later one drops its own object. The
// owner of a cell destroys it with the lock held.
#pragma once

#include <Python.h>

#include <utility>

#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {

class OnceCell {
 public:
  OnceCell() noexcept = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  OnceCell(OnceCell&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OnceCell& operator=(OnceCell&& other) noexcept {
    PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
    drop_reference(old);
    return *this;
  }
  ~OnceCell() { drop_reference(object_); }

  // Borrowed; null while empty.
  PyObject* get() const noexcept { return object_; }
  // Stores `made` unless the cell was filled meanwhile; gives the stored
  // object (borrowed), or null when `made` is null (a failed make).
  PyObject* fill(PyRef made) noexcept {
    if (!made) return nullptr;
    if (object_ == nullptr) object_ = made.release();
    return object_;
  }
  // Empties the cell; the caller drops the object with the lock held.
  PyRef take() noexcept { return PyRef::steal(std::exchange(object_, nullptr)); }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace quenvik::py
