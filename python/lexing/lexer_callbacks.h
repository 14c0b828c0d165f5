// The lexer-callback bridge: `Tolm(grammar, lexer_callbacks={name: callable})`
// puts Python code into the native lexers. Each dict entry becomes one
// `PyLexerCallback`, the engine's LexerCallback for that terminal: it turns
// the lexed token into a Python token (a FastToken, or with fast tokens off
// what the Python half's token factory makes of the descriptor tuple), calls
// the callable with the interpreter lock held, and turns the result back into
// an engine token. When anything fails, the Python exception is parked in
// the instance's error slot and the lexer stops with a plain message; the
// method that started the run raises the parked exception afterwards.
//
// Retyping to another terminal needs the grammar's terminal names, which
// exist only once the instance is built: the callbacks of one instance share
// a `CallbackTerminalCell`, set once right after the build.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/instance/lexing.h"
#include "engine/instance/parse_result.h"
#include "python/runtime/calls/thread_error_slot.h"
#include "python/runtime/threads/held_object.h"
#include "python/token/fast_token_data.h"

namespace quenvik::py {

struct CallbackTerminalInfo {
  // By terminal id: non-zero for a terminal the basic lexer ignores; as long
  // as the tables' terminal names.
  std::vector<std::uint8_t> ignored;
  std::shared_ptr<const ParseTable> tables;  // read for the terminal names
};

// Written once, before any parse can read it; read without a lock after.
// The write is an engine lock (engine/instance/host_hooks.h): it holds no
// Python object and waits for nothing, and a fork waits for it.
class CallbackTerminalCell {
 public:
  // The first value stays; a later one is dropped.
  void set(CallbackTerminalInfo info);
  // Null while empty.
  const CallbackTerminalInfo* get() const noexcept { return published_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::unique_ptr<const CallbackTerminalInfo> value_;
  std::atomic<const CallbackTerminalInfo*> published_{nullptr};
};

class PyLexerCallback final : public LexerCallback {
 public:
  // `token_factory` is present exactly when fast tokens are off. Needs the
  // interpreter lock (it takes over `callable`).
  PyLexerCallback(std::string terminal_name, PyRef callable, std::shared_ptr<CallbackTerminalCell> cell,
                  std::shared_ptr<ThreadErrorSlot> error_slot, std::shared_ptr<HeldObject> token_factory);

  std::expected<LexedToken, LexError> call(LexedToken token) override;

  PyObject* callable() const noexcept { return callable_.get(); }

 private:
  // The token for the lexer, or the exception to park.
  std::expected<LexedToken, PyRef> run(const LexedToken& token);
  std::expected<LexedToken, PyRef> read_fast_token(PyObject* result, const LexedToken& token);
  std::expected<LexedToken, PyRef> read_other_token(PyObject* result, const LexedToken& token);
  std::expected<std::uint32_t, PyRef> lookup_terminal(const std::string& type_name, std::uint32_t input_id) const;

  SharedName terminal_name_;
  HeldObject callable_;
  std::shared_ptr<CallbackTerminalCell> cell_;
  std::shared_ptr<ThreadErrorSlot> error_slot_;
  std::shared_ptr<HeldObject> token_factory_;
};

// What the Tolm object keeps of its callbacks: the records in dict order and
// the token factory, for its garbage-collector traverse.
struct LexerCallbackRecord {
  std::vector<std::shared_ptr<PyLexerCallback>> callbacks;
  std::shared_ptr<HeldObject> token_factory;

  // Visits every callable, then the token factory.
  int traverse(visitproc visit, void* arg) const;
};

}  // namespace quenvik::py
