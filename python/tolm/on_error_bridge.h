// The on_error bridge: `Tolm.parse(text, on_error=callback)` lets Python code
// recover from the syntax errors of an LALR parse. At each recoverable error
// the engine's recovery loop calls this hook (with or without the
// interpreter lock, as the parse runs); the hook takes the lock, hands the
// callback the exception that describes the error (the one the post-lexer
// raised, when that is why the parse stopped, else the mapped engine error)
// as the exception being handled, and answers resume for a true result. Anything that must end the parse with a
// Python exception (the callback raised, its result's truth test raised, the
// exception is not an `Exception`) is kept in the parse's CallbackErrorSlot
// for Tolm.parse to raise.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string_view>

#include "engine/instance/on_error_hook.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/thread_error_slot.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/held_object.h"
#include "python/runtime/threads/owned_lock.h"

namespace quenvik::py {

class TransformedParse;

// The exception that ends one parse through its on_error callback.
class CallbackErrorSlot {
 public:
  // Keeps `exception`, releasing anything kept before (after the unlock).
  void store(PyRef exception);
  // The kept exception (null when none); the slot is empty afterwards.
  PyRef take();

 private:
  OwnedLock lock_{"cb error slot"};
  HeldObject exception_;
};

class PyOnErrorHook final : public OnErrorHook {
 public:
  // A parse over the built-in lexers: errors refer to `text`.
  PyOnErrorHook(CallbackErrorSlot& slot, ThreadErrorSlot* postlex_slot, PyObject* on_error, std::string_view text)
      : slot_(slot), postlex_slot_(postlex_slot), on_error_(on_error), text_(text) {}
  // A parse over a custom lexer: errors refer to the text object's string
  // value when it is a str, else to the empty text.
  PyOnErrorHook(CallbackErrorSlot& slot, ThreadErrorSlot* postlex_slot, PyObject* on_error, PyObject* text_object)
      : slot_(slot), postlex_slot_(postlex_slot), on_error_(on_error), text_object_(text_object) {}

  bool call(const ParseError& error, RecoveryParser& parser) override;

  // With an embedded transformer: the parse's frame, whose queued work is
  // run before the callback is consulted.
  void deliver_transformer_work_first(TransformedParse* transformed) { transformed_ = transformed; }

 private:
  bool answer(const ParseError& error);
  std::string_view text_for_errors() const;
  ErrorText& error_text();

  // Borrowed: everything belongs to the Tolm.parse call, which outlives the
  // engine run that calls the hook.
  CallbackErrorSlot& slot_;
  ThreadErrorSlot* postlex_slot_;
  PyObject* on_error_;
  std::string_view text_;
  PyObject* text_object_ = nullptr;
  TransformedParse* transformed_ = nullptr;
  // The text the errors of this parse carry, as one str for all of them;
  // set at the first error.
  std::optional<ErrorText> error_text_;
};

}  // namespace quenvik::py
