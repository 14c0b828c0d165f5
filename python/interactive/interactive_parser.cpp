// The InteractiveParser class: the driving steps that do not pass the commit
// gate (peek_next, exhaust_lexer, feed_eof, resume_parse), each one trip
// along the step road (step_road.h), the queries of the current state
// (accepts, choices, pretty, last_token), the method table (the gate's
// steps from commit_gate.cpp, copy from interactive_copy.cpp) and the
// object's life.
#include "python/interactive/interactive_parser.h"

#include <optional>
#include <string>
#include <utility>

#include "python/interactive/commit_gate.h"
#include "python/interactive/interactive_copy.h"
#include "python/interactive/interactive_state.h"
#include "python/interactive/step_road.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/threads/gil.h"
#include "python/runtime/threads/parse_nesting.h"

namespace quenvik::py {
namespace {

// Runs `body` on the data under an exclusive or shared use of the object.
// An exclusive use drives the parser.
template <typename F>
PyObject* with_parser(PyObject* self, bool exclusive, F&& body) {
  // The borrow is taken inside guarded, so a body that throws, as engine_of does when the engine
  // parser is missing, still unwinds through `use` and gives the object back before the null
  // result reaches Python.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    InteractiveParserObject& object = interactive_object(self);
    // `use` lives until the lambda returns, so the object stays borrowed while the body runs
    // engine code and builds its Python result. A callback that calls back into the same parser
    // meanwhile gets nullopt here, with RuntimeError already set, and the null return passes that
    // on.
    auto use = use_parser(object, exclusive);
    if (!use) return nullptr;
    return std::forward<F>(body)(object.data);
  });
}

// --- steps ---

// The bodies of the steps, run under the levels that their methods take first.

PyObject* peek_next_body(PyObject* self) {
  // Exclusive although nothing is fed: the engine may have to lex the next token to show it, which
  // changes its state.
  return with_parser(self, true, [](InteractiveParserData& data) -> PyObject* {
    return run_step(
        data, kPeekStep, [](OwnedInteractiveParser& engine) { return engine.peek_next(); },
        [&](const LexedToken* front) -> PyObject* {
          // A null `front` is a successful peek at the end of the input, not an error, so it
          // becomes None. Otherwise the token is only pointed at, so its Python copy is made here,
          // while the borrow is still held.
          if (front == nullptr) Py_RETURN_NONE;
          return py_token(data, *front);
        });
  });
}

PyObject* exhaust_lexer_body(PyObject* self) {
  return with_parser(self, true, [](InteractiveParserData& data) -> PyObject* {
    // The engine feeds the whole remaining input first and hands over the tokens as one vector.
    // The Python tokens are made only afterwards, so a failure while the list is built comes when
    // the input has already been consumed.
    return run_step(
        data, kExhaustStep, [](OwnedInteractiveParser& engine) { return engine.exhaust_lexer(); },
        [&](std::vector<LexedToken> fed) {
          PythonTurns turns;
          // The list is sized up front and filled by index, which keeps the tokens in feeding
          // order; with nothing left to feed, `fed.size()` is 0 and the result is an empty list,
          // not None.
          return new_list_of(fed.size(), [&](std::size_t i) {
            // A false tick ends the list just as a failed py_token does, with a null item. The
            // cast is needed because both returns of the lambda must deduce the same type, and a
            // bare nullptr would not be a PyObject*.
            if (!turns.tick()) return static_cast<PyObject*>(nullptr);
            return py_token(data, fed[i]);
          });
        });
  });
}

PyObject* feed_eof_body(PyObject* self) {
  return with_parser(self, true, [](InteractiveParserData& data) -> PyObject* {
    // The finished arena is taken by value and moved on, since deliver_tree takes it over; nothing
    // of it is left with this step.
    return run_step(
        data, kFeedEofStep, [](OwnedInteractiveParser& engine) { return engine.feed_eof(); },
        [&](TreeArena tree) { return deliver_tree(data, std::move(tree)); });
  });
}

PyObject* resume_parse_body(PyObject* self) {
  return with_parser(self, true, [](InteractiveParserData& data) -> PyObject* {
    // Differs from feed_eof_body only in the engine call, which feeds the remaining tokens before
    // the end. Both end in deliver_tree, and the tokens fed on the way are not returned, unlike
    // those of exhaust_lexer.
    return run_step(
        data, kResumeStep, [](OwnedInteractiveParser& engine) { return engine.resume_parse(); },
        [&](TreeArena tree) { return deliver_tree(data, std::move(tree)); });
  });
}

// The steps: each takes its level first, before its body's frame is set up
// (parse_nesting.h).

PyObject* ip_peek_next(PyObject* self, PyObject*) { return enter_nested<kParseRoad, peek_next_body>(self); }

PyObject* ip_exhaust_lexer(PyObject* self, PyObject*) { return enter_nested<kParseRoad, exhaust_lexer_body>(self); }

PyObject* ip_feed_eof(PyObject* self, PyObject*) { return enter_nested<kParseRoad, feed_eof_body>(self); }

PyObject* ip_resume_parse(PyObject* self, PyObject*) { return enter_nested<kParseRoad, resume_parse_body>(self); }

// --- queries ---

PyObject* ip_accepts(PyObject* self, PyObject*) {
  // The queries take a shared use: they may overlap one another but not a running step. None of
  // them calls check_parse_state, so a failed or finished parse is not refused here as it is by a
  // step.
  return with_parser(self, false, [](InteractiveParserData& data) -> PyObject* {
    // The PyRef owns the half-filled set, so each early return below drops it together with the
    // names already added.
    PyRef set = PyRef::steal(PySet_New(nullptr));
    if (!set) return nullptr;
    for (const std::string& name : accepted_terminals(data)) {
      PyRef item = new_str(name);
      // PySet_Add takes a reference of its own, so `item` can give up its reference at the end of
      // each pass. The sorted order of accepted_terminals is lost in the set.
      if (!item || PySet_Add(set.get(), item.get()) < 0) return nullptr;
    }
    return set.release();
  });
}

PyObject* ip_choices(PyObject* self, PyObject*) {
  return with_parser(self, false, [](InteractiveParserData& data) -> PyObject* {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, choice] : engine_of(data).choices()) {
      PyRef key = new_str(name);
      if (!key) return nullptr;
      // The "k" format reads an unsigned long from the variadic arguments, so the target must be
      // cast to exactly that width. A reduction by rule 7 gives ("Reduce", 7), a shift to state 12
      // gives ("Shift", 12).
      PyRef value = PyRef::steal(
          Py_BuildValue("(sk)", choice.is_reduce ? "Reduce" : "Shift", static_cast<unsigned long>(choice.target)));
      // PyDict_SetItem does not steal references: the dictionary takes its own, and `key` and
      // `value` release theirs after each entry.
      if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* ip_pretty(PyObject* self, PyObject*) {
  return with_parser(self, false, [](InteractiveParserData& data) -> PyObject* {
    const OwnedInteractiveParser& engine = engine_of(data);
    std::string text = "Parser choices:";
    for (const auto& [name, choice] : engine.choices()) {
      // One line per action. With a single shift to state 5 on NUMBER and three states on the
      // stack, the whole text is "Parser choices:", then a tab and "- NUMBER -> (Shift, 5)", then
      // "stack size: 3".
      text += "\n\t- " + name + " -> (" + (choice.is_reduce ? "Reduce" : "Shift") + ", " +
              std::to_string(choice.target) + ")";
    }
    text += "\nstack size: " + std::to_string(engine.parser_state().state_stack.size());
    return new_str(text).release();
  });
}

// A property getter, not a method: the unused second parameter is the closure pointer of its
// PyGetSetDef entry, which is null in ip_getset.
PyObject* ip_last_token(PyObject* self, void*) {
  return with_parser(self, false, [](InteractiveParserData& data) -> PyObject* {
    // A reference into the engine's own arena, not a copy; the shared use keeps a step from
    // changing it while the token is made.
    const auto& tokens = engine_of(data).parser_state().tokens;
    // The test must come before back(), which is undefined on an empty vector.
    if (tokens.empty()) Py_RETURN_NONE;
    return py_token(data, tokens.back());
  });
}

// --- object life ---

constexpr const char* kClearedMessage =
    "this interactive parse already failed (the garbage collector released its parts); start a new "
    "parse_interactive";

int traverse_parser(InteractiveParserObject& object, visitproc visit, void* arg) {
  // While a step holds the object, its fields may be half changed, and a collection can start from
  // a callback inside that step. Reporting no references only makes the collector regard the
  // referents as held from outside, so it keeps them until a later pass.
  if (object.borrow.held_exclusively()) return 0;
  const InteractiveParserData& data = object.data;
  // Py_VISIT skips null and returns from this function as soon as a visit gives non-zero. It
  // relies on the parameters being named `visit` and `arg`.
  for (const PyRef& handle : data.proposals) Py_VISIT(handle.get());
  Py_VISIT(data.result.get());
  Py_VISIT(data.owner.get());
  Py_VISIT(data.failure_cause.get());
  // The values that the transformer has pending are visited for this parse's batch id only, as the
  // bridge's parts are shared. Once fail_parse or clear_parser has emptied `batch`, this branch is
  // skipped.
  if (data.transformer && data.batch) return traverse_batch_values(*data.transformer, visit, arg, data.batch->id());
  return 0;
}

// Breaks reference cycles in two stages: under an exclusive use the references move into locals,
// and after that use has ended the locals drop them. They must stay declared outside the inner
// block, or finalisers would find the object still borrowed.
int clear_parser(InteractiveParserObject& object) {
  // Released after the object is usable again: finalisers may call into it.
  std::optional<BatchHandle> batch;
  std::vector<PyRef> proposals;
  PyRef result;
  PyRef owner;
  PyRef cause;
  {
    auto use = object.borrow.take_exclusive();
    if (!use) {
      // A clear cannot report failure; the collector tries again later.
      PyErr_Clear();
      return 0;
    }
    // Move assignment leaves the source vector valid but with unspecified contents, so the clear()
    // after it makes sure that no handle is still seen as live.
    proposals = std::move(object.data.proposals);
    object.data.proposals.clear();
    // A finished parse loses its tree here, so it cannot stay Finished, a status that promises the
    // same tree again; the fail_parse below turns it into a failed one.
    result = std::move(object.data.result);
    owner = std::move(object.data.owner);
    // A parse that had failed before keeps its own words in fail_parse, but with the cause taken
    // away its later refusals carry no __cause__.
    cause = std::move(object.data.failure_cause);
    // The handle is moved out before fail_parse runs, because fail_parse resets `batch` itself and
    // would release it while the object is still borrowed. The reset that follows is needed too,
    // since a moved-from optional still counts as engaged.
    if (object.data.batch) batch.emplace(std::move(*object.data.batch));
    object.data.batch.reset();
    // Parts of the parse are gone: a later step must not run on it.
    fail_parse(object.data, kClearedMessage);
  }
  // The locals are destroyed at this return in reverse order of declaration: cause, owner, result,
  // handles, and the batch handle last.
  return 0;
}

// The handles may be parsers holding handles in turn: they go through the
// bounded release.
std::vector<PyRef> take_handles(InteractiveParserObject& object) { return std::move(object.data.proposals); }

using ParserLifecycle = NativeLifecycle<InteractiveParserObject, traverse_parser, clear_parser, take_handles>;

// With no setter in the entry, assigning to last_token raises AttributeError. The all-null entry
// ends the table.
PyGetSetDef ip_getset[] = {
    {"last_token", ip_last_token, nullptr,
     "`ip.last_token` — the most recent terminal SHIFTED, in whatever token representation this parser yields; "
     "`None` before the first one and after a finishing feed (which moves the token arena out).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must match each function's signature: the METH_FASTCALL | METH_KEYWORDS entries
// receive an argument array and keyword names, the METH_NOARGS ones a null second argument.
// CPython turns the "name($self, ...)" line before "--" in a docstring into the method's text
// signature, so that layout has to be kept.
PyMethodDef ip_methods[] = {
    {"feed_token", method_function(ip_feed_token), METH_FASTCALL | METH_KEYWORDS,
     "feed_token($self, token)\n--\n\n"
     "Feeds `token`. A live handle of the pending token consumes that token with the handle's type\n"
     "and value; any other token is inserted ahead of the pending one, without positions. A\n"
     "transformer callback's exception leaves the parse failed (see the class)."},
    {"feed_next", method_function(ip_feed_next), METH_FASTCALL | METH_KEYWORDS,
     "feed_next($self, token=None)\n--\n\n"
     "Feeds the next token of the input and returns it (None at the end of the input). With\n"
     "`token`, commits it to the pending token when the commit gate lets it through (a live\n"
     "handle, or a hand-made token without positions) and returns None otherwise. An exception\n"
     "raised while the token is being made feeds nothing of it; see the class."},
    {"is_live_handle", method_function(ip_is_live_handle), METH_FASTCALL | METH_KEYWORDS,
     "is_live_handle($self, obj)\n--\n\nWhether `obj` is a live handle of the pending token."},
    {"commit_gate_open", method_function(ip_commit_gate_open), METH_FASTCALL | METH_KEYWORDS,
     "commit_gate_open($self, obj)\n--\n\nWhether feed_next(obj) would act on `obj`."},
    {"peek_handle", method_function(ip_peek_handle), METH_NOARGS,
     "peek_handle($self)\n--\n\n"
     "The pending token, registered as a live handle (a descriptor tuple is not registered);\n"
     "None at the end of the input. An exception raised while the token is being made leaves\n"
     "it to be made again; see the class."},
    {"iter_commit", method_function(ip_iter_commit), METH_FASTCALL | METH_KEYWORDS,
     "iter_commit($self, obj)\n--\n\n"
     "One commit of the iter_parse loop: 0 after an ordinary commit (or a refused one), and for a\n"
     "token retyped to $END, 2 when it may finish the parse with feed_eof and 1 when the gate refuses.\n"
     "An exception stops it as it stops feed_next; see the class."},
    {"register_proposal", method_function(ip_register_proposal), METH_FASTCALL | METH_KEYWORDS,
     "register_proposal($self, obj)\n--\n\nRegisters `obj` as a live handle of the pending token."},
    {"peek_next", method_function(ip_peek_next), METH_NOARGS,
     "peek_next($self)\n--\n\n"
     "The next token without feeding it (a new copy on each call); None at the end of the input.\n"
     "An exception raised while the token is being made leaves it to be made again; see the class."},
    {"exhaust_lexer", method_function(ip_exhaust_lexer), METH_NOARGS,
     "exhaust_lexer($self)\n--\n\n"
     "Feeds every remaining token of the input and returns them in order. An exception raised\n"
     "while a token is being made feeds nothing of that token, and the tokens before it stay fed;\n"
     "see the class."},
    {"feed_eof", method_function(ip_feed_eof), METH_NOARGS,
     "feed_eof($self)\n--\n\n"
     "Feeds the end of the input and returns the finished ParseTree; once the parse is finished,\n"
     "returns that same ParseTree again. A transformer callback's exception leaves the parse\n"
     "failed (see the class)."},
    {"resume_parse", method_function(ip_resume_parse), METH_NOARGS,
     "resume_parse($self)\n--\n\n"
     "Feeds the rest of the input, then its end, and returns the finished ParseTree; once the\n"
     "parse is finished, returns that same ParseTree again. An exception raised while a token is\n"
     "being made feeds nothing of that token; see the class."},
    {"accepts", method_function(ip_accepts), METH_NOARGS,
     "accepts($self)\n--\n\nThe names of the terminals the current state accepts ($END included)."},
    {"choices", method_function(ip_choices), METH_NOARGS,
     "choices($self)\n--\n\n"
     "The actions of the current state by symbol name: (\"Shift\", state) or (\"Reduce\", rule index)."},
    {"pretty", method_function(ip_pretty), METH_NOARGS,
     "pretty($self)\n--\n\nThe actions of the current state and the stack size, as text."},
    {"copy", method_function(ip_copy), METH_NOARGS,
     "copy($self)\n--\n\nAn independent fork sharing the same grammar + input"},
    {"__copy__", method_function(ip_copy), METH_NOARGS,
     "__copy__($self)\n--\n\nAn independent fork sharing the same grammar + input"},
    {nullptr, nullptr, 0, nullptr},
};

// The traverse and clear slots belong together with ParserLifecycle::kFlags in the class
// definition. No constructor slot is listed; the objects come from new_interactive_parser.
const PyType_Slot ip_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ParserLifecycle::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ParserLifecycle::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ParserLifecycle::clear)},
    {Py_tp_getset, ip_getset},
    {Py_tp_methods, ip_methods},
};

}  // namespace

// The rule of stopped steps (step_road.cpp), for the class's docstring.
constexpr const char* kInteractiveParserDoc =
    "An LALR parse that Python code drives one token at a time (Tolm.parse_interactive).\n\n"
    "A step stopped by an exception, whichever step it is and with or without an embedded\n"
    "transformer: an exception raised while the next token is being made, before the parser has\n"
    "it (a lexer callback's, or a signal handler's run while the lexer pauses), feeds nothing of\n"
    "that token, and the next step lexes it again, calling its callback again; tokens the step\n"
    "fed before it stay fed. Any other exception (a transformer callback's, a post-lexer's,\n"
    "including one that came up through it, MemoryError) leaves the parse refusing every later\n"
    "step with CallbackError \"this interactive parse already failed (...)\"; a KeyboardInterrupt\n"
    "raised inside the transformer's callbacks (where Ctrl-C during a transformed step most often\n"
    "lands) is named by the refusal and is its __cause__. Syntax errors leave the parser usable.\n"
    "Once finished, feed_eof and resume_parse return the same ParseTree again; every other step\n"
    "refuses.";

const ClassDefinition& interactive_parser_class() {
  // A function-local static is built once, on the first call, even if threads race for it, and the
  // returned reference stays valid afterwards. The tables it points to have static storage as
  // well.
  static const ClassDefinition definition{
      "quenvik._native.InteractiveParser",
      nullptr,
      kInteractiveParserDoc,
      native_object_size<InteractiveParserObject>(),
      ParserLifecycle::kFlags,
      false,
      ip_slots,
  };
  return definition;
}

}  // namespace quenvik::py
