// The host object: a finished Python value inside a parse result. An
// embedded transformer's callbacks give Python values, which the result
// holds as `Foreign` tree values; ParseTree hands them out as they are, and
// the transformer copies them into side trees. Each arena holds its own
// HostObject per value (its own strong reference), so the collector's visits
// from every owner count each reference once.
#pragma once

#include <Python.h>

#include <utility>

#include "engine/instance/parse_result.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/held_object.h"

namespace quenvik::py {

// One owned reference, released with the interpreter lock taken.
class HostObject final : public ForeignObject {
 public:
  explicit HostObject(PyRef object) noexcept : object_(std::move(object)) {}
  PyObject* get() const noexcept { return object_.get(); }

 private:
  HeldObject object_;
};

// The host object of a Foreign value, or null for any other payload.
inline const HostObject* host_object_of(const TreeValue& value) {
  if (!value.is(TreeValueKind::Foreign)) return nullptr;
  return dynamic_cast<const HostObject*>(value.foreign().get());
}

}  // namespace quenvik::py
