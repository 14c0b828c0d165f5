// A Python exception that ends a native run by unwinding it, to be raised
// by the call as it stands: what a signal handler raised at one of the
// run's pause points (gil.h), what a gate wait's handler raised. The edge
// where Python called native code (calls/boundary.h) raises it. Safe to
// drop on any thread.
#pragma once

#include <memory>

#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/held_object.h"

namespace quenvik::py {

class StoppedByPython {
 public:
  explicit StoppedByPython(PyRef exception);
  // The exception; needs the interpreter lock.
  PyRef exception() const;

 private:
  std::shared_ptr<HeldObject> exception_;
};

}  // namespace quenvik::py
