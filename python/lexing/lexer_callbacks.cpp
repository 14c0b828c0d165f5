// One lexer callback call: the token out to Python, the result back in.
#include "python/lexing/lexer_callbacks.h"

#include <utility>

#include "engine/base/quoted.h"
#include "engine/instance/host_hooks.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/threads/gil.h"
#include "python/token/token_factory.h"
#include "python/token/token_reading.h"

namespace quenvik::py {
namespace {

// The exception of a bridge failure that carries a message.
std::unexpected<PyRef> lexer_failure(const std::string& message) { return std::unexpected(lexer_error(message)); }

std::unexpected<PyRef> python_failure() { return std::unexpected(fetch_exception()); }

// repr() of the returned object for the not-a-token message, or its class
// name when repr() fails or gives no valid UTF-8; nullopt with the exception
// set when repr() was interrupted.
std::optional<std::string> describe_result(PyObject* result) {
  PyRef text = PyRef::steal(PyObject_Repr(result));
  if (text) {
    if (auto utf8 = utf8_view(text.get())) return message_excerpt(*utf8);
  }
  // Reached when repr() raised and when its text could not be read as UTF-8. The leftover
  // exception has to go before the caller builds its own.
  if (!discard_ordinary_exception()) return std::nullopt;
  return type_name(result);
}

}  // namespace

void CallbackTerminalCell::set(CallbackTerminalInfo info) {
  EngineLock lock(mutex_);
  if (value_) return;
  value_ = std::make_unique<const CallbackTerminalInfo>(std::move(info));
  // The pointer is published only after the value is complete. The release store pairs with the
  // acquire load in get(), so a reader that sees the pointer also sees the contents; the value is
  // not replaced later, so the pointer stays valid as long as the cell.
  published_.store(value_.get(), std::memory_order_release);
}

PyLexerCallback::PyLexerCallback(std::string terminal_name, PyRef callable, std::shared_ptr<CallbackTerminalCell> cell,
                                 std::shared_ptr<ThreadErrorSlot> error_slot, std::shared_ptr<HeldObject> token_factory)
    : terminal_name_(std::make_shared<const std::string>(std::move(terminal_name))),
      callable_(std::move(callable)),
      cell_(std::move(cell)),
      error_slot_(std::move(error_slot)),
      token_factory_(std::move(token_factory)) {}

std::expected<LexedToken, LexError> PyLexerCallback::call(LexedToken token) {
  // Declared first so that it is destroyed last: `result` and the temporaries may still own Python
  // references when the function returns.
  AcquiredGil gil;
  auto result = run(token);
  if (result) return std::move(*result);
  // The engine's error carries only text, so the exception object itself travels through the slot.
  error_slot_->park(std::move(result.error()));
  return std::unexpected(
      LexError::message("lexer_callbacks[" + message_excerpt(*terminal_name_) + "] raised (re-raised after parse)"));
}

// Every failure comes back as the exception object, taken out of the thread state, so that call()
// has one place to park it.
std::expected<LexedToken, PyRef> PyLexerCallback::run(const LexedToken& token) {
  PyRef py_token;
  if (token_factory_) {
    PyRef type = new_str(*terminal_name_);
    if (!type) return python_failure();
    PyRef descriptor = PyRef::steal(make_str_token_descriptor(token, type.get()));
    if (!descriptor) return python_failure();
    py_token = PyRef::steal(PyObject_CallFunctionObjArgs(token_factory_->get(), descriptor.get(), nullptr));
  } else {
    py_token = PyRef::steal(new_lexed_fast_token(token, terminal_name_));
  }
  if (!py_token) return python_failure();
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(callable_.get(), py_token.get(), nullptr));
  if (!result) return python_failure();
  // The kind of the returned object decides how it is read, not the kind that was passed in. The
  // input token goes along to supply the terminal id and the positions that the result leaves out.
  if (is_fast_token(result.get())) return read_fast_token(result.get(), token);
  return read_other_token(result.get(), token);
}

// A FastToken is read natively: no attribute lookups.
std::expected<LexedToken, PyRef> PyLexerCallback::read_fast_token(PyObject* result, const LexedToken& token) {
  const FastTokenData& data = fast_token_data(result);
  const SharedName type_name = effective_token_type(data);
  auto id = lookup_terminal(*type_name, token.type_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto text = effective_token_text(data);
  if (!text) return python_failure();
  TokenPositions positions = token.positions();
  for (std::uint8_t i = 0; i < positions.size(); ++i) {
    const auto own = data.position(static_cast<TokenPosition>(i));
    if (own && *own != kAbsentPos) positions[i] = *own;
  }
  return LexedToken(std::string_view(*text), *id, positions);
}

std::expected<LexedToken, PyRef> PyLexerCallback::read_other_token(PyObject* result, const LexedToken& token) {
  PyRef type = PyRef::steal(PyObject_GetAttrString(result, "type"));
  if (!type) {
    // An ordinary failure to get `.type` means that the object is no token; an interruption is
    // passed on instead.
    if (!discard_ordinary_exception()) return python_failure();
    const CallbackTerminalInfo* info = cell_->get();
    // For an ignored terminal a callback may return something that is no token, such as None: the
    // input token then goes on unchanged. This needs the filled cell; while it is empty, such a
    // result is an error.
    if (info != nullptr && token.type_id < info->ignored.size() && info->ignored[token.type_id] != 0) return token;
    auto described = describe_result(result);
    if (!described) return python_failure();
    return lexer_failure("Callbacks must return a token (returned " + *described + ")");
  }
  // This local hides the type_name() function, which is why the message below has to write
  // `py::type_name`.
  std::optional<std::string_view> type_name;
  if (PyUnicode_Check(type.get())) {
    type_name = utf8_view(type.get());
    if (!type_name) PyErr_Clear();
  }
  if (!type_name)
    return lexer_failure("lexer_callbacks[" + message_excerpt(*terminal_name_) + "] returned a token whose .type is " +
                         py::type_name(type.get()) + ", not a str");
  std::optional<std::string> text;
  // The text comes from `.value` when the object has one, otherwise from the object itself.
  if (PyRef value = PyRef::steal(PyObject_GetAttrString(result, "value"))) {
    text = py_str_text(value.get());
  } else {
    if (!discard_ordinary_exception()) return python_failure();
    text = py_str_text(result);
  }
  if (!text) return python_failure();
  auto id = lookup_terminal(std::string(*type_name), token.type_id);
  if (!id) return std::unexpected(std::move(id.error()));
  TokenPositions positions = token.positions();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    positions[i] = read_position_attribute(result, kPositionAttributes[i]).value_or(positions[i]);
    // value_or() above also covers a failed read with the input's position, so the exception is
    // checked after each attribute and before the next Python call.
    if (PyErr_Occurred()) return python_failure();
  }
  return LexedToken(std::string_view(*text), *id, positions);
}

// Maps the type name of a returned token to a terminal id, or gives the exception to park.
std::expected<std::uint32_t, PyRef> PyLexerCallback::lookup_terminal(const std::string& type_name,
                                                                     std::uint32_t input_id) const {
  // An unchanged type needs no table, so this works even while the cell is empty. Only retyping
  // reaches the linear scan below, which takes the first id with that name.
  if (type_name == *terminal_name_) return input_id;
  if (const CallbackTerminalInfo* info = cell_->get()) {
    const auto& names = info->tables->id_to_token;
    for (std::size_t id = 0; id < names.size(); ++id) {
      if (names[id] == type_name) return static_cast<std::uint32_t>(id);
    }
  }
  return lexer_failure("lexer_callbacks[" + message_excerpt(*terminal_name_) + "] returned a token of type " +
                       message_excerpt(type_name) + ", which is not a terminal in the grammar");
}

int LexerCallbackRecord::traverse(visitproc visit, void* arg) const {
  for (const auto& callback : callbacks) Py_VISIT(callback->callable());
  // The callbacks share this one holder, so it is visited once here and not once per callback. The
  // collector compares visits with reference counts, and extra visits would make the factory look
  // unreachable. Py_VISIT returns from this function at once on a non-zero result.
  if (token_factory) Py_VISIT(token_factory->get());
  return 0;
}

}  // namespace quenvik::py
