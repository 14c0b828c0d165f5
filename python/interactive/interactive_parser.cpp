// The InteractiveParser class: the driving steps that do not pass the commit
// gate (peek_next, exhaust_lexer, feed_eof, resume_parse), the queries of
// the current state (accepts, choices, pretty, last_token), the method table
// (the gate's steps from commit_gate.cpp, copy from interactive_copy.cpp)
// and the object's life.
#include "python/interactive/interactive_parser.h"

#include <string>
#include <utility>

#include "python/interactive/commit_gate.h"
#include "python/interactive/interactive_copy.h"
#include "python/interactive/interactive_steps.h"
#include "python/interactive/interactive_transform.h"
#include "python/runtime/arguments.h"
#include "python/runtime/boundary.h"
#include "python/runtime/errors.h"
#include "python/runtime/gil.h"
#include "python/runtime/text.h"
#include "python/tree/parse_tree.h"

namespace quenvik::py {
namespace {

// Runs `body` on the data under an exclusive or shared use of the object.
template <typename F>
PyObject* with_parser(PyObject* self, bool exclusive, F&& body) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    InteractiveParserObject& object = interactive_object(self);
    auto use = use_parser(object, exclusive);
    if (!use) return nullptr;
    return std::forward<F>(body)(object.data);
  });
}

// The result of a finishing step as a ParseTree, or the delivered error.
// With an embedded transformer the queued transformer work runs into the
// result first.
PyObject* deliver_result(InteractiveParserData& data, std::expected<TreeArena, ParseError> result) {
  if (!result) return deliver_step_error(data, std::move(result.error()), {}, true);
  if (data.transformer) return deliver_transformed_result(data, std::move(*result));
  return new_parse_tree(std::make_shared<const TreeArena>(std::move(*result)), data.tables, data.name_cache,
                        data.fast_tokens, false);
}

// --- steps ---

PyObject* ip_peek_next(PyObject* self, PyObject*) {
  return with_parser(self, true, [](InteractiveParserData& data) -> PyObject* {
    auto nesting = enter_step(data, false);
    if (!nesting) return nullptr;
    return peek_pending(data);
  });
}

PyObject* ip_exhaust_lexer(PyObject* self, PyObject*) {
  return with_parser(self, true, [](InteractiveParserData& data) -> PyObject* {
    auto nesting = enter_step(data);
    if (!nesting) return nullptr;
    retire_handles(data);
    clear_lexer_callback_slot(data);
    PyRef latched;
    auto fed = run_native_step(data, latched, true, [&] { return engine_of(data).exhaust_lexer(); });
    if (PyRef kept = take_lexer_callback_error(data)) {
      if (latched) fail_transformed_parse(data);
      return raise_exception(std::move(kept));
    }
    if (!fed) return deliver_step_error(data, std::move(fed.error()), std::move(latched));
    PythonTurns turns;
    return new_list_of(fed->size(), [&](std::size_t i) {
      if (!turns.tick()) return static_cast<PyObject*>(nullptr);
      return py_token(data, (*fed)[i]);
    });
  });
}

PyObject* ip_feed_eof(PyObject* self, PyObject*) {
  return with_parser(self, true, [](InteractiveParserData& data) -> PyObject* {
    auto nesting = enter_step(data);
    if (!nesting) return nullptr;
    FinishingStep step;
    auto result = step.run(data, false, [&] { return engine_of(data).feed_eof(); });
    PyObject* tree = deliver_result(data, std::move(result));
    // A failed end leaves the handles live unless the parse is over for good.
    if (tree != nullptr || data.failed || data.finished) retire_handles(data);
    return tree;
  });
}

PyObject* ip_resume_parse(PyObject* self, PyObject*) {
  return with_parser(self, true, [](InteractiveParserData& data) -> PyObject* {
    auto nesting = enter_step(data);
    if (!nesting) return nullptr;
    retire_handles(data);
    clear_lexer_callback_slot(data);
    FinishingStep step;
    auto result = step.run(data, true, [&] { return engine_of(data).resume_parse(); });
    if (PyRef kept = take_lexer_callback_error(data)) {
      if (data.transformer && take_latched_error(*data.transformer, batch_id(data))) fail_transformed_parse(data);
      return raise_exception(std::move(kept));
    }
    return deliver_result(data, std::move(result));
  });
}

// --- queries ---

PyObject* ip_accepts(PyObject* self, PyObject*) {
  return with_parser(self, false, [](InteractiveParserData& data) -> PyObject* {
    PyRef set = PyRef::steal(PySet_New(nullptr));
    if (!set) return nullptr;
    for (const std::string& name : accepted_terminals(data)) {
      PyRef item = new_str(name);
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
      PyRef value = PyRef::steal(
          Py_BuildValue("(sk)", choice.is_reduce ? "Reduce" : "Shift", static_cast<unsigned long>(choice.target)));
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
      text += "\n\t- " + name + " -> (" + (choice.is_reduce ? "Reduce" : "Shift") + ", " +
              std::to_string(choice.target) + ")";
    }
    text += "\nstack size: " + std::to_string(engine.parser_state().state_stack.size());
    return new_str(text).release();
  });
}

PyObject* ip_last_token(PyObject* self, void*) {
  return with_parser(self, false, [](InteractiveParserData& data) -> PyObject* {
    const auto& tokens = engine_of(data).parser_state().tokens;
    if (tokens.empty()) Py_RETURN_NONE;
    return py_token(data, tokens.back());
  });
}

// --- object life ---

int traverse_parser(InteractiveParserObject& object, visitproc visit, void* arg) {
  if (object.borrow.held_exclusively()) return 0;
  const InteractiveParserData& data = object.data;
  for (const PyRef& handle : data.proposals) Py_VISIT(handle.get());
  Py_VISIT(data.kept_error.get());
  Py_VISIT(data.owner.get());
  if (data.transformer && data.batch) return traverse_batch_values(*data.transformer, visit, arg, data.batch->id());
  return 0;
}

int clear_parser(InteractiveParserObject& object) {
  // Released after the object is usable again: finalisers may call into it.
  std::optional<BatchHandle> batch;
  std::vector<PyRef> proposals;
  PyRef kept;
  PyRef owner;
  {
    auto use = object.borrow.take_exclusive();
    if (!use) {
      // A clear cannot report failure; the collector tries again later.
      PyErr_Clear();
      return 0;
    }
    proposals = std::move(object.data.proposals);
    object.data.proposals.clear();
    kept = std::move(object.data.kept_error);
    owner = std::move(object.data.owner);
    if (object.data.batch) batch.emplace(std::move(*object.data.batch));
    object.data.batch.reset();
    // Parts of the parse are gone: a later step must not run on it.
    object.data.failed = true;
  }
  return 0;
}

// The handles may be parsers holding handles in turn: they go through the
// bounded release.
std::vector<PyRef> take_handles(InteractiveParserObject& object) { return std::move(object.data.proposals); }

using ParserLifecycle = NativeLifecycle<InteractiveParserObject, traverse_parser, clear_parser, take_handles>;

PyGetSetDef ip_getset[] = {
    {"last_token", ip_last_token, nullptr,
     "`ip.last_token` — the most recent terminal SHIFTED, in whatever token representation this parser yields; "
     "`None` before the first one and after a finishing feed (which moves the token arena out).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef ip_methods[] = {
    {"feed_token", method_function(ip_feed_token), METH_FASTCALL | METH_KEYWORDS,
     "feed_token($self, token)\n--\n\n"
     "Feeds `token`. A live handle of the pending token consumes that token with the handle's type\n"
     "and value; any other token is inserted ahead of the pending one, without positions."},
    {"feed_next", method_function(ip_feed_next), METH_FASTCALL | METH_KEYWORDS,
     "feed_next($self, token=None)\n--\n\n"
     "Feeds the next token of the input and returns it (None at the end of the input). With\n"
     "`token`, commits it to the pending token when the commit gate lets it through (a live\n"
     "handle, or a hand-made token without positions) and returns None otherwise."},
    {"is_live_handle", method_function(ip_is_live_handle), METH_FASTCALL | METH_KEYWORDS,
     "is_live_handle($self, obj)\n--\n\nWhether `obj` is a live handle of the pending token."},
    {"commit_gate_open", method_function(ip_commit_gate_open), METH_FASTCALL | METH_KEYWORDS,
     "commit_gate_open($self, obj)\n--\n\nWhether feed_next(obj) would act on `obj`."},
    {"peek_handle", method_function(ip_peek_handle), METH_NOARGS,
     "peek_handle($self)\n--\n\n"
     "The pending token, registered as a live handle (a descriptor tuple is not registered);\n"
     "None at the end of the input."},
    {"iter_commit", method_function(ip_iter_commit), METH_FASTCALL | METH_KEYWORDS,
     "iter_commit($self, obj)\n--\n\n"
     "One commit of the iter_parse loop: 0 after an ordinary commit (or a refused one), and for a\n"
     "token retyped to $END, 2 when it may finish the parse with feed_eof and 1 when the gate refuses."},
    {"register_proposal", method_function(ip_register_proposal), METH_FASTCALL | METH_KEYWORDS,
     "register_proposal($self, obj)\n--\n\nRegisters `obj` as a live handle of the pending token."},
    {"peek_next", method_function(ip_peek_next), METH_NOARGS,
     "peek_next($self)\n--\n\n"
     "The next token without feeding it (a new copy on each call); None at the end of the input."},
    {"exhaust_lexer", method_function(ip_exhaust_lexer), METH_NOARGS,
     "exhaust_lexer($self)\n--\n\nFeeds every remaining token of the input and returns them in order."},
    {"feed_eof", method_function(ip_feed_eof), METH_NOARGS,
     "feed_eof($self)\n--\n\nFeeds the end of the input and returns the finished ParseTree."},
    {"resume_parse", method_function(ip_resume_parse), METH_NOARGS,
     "resume_parse($self)\n--\n\n"
     "Feeds the rest of the input, then its end, and returns the finished ParseTree."},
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

const PyType_Slot ip_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ParserLifecycle::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ParserLifecycle::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ParserLifecycle::clear)},
    {Py_tp_getset, ip_getset},
    {Py_tp_methods, ip_methods},
};

}  // namespace

const ClassDefinition& interactive_parser_class() {
  static const ClassDefinition definition{
      "quenvik._native.InteractiveParser",
      nullptr,
      "",
      native_object_size<InteractiveParserObject>(),
      ParserLifecycle::kFlags,
      false,
      ip_slots,
  };
  return definition;
}

}  // namespace quenvik::py
