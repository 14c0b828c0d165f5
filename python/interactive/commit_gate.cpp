// The commit gate of an interactive parse. A token handed out by a peek stays
// pending in the engine while Python code holds it; feeding that object back
// must consume the pending token (with whatever type or value the caller gave
// it) exactly once. Only an object registered as a handle of the currently
// pending token commits, tested by identity; every consuming step retires the
// handles. Registration also marks the object for good (a FastToken field, or
// the attribute `_quenvik_proposal` on other objects), so that a retired
// handle without positions is told apart from a hand-made token, which
// applies its type and value to the pending token.
//
// The gate's answers: 0 live handle (commit), 1 hand-made token (apply it),
// 2 refuse (feed nothing). A lookup on the object that fails counts as
// "absent", unless it was interrupted (KeyboardInterrupt, SystemExit): that
// goes on at once. The answer is Python work made before the engine step, on
// the step's road (step_road.h); the engine step then feeds the pending
// token as it is or with the type and text given (feed_next_as).
#include "python/interactive/commit_gate.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "python/interactive/interactive_state.h"
#include "python/interactive/step_road.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/threads/parse_nesting.h"
#include "python/token/fast_token_data.h"
#include "python/token/token_reading.h"

namespace quenvik::py {
namespace {

enum class Gate { Live = 0, Handmade = 1, Refused = 2, Interrupted = 3 };

constexpr const char* kProposalAttribute = "_quenvik_proposal";
constexpr const char* kEndRetypeMessage =
    "a token retyped to \"$END\" cannot be committed through feed_next — feed $END via feed_eof (the Python "
    "wrapper's feed_next/iter_parse route this automatically)";

// Nullopt with the exception set when a lookup was interrupted.
std::optional<bool> has_positions(PyObject* obj) {
  if (is_fast_token(obj)) {
    const FastTokenData& token = fast_token_data(obj);
    return token.position(kStartPos).has_value() || token.position(kEndPos).has_value();
  }
  for (const char* name : {"start_pos", "end_pos"}) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(obj, name));
    if (!value) {
      if (!discard_ordinary_exception()) return std::nullopt;
      continue;
    }
    if (value.get() != Py_None) return true;
  }
  return false;
}

// Interrupted comes with the exception set.
Gate commit_gate(const std::vector<PyRef>& proposals, PyObject* obj) {
  if (std::any_of(proposals.begin(), proposals.end(), [&](const PyRef& h) { return h.get() == obj; }))
    return Gate::Live;
  auto positioned = has_positions(obj);
  if (!positioned) return Gate::Interrupted;
  if (*positioned) return Gate::Refused;
  if (is_fast_token(obj)) return fast_token_data(obj).proposal_mark ? Gate::Refused : Gate::Handmade;
  PyRef mark = PyRef::steal(PyObject_GetAttrString(obj, kProposalAttribute));
  if (mark) return Gate::Refused;
  return discard_ordinary_exception() ? Gate::Handmade : Gate::Interrupted;
}

// False with the exception set when the marking was interrupted.
bool register_handle(InteractiveParserData& data, PyObject* obj) {
  if (is_fast_token(obj)) {
    fast_token_data(obj).proposal_mark = true;
  } else if (PyObject_SetAttrString(obj, kProposalAttribute, Py_True) < 0) {
    // An object that takes no attributes is registered unmarked.
    if (!discard_ordinary_exception()) return false;
  }
  data.proposals.push_back(PyRef::borrow(obj));
  return true;
}

// A token from Python as the engine feeds it: its terminal id and text, no
// positions. Nullopt with the exception set.
std::optional<LexedToken> token_from_python(InteractiveParserData& data, PyObject* token) {
  std::string type;
  std::string text;
  if (is_fast_token(token)) {
    const FastTokenData& fast = fast_token_data(token);
    SharedName name = effective_token_type(fast);
    type = name ? *name : std::string();
    auto value = effective_token_text(fast);
    if (!value) return std::nullopt;
    text = std::move(*value);
  } else {
    PyRef type_object = PyRef::steal(PyObject_GetAttrString(token, "type"));
    if (!type_object) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
      PyErr_SetString(PyExc_ValueError, "feed_token expects a Token (an object with a `.type`)");
      return std::nullopt;
    }
    if (!PyUnicode_Check(type_object.get())) {
      PyErr_Format(PyExc_ValueError, "token .type must be a terminal name (a str), got %s",
                   type_name(type_object.get()).c_str());
      return std::nullopt;
    }
    auto type_text = utf8_view(type_object.get());
    if (!type_text) return std::nullopt;
    type = std::string(*type_text);
    PyRef value = PyRef::steal(PyObject_GetAttrString(token, "value"));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
      PyErr_Clear();
    }
    auto value_text = py_str_text(value ? value.get() : token);
    if (!value_text) return std::nullopt;
    text = std::move(*value_text);
  }
  const auto& names = data.tables->id_to_token;
  const auto hit = std::find(names.begin(), names.end(), type);
  if (hit == names.end()) {
    ParseError::UnexpectedToken error;
    error.token_type = type;
    error.token_value = text;
    error.expected = accepted_terminals(data);
    std::sort(error.expected.begin(), error.expected.end());
    ParseError reported{std::move(error)};
    engine_of(data).hide_never_expected(reported);
    raise_exception(map_parse_error(std::move(reported), *data.input_text, true));
    return std::nullopt;
  }
  LexedToken lexed;
  lexed.text = TokenText(text);
  lexed.type_id = static_cast<std::uint32_t>(hit - names.begin());
  return lexed;
}

std::optional<std::uint32_t> first_end_id(const ParseTable& tables) {
  const auto& names = tables.id_to_token;
  const auto hit = std::find(names.begin(), names.end(), "$END");
  if (hit == names.end()) return std::nullopt;
  return static_cast<std::uint32_t>(hit - names.begin());
}

// What feeding a token through the gate does: nothing, feed the pending
// token as it is, or feed it with the type and text the token gives it.
struct Proposal {
  enum class Action { Refused, Feed, FeedAs } action = Action::Refused;
  std::uint32_t type_id = 0;
  TokenText text;
};

// Reads what feeding `token` does, given the gate's answer for it (Python
// work only); nullopt with the exception set.
std::optional<Proposal> read_proposal(InteractiveParserData& data, PyObject* token, Gate gate) {
  if (gate == Gate::Interrupted) return std::nullopt;
  if (gate == Gate::Refused) return Proposal{};
  if (gate == Gate::Live && is_fast_token(token)) {
    const FastTokenData& fast = fast_token_data(token);
    if (!fast.has_override && !(fast.type_name && *fast.type_name == "$END"))
      return Proposal{Proposal::Action::Feed, 0, TokenText()};
  }
  auto converted = token_from_python(data, token);
  if (!converted) return std::nullopt;
  if (first_end_id(*data.tables) == converted->type_id) {
    PyErr_SetString(PyExc_ValueError, kEndRetypeMessage);
    return std::nullopt;
  }
  return Proposal{Proposal::Action::FeedAs, converted->type_id, std::move(converted->text)};
}

// The engine step that feeds a proposal that was not refused.
std::expected<std::optional<LexedToken>, ParseError> feed_proposal(OwnedInteractiveParser& engine, Proposal& proposal) {
  if (proposal.action == Proposal::Action::FeedAs)
    return engine.feed_next_as(proposal.type_id, std::move(proposal.text));
  return engine.feed_next();
}

// Feeds `token` through the gate as feed_next(token) does; the method's
// result is `refused` when the gate refuses it, else what `deliver` makes of
// the fed token (none at the end of the input). A live handle's gate answer
// may be given by the caller.
template <typename Deliver>
PyObject* commit_step(InteractiveParserData& data, PyObject* token, std::optional<Gate> known, PyObject* refused,
                      Deliver&& deliver) {
  std::optional<Proposal> proposal;
  auto prepare = [&]() -> std::optional<PyObject*> {
    proposal = read_proposal(data, token, known ? *known : commit_gate(data.proposals, token));
    if (!proposal) return nullptr;
    if (proposal->action == Proposal::Action::Refused) return Py_NewRef(refused);
    return std::nullopt;
  };
  return run_step(
      data, kFeedStep, prepare, [&](OwnedInteractiveParser& engine) { return feed_proposal(engine, *proposal); },
      std::forward<Deliver>(deliver));
}

// feed_next's result: the fed token, None at the end of the input.
PyObject* fed_token(InteractiveParserData& data, const std::optional<LexedToken>& fed) {
  if (!fed) Py_RETURN_NONE;
  return py_token(data, *fed);
}

// Runs a method body under a use of the object, binding one argument. An
// exclusive use drives the parser.
template <typename F>
PyObject* with_argument(PyObject* self, const char* method, const char* parameter, bool required, bool exclusive,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, F&& body) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Signature signature{method, {parameter}, required ? 1u : 0u};
    PyObject* bound[1] = {nullptr};
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    InteractiveParserObject& object = interactive_object(self);
    auto use = use_parser(object, exclusive);
    if (!use) return nullptr;
    return std::forward<F>(body)(object.data, bound[0]);
  });
}

// Whether `obj` is retyped to "$END" (its effective type, or its `type`
// attribute, is exactly that name); nullopt with the exception set when the
// lookup was interrupted.
std::optional<bool> is_end_retype(PyObject* obj) {
  if (is_fast_token(obj)) {
    SharedName type = effective_token_type(fast_token_data(obj));
    return type && *type == "$END";
  }
  PyRef type = PyRef::steal(PyObject_GetAttrString(obj, "type"));
  if (!type) {
    if (!discard_ordinary_exception()) return std::nullopt;
    return false;
  }
  if (!PyUnicode_Check(type.get())) return false;
  auto text = utf8_view(type.get());
  if (!text) {
    PyErr_Clear();
    return false;
  }
  return *text == "$END";
}

}  // namespace

PyObject* ip_register_proposal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_argument(self, "register_proposal", "obj", true, true, args, nargs, kwnames,
                       [](InteractiveParserData& data, PyObject* obj) -> PyObject* {
                         if (!register_handle(data, obj)) return nullptr;
                         Py_RETURN_NONE;
                       });
}

PyObject* ip_is_live_handle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_argument(self, "is_live_handle", "obj", true, false, args, nargs, kwnames,
                       [](InteractiveParserData& data, PyObject* obj) -> PyObject* {
                         const Gate gate = commit_gate(data.proposals, obj);
                         if (gate == Gate::Interrupted) return nullptr;
                         return PyBool_FromLong(gate == Gate::Live);
                       });
}

namespace {

// The bodies of the steps, run under the levels that their methods take first
// (parse_nesting.h).

PyObject* peek_handle_body(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    InteractiveParserObject& object = interactive_object(self);
    auto use = use_parser(object, true);
    if (!use) return nullptr;
    InteractiveParserData& data = object.data;
    return run_step(
        data, kPeekStep, [](OwnedInteractiveParser& engine) { return engine.peek_next(); },
        [&](const LexedToken* front) -> PyObject* {
          if (front == nullptr) Py_RETURN_NONE;
          PyRef token = PyRef::steal(py_token(data, *front));
          // A descriptor tuple is not what the caller will hold: the Python
          // half registers the token it builds from it.
          if (!token || (!PyTuple_CheckExact(token.get()) && !register_handle(data, token.get()))) return nullptr;
          return token.release();
        });
  });
}

PyObject* commit_gate_open_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_argument(self, "commit_gate_open", "obj", true, true, args, nargs, kwnames,
                       [](InteractiveParserData& data, PyObject* obj) -> PyObject* {
                         if (!check_parse_state(data)) return nullptr;
                         const Gate gate = commit_gate(data.proposals, obj);
                         if (gate == Gate::Interrupted) return nullptr;
                         return PyBool_FromLong(gate != Gate::Refused);
                       });
}

PyObject* feed_next_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_argument(
      self, "feed_next", "token", false, true, args, nargs, kwnames,
      [](InteractiveParserData& data, PyObject* token) -> PyObject* {
        auto deliver = [&](std::optional<LexedToken> fed) { return fed_token(data, fed); };
        if (token == nullptr || token == Py_None)
          return run_step(data, kFeedStep, [](OwnedInteractiveParser& engine) { return engine.feed_next(); }, deliver);
        return commit_step(data, token, std::nullopt, Py_None, deliver);
      });
}

PyObject* feed_token_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_argument(self, "feed_token", "token", true, true, args, nargs, kwnames,
                       [](InteractiveParserData& data, PyObject* token) -> PyObject* {
                         // The gate decides which step this is.
                         const Gate gate = commit_gate(data.proposals, token);
                         if (gate == Gate::Interrupted) return nullptr;
                         auto none = [](const auto&...) -> PyObject* { Py_RETURN_NONE; };
                         // A live handle consumes the pending token, as feed_next(handle).
                         if (gate == Gate::Live) return commit_step(data, token, gate, Py_None, none);
                         // Anything else is inserted ahead of the pending token.
                         std::optional<LexedToken> converted;
                         auto prepare = [&]() -> std::optional<PyObject*> {
                           converted = token_from_python(data, token);
                           if (!converted) return nullptr;
                           return std::nullopt;
                         };
                         return run_step(
                             data, kInsertStep, prepare,
                             [&](OwnedInteractiveParser& engine) { return engine.feed_token(std::move(*converted)); },
                             none);
                       });
}

PyObject* iter_commit_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_argument(self, "iter_commit", "obj", true, true, args, nargs, kwnames,
                       [](InteractiveParserData& data, PyObject* obj) -> PyObject* {
                         auto end_retype = is_end_retype(obj);
                         if (!end_retype) return nullptr;
                         if (*end_retype) {
                           // Feeding $END as an ordinary token would accept the parse and
                           // drop the root: the caller finishes with feed_eof instead.
                           if (!check_parse_state(data)) return nullptr;
                           const Gate gate = commit_gate(data.proposals, obj);
                           if (gate == Gate::Interrupted) return nullptr;
                           return PyLong_FromLong(gate == Gate::Refused ? 1 : 2);
                         }
                         PyRef zero = PyRef::steal(PyLong_FromLong(0));
                         if (!zero) return nullptr;
                         return commit_step(data, obj, std::nullopt, zero.get(),
                                            [&](const std::optional<LexedToken>&) { return Py_NewRef(zero.get()); });
                       });
}

}  // namespace

PyObject* ip_peek_handle(PyObject* self, PyObject*) { return enter_nested<kParseRoad, peek_handle_body>(self); }

PyObject* ip_commit_gate_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Before the status's refusal, which the error builder makes.
  return enter_nested<kParseRoad, commit_gate_open_body>(self, args, nargs, kwnames);
}

PyObject* ip_feed_next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return enter_nested<kParseRoad, feed_next_body>(self, args, nargs, kwnames);
}

PyObject* ip_feed_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return enter_nested<kParseRoad, feed_token_body>(self, args, nargs, kwnames);
}

PyObject* ip_iter_commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return enter_nested<kParseRoad, iter_commit_body>(self, args, nargs, kwnames);
}

}  // namespace quenvik::py
