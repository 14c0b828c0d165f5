// The on_error bridge (see on_error_bridge.h).
#include "python/tolm/on_error_bridge.h"

#include <utility>

#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/interpreter_exit.h"
#include "python/runtime/threads/gil.h"
#include "python/transform/batch_flush.h"
#include "python/transform/transformed_parse.h"

namespace quenvik::py {
namespace {

// The thread's handled exception, saved while the callback runs with
// another one installed, and put back on every way out.
class HandledExceptionSwap {
 public:
  explicit HandledExceptionSwap(PyObject* exception) {
    PyErr_GetExcInfo(&type_, &value_, &traceback_);
    PyObject* traceback = PyException_GetTraceback(exception);
    if (traceback == Py_None) Py_CLEAR(traceback);
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    Py_INCREF(exception);
    PyErr_SetExcInfo(type, exception, traceback);
  }
  HandledExceptionSwap(const HandledExceptionSwap&) = delete;
  HandledExceptionSwap& operator=(const HandledExceptionSwap&) = delete;
  ~HandledExceptionSwap() { restore(); }

  void restore() {
    if (restored_) return;
    restored_ = true;
    // The interpreter's exit may unwind this thread out of the callback,
    // without the lock; and the exception info this replaces may have a
    // finalizer, which the exit may end.
    park_if_lock_lost();
    park_on_thread_end([this] { PyErr_SetExcInfo(type_, value_, traceback_); });
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
  bool restored_ = false;
};

}  // namespace

void CallbackErrorSlot::store(PyRef exception) {
  HeldObject previous;
  {
    auto guard = lock_.lock();
    previous = std::exchange(exception_, HeldObject(std::move(exception)));
  }
}

PyRef CallbackErrorSlot::take() {
  auto guard = lock_.lock();
  return exception_.take();
}

std::string_view PyOnErrorHook::text_for_errors() const {
  if (text_object_ == nullptr) return text_;
  if (!PyUnicode_Check(text_object_)) return {};
  auto text = utf8_view(text_object_);
  if (!text) {
    PyErr_Clear();
    return {};
  }
  return *text;
}

ErrorText& PyOnErrorHook::error_text() {
  if (!error_text_) error_text_.emplace(text_for_errors());
  return *error_text_;
}

bool PyOnErrorHook::call(const ParseError& error, RecoveryParser&) {
  AcquiredGil gil;
  // With an embedded transformer, the transformer work queued so far is
  // delivered here first, and a failed batch stops the parse at once (the
  // parse then raises the callback's exception).
  if (transformed_ != nullptr) {
    flush_batch_slot(transformed_->bridge(), transformed_->handle_id());
    if (batch_slot_failed(transformed_->bridge(), transformed_->handle_id())) return false;
  }
  return answer(error);
}

bool PyOnErrorHook::answer(const ParseError& error) {
  // What a signal handler raises belongs to the caller, never to on_error:
  // handlers that became due while the run was without the lock run first,
  // and a mapping that a handler (or an asynchronous exception, or anything
  // else) stopped ends the parse with that exception.
  if (PyErr_CheckSignals() < 0) {
    slot_.store(fetch_exception());
    return false;
  }
  PyRef exception;
  bool from_postlex = false;
  if (postlex_slot_ != nullptr) {
    exception = postlex_slot_->take();
    from_postlex = static_cast<bool>(exception);
  }
  if (!exception) {
    MappedError mapped = try_map_parse_error(error, error_text(), true);
    if (mapped.failed) {
      slot_.store(std::move(mapped.exception));
      return false;
    }
    exception = std::move(mapped.exception);
  }
  const int ordinary = PyObject_IsInstance(exception.get(), PyExc_Exception);
  if (ordinary < 0) PyErr_Clear();
  if (ordinary <= 0) {
    slot_.store(std::move(exception));
    return false;
  }
  PyRef arguments = PyRef::steal(PyTuple_Pack(1, exception.get()));
  if (!arguments) {
    PyErr_Clear();
    throw InternalError("internal: on_error argument tuple");
  }
  HandledExceptionSwap swap(exception.get());
  PyRef result = PyRef::steal(PyObject_Call(on_error_, arguments.get(), nullptr));
  int truth = -1;
  if (result) truth = PyObject_IsTrue(result.get());
  result = PyRef();
  if (truth < 0) {
    PyRef raised = fetch_exception();
    swap.restore();
    slot_.store(std::move(raised));
    return false;
  }
  swap.restore();
  if (truth > 0) return true;
  if (from_postlex) postlex_slot_->park(std::move(exception));
  return false;
}

}  // namespace quenvik::py
