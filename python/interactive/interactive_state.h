// The state of an interactive parse: what an InteractiveParser object holds,
// and the small helpers that the class's files share (the engine parser, the
// live handles, the thread's error slots, tokens in this parser's
// representation). Every step that drives the engine takes one road
// (step_road.h).
//
// The object owns the engine's parse in progress (lexer position, pending
// tokens, parser state and the arenas under construction), its own copy of
// the input text, the live commit handles of the pending token and, once
// finished, its tree; it shares the instance's tables, name cache and thread
// error slots. Tolm.parse_interactive (tolm_interactive.cpp) makes the
// objects.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/instance/owned_interactive.h"
#include "engine/instance/tolm.h"
#include "python/runtime/calls/borrow_flag.h"
#include "python/runtime/calls/thread_error_slot.h"
#include "python/runtime/objects/native_object.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/gil_policy.h"
#include "python/token/token_factory.h"
#include "python/transform/batch_state.h"
#include "python/transform/transformer_bridge.h"

namespace quenvik::py {

// Where a parse stands for its next step: open; finished (its tree was
// delivered, and the finishing steps give it again); failed (every step
// refuses, in the words of `failure`).
enum class ParseStatus : std::uint8_t { Open, Finished, Failed };

// Dies under the interpreter lock: the payload of an InteractiveParser, freed
// by its dealloc, or a local of the call that makes one.
struct InteractiveParserData {
  // Declared before the engine parser, which reads it through a view.
  std::shared_ptr<const std::string> input_text;
  std::optional<OwnedInteractiveParser> engine_parser;
  // The live handles of the pending token, in registration order.
  std::vector<PyRef> proposals;
  std::shared_ptr<const ParseTable> tables;
  std::shared_ptr<PyNameCache> name_cache;
  std::shared_ptr<ThreadErrorSlot> postlex_error_slot;
  std::shared_ptr<ThreadErrorSlot> lexer_callback_error_slot;
  // With an embedded transformer: the Tolm object the parse came from (the
  // collector reaches the transformer's callables through it, which this
  // parser's bridge also keeps alive, so a cycle through them is found even
  // when nothing else holds the Tolm), the instance (whose transformer hook
  // tells a re-entry), the bridge's shared parts and this parse's batch
  // handle, released once the parse failed or delivered its result.
  PyRef owner;
  std::shared_ptr<const TolmInstance> instance;
  std::optional<TransformerBridge> transformer;
  std::optional<BatchHandle> batch;
  // The parser's run costs (gil_policy.h).
  std::shared_ptr<ParserRates> rates;
  bool fast_tokens = true;
  ParseStatus status = ParseStatus::Open;
  // The refusal's text once failed.
  std::string failure;
  // The exception that the refusal names and raises as its __cause__: a
  // KeyboardInterrupt that stopped the transformer (step_road.cpp); null
  // for every other failure.
  PyRef failure_cause;
  // The finished tree (a ParseTree), once delivered.
  PyRef result;
};

// The payload of an InteractiveParser object.
struct InteractiveParserObject {
  BorrowFlag borrow;
  InteractiveParserData data;

  explicit InteractiveParserObject(InteractiveParserData parse) : data(std::move(parse)) {}
};

inline InteractiveParserObject& interactive_object(PyObject* self) { return payload_of<InteractiveParserObject>(self); }

// A method's use of the object, exclusive or shared; nullopt with
// RuntimeError set while another call holds it: "Already borrowed" or
// "Already mutably borrowed" for a call from a callback of a step running on
// this thread, and a message that says so for a call from another thread,
// which would otherwise be told of a borrow it never made.
inline std::optional<BorrowFlag::Use> use_parser(InteractiveParserObject& object, bool exclusive) {
  static constexpr const char* kOtherThread =
      "this InteractiveParser is in use by another thread at the same time: one interactive parse is driven by one "
      "thread at a time (give each thread a parse of its own)";
  return exclusive ? object.borrow.take_exclusive(kOtherThread) : object.borrow.share(kOtherThread);
}

// A new InteractiveParser over `data`; null with an exception set.
PyObject* new_interactive_parser(InteractiveParserData data);

// The engine parser (a broken invariant when it is missing).
OwnedInteractiveParser& engine_of(InteractiveParserData& data);
const OwnedInteractiveParser& engine_of(const InteractiveParserData& data);

// Raises (gives false) on a failed or finished parse, in the words of its
// status.
bool check_parse_state(const InteractiveParserData& data);
// The parse is over for good: every later step refuses with `failure` (and
// `cause` as the refusal's __cause__), and the batch handle is released. A
// parse that failed already keeps its words.
void fail_parse(InteractiveParserData& data, std::string failure, PyRef cause = {});
// Empties the live handles (a consuming step).
void retire_handles(InteractiveParserData& data);
// The id of this parse's batch slot; 0 once its handle was released.
inline std::uint64_t batch_id(const InteractiveParserData& data) { return data.batch ? data.batch->id() : 0; }
// A Python token for `token` in this parser's representation.
PyObject* py_token(InteractiveParserData& data, const LexedToken& token);
// The terminals the top state accepts, sorted bytewise.
std::vector<std::string> accepted_terminals(const InteractiveParserData& data);

}  // namespace quenvik::py
