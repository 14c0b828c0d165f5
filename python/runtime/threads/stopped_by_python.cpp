// The exception that ends a run (see stopped_by_python.h).
#include "python/runtime/threads/stopped_by_python.h"

#include <utility>

namespace quenvik::py {

StoppedByPython::StoppedByPython(PyRef exception) : exception_(std::make_shared<HeldObject>(std::move(exception))) {}

PyRef StoppedByPython::exception() const { return exception_ ? exception_->ref() : PyRef(); }

}  // namespace quenvik::py
