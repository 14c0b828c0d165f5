// The Python post-lexer bridge: `Tolm(grammar, postlex=obj)` with an object
// that has `process(stream)` and `always_accept` puts Python code between
// the native lexer and the parser. Natively it is a PostLex (`PyPostLex`)
// that each parse binds into a processor (`PyPostLexStream`); the first pull
// of a stream calls `obj.process(upstream)` with a `PyUpstream` iterator, and
// every later pull takes one item of what process() returned and hands it to
// the parser as an engine token.
//
// `next(upstream)` pulls one token of the running parse from the engine and
// gives it as the Python half's `Token`. It keeps the interpreter lock: one
// token is short work, and process() needs the lock back for each one.
// It works only inside a pull of its own stream on the same thread: each
// thread keeps a table of the streams it is pulling from, with the engine's
// upstream for the length of that pull.
//
// Exceptions of Python code are parked in the instance's post-lexer error
// slot and raised after the parse. When an upstream lexing error raised by
// next() comes back out of process() as the very same exception, the parse
// fails with the upstream's own error rather than a post-lexer one.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/instance/lexing.h"
#include "python/runtime/calls/thread_error_slot.h"
#include "python/runtime/objects/class_registry.h"
#include "python/runtime/threads/held_object.h"
#include "python/runtime/threads/owned_lock.h"

namespace quenvik::py {

// What the PyPostLex and all its streams share: the post-lexer object, the
// Python half's Token class, and the iterators of the running streams.
struct PostLexShared {
  HeldObject postlex;
  HeldObject token_class;
  OwnedLock live_lock{"live generators"};
  std::unordered_map<std::uint64_t, HeldObject> live;  // stream id -> iterator

  // Visits the post-lexer, the Token class and (when the lock is free) every
  // live iterator. Needs the interpreter lock.
  int traverse(visitproc visit, void* arg);
};

// The grammar's terminal names, and the ids by name (a later duplicate wins).
struct PostLexTables {
  std::vector<std::string> names;
  std::unordered_map<std::string, std::uint32_t> ids;
};

class PyPostLex final : public PostLex {
 public:
  // `clear_parked`: the instance has lexer callbacks, which park their
  // exceptions in the same slot.
  PyPostLex(std::vector<std::string> always_accept, std::shared_ptr<PostLexShared> shared,
            std::shared_ptr<ThreadErrorSlot> error_slot, bool clear_parked);

  std::expected<std::unique_ptr<PostLexProcessor>, std::string> bind_postlex(
      std::span<const std::string> names) const override;
  std::vector<std::string> always_accept() const override { return always_accept_; }

 private:
  std::vector<std::string> always_accept_;
  std::shared_ptr<PostLexShared> shared_;
  std::shared_ptr<ThreadErrorSlot> error_slot_;
  mutable OwnedLock tables_lock_{"postlex tables"};
  mutable std::shared_ptr<const PostLexTables> tables_;
  bool clear_parked_;
};

// The class of the iterator that the Python post-lexer's process() reads;
// not added to the module.
const ClassDefinition& py_upstream_class();

}  // namespace quenvik::py
