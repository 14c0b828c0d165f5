// The state of an interactive parse and the steps that the methods of
// InteractiveParser share, in whichever file of the class they live
// (interactive_parser.cpp, commit_gate.cpp, interactive_copy.cpp).
//
// The object owns the engine's parse in progress (lexer position, pending
// tokens, parser state and the arenas under construction), its own copy of
// the input text, and the live commit handles of the pending token; it
// shares the instance's tables, name cache and thread error slots.
// Tolm.parse_interactive (tolm_interactive.cpp) makes the objects.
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
#include "python/runtime/borrow_flag.h"
#include "python/runtime/gil_policy.h"
#include "python/runtime/native_object.h"
#include "python/runtime/parse_nesting.h"
#include "python/runtime/py_ref.h"
#include "python/runtime/thread_error_slot.h"
#include "python/token/token_factory.h"
#include "python/transform/batch_state.h"
#include "python/transform/transformer_bridge.h"

namespace quenvik::py {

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
  // The last exception a failing step took from the post-lexer slot.
  PyRef kept_error;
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
  bool failed = false;
  bool finished = false;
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

// The state check: raises (gives false) on a failed or finished parse.
bool check_parse_state(const InteractiveParserData& data);
// The entry checks of a driving step: the state check, the recursive-use
// check (not for the peeking steps) and the nesting guard; nullopt with the
// exception set.
std::optional<ParseNesting> enter_step(const InteractiveParserData& data, bool recursive_check = true);
// Empties the live handles (a consuming step).
void retire_handles(InteractiveParserData& data);
// Clears the current thread's parked lexer-callback exception.
void clear_lexer_callback_slot(const InteractiveParserData& data);
// The current thread's parked lexer-callback exception, taken out (null when
// none).
PyRef take_lexer_callback_error(const InteractiveParserData& data);
// Raises the exception for a failed step (parked post-lexer exception, kept
// exception, the exception a transformer callback latched, or the mapped
// engine error); always null. `latched`: taken by the step's frame;
// `look_for_latched`: take this parse's latched exception here.
PyObject* deliver_step_error(InteractiveParserData& data, ParseError error, PyRef latched = {},
                             bool look_for_latched = false);
// feed_next's drive: retires the handles and feeds the front pending token
// (lexing one when none is pending). The fed token, none at the end of the
// input, or null with an exception set (`failed` true).
struct DriveOutcome {
  std::optional<LexedToken> fed;
  bool failed = false;
};
DriveOutcome drive_feed_next(InteractiveParserData& data);
// A Python token for `token` in this parser's representation.
PyObject* py_token(InteractiveParserData& data, const LexedToken& token);
// The terminals the top state accepts, sorted bytewise.
std::vector<std::string> accepted_terminals(const InteractiveParserData& data);

// The plain step of feed_next (no token): entry checks already made.
PyObject* feed_next_plain(InteractiveParserData& data);
// peek_next's work after its entry checks: the front pending token as a
// Python token, None at the end of the input, null with an exception set.
PyObject* peek_pending(InteractiveParserData& data);

}  // namespace quenvik::py
