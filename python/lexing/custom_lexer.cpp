// The custom token source, ParserStateProxy and the matching of yielded
// tokens to the result's tokens.
#include "python/lexing/custom_lexer.h"

#include <functional>
#include <utility>

#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/class_registry.h"
#include "python/runtime/objects/native_object.h"
#include "python/runtime/objects/python_half.h"
#include "python/runtime/threads/gil.h"
#include "python/token/token_reading.h"

namespace quenvik::py {
namespace {

// --- ParserStateProxy ---

using ProxyPosition = std::optional<std::uint64_t>;

PyObject* get_position(PyObject* self, void*) {
  const ProxyPosition& position = payload_of<ProxyPosition>(self);
  if (!position) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*position);
}

int set_position(PyObject* self, PyObject* value, void*) {
  // CPython calls a setter with a null value for `del proxy.position`; assigning None is the way
  // to empty the position.
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  if (value == Py_None) {
    payload_of<ProxyPosition>(self).reset();
    return 0;
  }
  // PyNumber_Index takes ints and objects with `__index__`, and raises TypeError for a float or a
  // str.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return -1;
  // The error return, 2**64 - 1, is also a legal result, so only PyErr_Occurred tells them apart.
  // A negative number or one above that limit raises OverflowError, and the old position stays.
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  if (PyErr_Occurred()) return -1;
  payload_of<ProxyPosition>(self) = number;
  return 0;
}

PyGetSetDef proxy_getset[] = {
    {"position", get_position, set_position,
     "The parser state the next token is pulled for (an LALR state id), or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot proxy_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(NativeLifecycle<ProxyPosition>::dealloc)},
    {Py_tp_getset, proxy_getset},
};

// The pull error for the exception in flight: the exception itself, with
// "{type}: {str}" as its text.
SourceError foreign_failure() {
  // The exception is taken out of the thread state first, because PyObject_Str below must not run
  // while one is set.
  PyRef exception = fetch_exception();
  std::string message = "?";
  if (exception) {
    message = type_name(exception.get());
    PyRef text = PyRef::steal(PyObject_Str(exception.get()));
    std::optional<std::string_view> utf8 = text ? utf8_view(text.get()) : std::nullopt;
    if (!discard_ordinary_exception()) {
      // str() of the exception was interrupted: the interruption goes on.
      exception = fetch_exception();
      message = type_name(exception.get());
      utf8.reset();
    }
    // When str() failed in an ordinary way, the text after the colon is empty. The view points
    // into `text`, so the message is put together inside this block, while `text` still holds the
    // string.
    message += ": " + std::string(utf8.value_or(""));
  }
  return SourceError::foreign(std::move(message), wrap_python_error(std::move(exception)));
}

// --- matching ---

struct TokenKey {
  // Both views borrow their characters from the yielded records, the terminal names or the engine
  // tokens, so a key must not outlive these. An absent position is nullopt and equals only another
  // nullopt.
  std::string_view type;
  std::string_view text;
  std::array<std::optional<Pos>, 6> positions;

  friend bool operator==(const TokenKey&, const TokenKey&) = default;
};

struct TokenKeyHash {
  // Every field that takes part in the equality goes into the hash. Each mixing step also depends
  // on the value so far, so the same numbers in other position slots normally give another hash.
  std::size_t operator()(const TokenKey& key) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(key.type);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<std::string_view>{}(key.text));
    for (const auto& p : key.positions) mix(p ? std::size_t{*p} : ~std::size_t{0});
    return h;
  }
};

// The yields that share one key. `next` only moves forward, so equal tokens are handed out one by
// one and no yield is used twice.
struct YieldIndices {
  std::vector<std::size_t> indices;  // increasing
  std::size_t next = 0;
};

}  // namespace

PyCustomTokenSource::PyCustomTokenSource(PyRef lexer, PyRef lexer_state, PyRef proxy,
                                         std::shared_ptr<const ParseTable> tables)
    : lexer_(std::move(lexer)),
      lexer_state_(std::move(lexer_state)),
      proxy_(std::move(proxy)),
      tables_(std::move(tables)) {}

// Returns a borrowed pointer that the cache slot keeps alive. Each id gets its Terminal once, so
// later sets hold the same objects again.
PyObject* PyCustomTokenSource::terminal_object(std::uint32_t id) {
  // Growing the vector can move its slots, so this comes before the reference to one is taken. Id
  // 7 on an empty cache makes 8 slots, of which seven stay empty until they are needed.
  if (terminal_objects_.size() <= id) terminal_objects_.resize(std::size_t{id} + 1);
  HeldObject& slot = terminal_objects_[id];
  if (slot) return slot.get();
  if (!terminal_class_) {
    PyRef terminal_class = lexer_module_attribute("Terminal");
    if (!terminal_class) return nullptr;
    terminal_class_ = HeldObject(std::move(terminal_class));
  }
  const auto& names = tables_->id_to_token;
  // An id past the name table gets an empty name instead of an out-of-range read.
  PyRef name = new_str(id < names.size() ? std::string_view(names[id]) : std::string_view());
  if (!name) return nullptr;
  PyRef terminal = PyRef::steal(PyObject_CallFunctionObjArgs(terminal_class_.get(), name.get(), nullptr));
  if (!terminal) return nullptr;
  slot = HeldObject(std::move(terminal));
  return slot.get();
}

PyObject* PyCustomTokenSource::accepted_set(std::span<const std::uint32_t> ids) {
  if (!accepted_) {
    PyRef set = PyRef::steal(PySet_New(nullptr));
    if (!set) return nullptr;
    accepted_ = HeldObject(std::move(set));
  }
  // lex() receives the set only once, when the iterator is made. The same object must therefore be
  // emptied and refilled; a new set per pull would never reach the running lexer.
  if (PySet_Clear(accepted_.get()) < 0) return nullptr;
  for (const std::uint32_t id : ids) {
    PyObject* terminal = terminal_object(id);
    if (terminal == nullptr || PySet_Add(accepted_.get(), terminal) < 0) return nullptr;
  }
  return accepted_.get();
}

// Takes over the token and returns nullopt with the exception set. All Python reads come before
// the record is added, so a token that fails to read leaves `yielded_` unchanged.
std::optional<CustomTokenRecord> PyCustomTokenSource::read_token(PyRef token) {
  PyRef type = PyRef::steal(PyObject_GetAttrString(token.get(), "type"));
  if (!type) return std::nullopt;
  auto type_name = str_utf8(type.get());
  if (!type_name) return std::nullopt;
  auto text = py_str_text(token.get());
  if (!text) return std::nullopt;
  auto positions = read_position_attributes(token.get());
  // The positions carry no failure of their own, so a pending exception is the only sign that
  // reading an attribute went wrong.
  if (PyErr_Occurred()) return std::nullopt;
  YieldedToken& record = yielded_.emplace_back();
  record.type = std::string(*type_name);
  record.text = std::move(*text);
  record.positions = positions;
  record.token = HeldObject(std::move(token));
  return CustomTokenRecord{record.positions, record.type, record.text};
}

// Each pull first updates the parser state and then asks Python for one item. A lexer written as a
// generator runs its body only inside PyIter_Next, so it sees the state that belongs to the token
// it is about to give.
CustomNext PyCustomTokenSource::next_custom_token(std::optional<std::uint32_t> state,
                                                  std::optional<std::span<const std::uint32_t>> accepted) {
  AcquiredGil gil;
  PyObject* parser_state = proxy_.get();
  if (accepted) {
    parser_state = accepted_set(*accepted);
    if (parser_state == nullptr) return foreign_failure();
  } else {
    // The test is for presence, not for a non-zero number: state 0 is stored as 0, and only a
    // missing state becomes None.
    payload_of<ProxyPosition>(proxy_.get()) = state ? ProxyPosition(*state) : std::nullopt;
  }
  // `iterator_` is filled only after lex() and iter() have both succeeded. From then on lex() is
  // not called again, so the kind of parser state in that first call is the one the lexer keeps.
  if (!iterator_) {
    PyRef lex = PyRef::steal(PyObject_GetAttrString(lexer_.get(), "lex"));
    if (!lex) return foreign_failure();
    PyRef tokens = PyRef::steal(PyObject_CallFunctionObjArgs(lex.get(), lexer_state_.get(), parser_state, nullptr));
    if (!tokens) return foreign_failure();
    PyRef iterator = PyRef::steal(PyObject_GetIter(tokens.get()));
    if (!iterator) return foreign_failure();
    iterator_ = HeldObject(std::move(iterator));
  }
  PyRef token = PyRef::steal(PyIter_Next(iterator_.get()));
  if (!token) {
    // PyIter_Next gives null both at the end and on an error; a pending exception marks the error.
    if (PyErr_Occurred()) return foreign_failure();
    return CustomEnd{};
  }
  auto record = read_token(std::move(token));
  if (!record) return foreign_failure();
  return std::move(*record);
}

std::shared_ptr<PyCustomTokenSource> start_custom_source(PyObject* lexer, PyObject* text,
                                                         std::shared_ptr<const ParseTable> tables) {
  PyRef lexer_state_class = lexer_module_attribute("LexerState");
  if (!lexer_state_class) return nullptr;
  PyRef lexer_state = PyRef::steal(PyObject_CallFunctionObjArgs(lexer_state_class.get(), text, nullptr));
  if (!lexer_state) return nullptr;
  // The proxy is made even for a parse whose pulls carry accepted terminals, because that choice
  // shows only at the first pull.
  PyRef proxy =
      PyRef::steal(new_native_object<ProxyPosition>(native_class(NativeClass::ParserStateProxy), std::nullopt));
  if (!proxy) return nullptr;
  return std::make_shared<PyCustomTokenSource>(PyRef::borrow(lexer), std::move(lexer_state), std::move(proxy),
                                               std::move(tables));
}

// One forward pass: each engine token takes the earliest unused yield with its key that lies after
// the previous match. With yields A, B, A (indices 0, 1, 2) and result tokens B, A, the B takes 1,
// and the A skips index 0 and takes 2.
LeafObjects match_custom_tokens(std::span<const LexedToken> tokens, const ParseTable& tables,
                                const std::vector<YieldedToken>& yielded) {
  std::unordered_map<TokenKey, YieldIndices, TokenKeyHash> by_key;
  for (std::size_t k = 0; k < yielded.size(); ++k) {
    const YieldedToken& y = yielded[k];
    // Pushing in yield order keeps each index list increasing, which the skipping loop below
    // relies on. The keys view strings inside `yielded`, so it must not change while the map is in
    // use.
    by_key[TokenKey{y.type, y.text, y.positions}].indices.push_back(k);
  }
  LeafObjects leaves;
  const auto& names = tables.id_to_token;
  std::size_t allowed = 0;  // the smallest yield index still allowed
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const LexedToken& token = tokens[i];
    // A type id without a name cannot form a key. Such a token gets no leaf and does not move the
    // lower bound.
    if (token.type_id >= names.size()) continue;
    TokenKey key{names[token.type_id], token.text.view(), {}};
    const TokenPositions positions = token.positions();
    // Engine tokens mark a missing position with kAbsentPos and yielded ones with nullopt; without
    // this translation, tokens lacking positions would not match.
    for (std::size_t p = 0; p < positions.size(); ++p) {
      if (positions[p] != kAbsentPos) key.positions[p] = positions[p];
    }
    auto found = by_key.find(key);
    if (found == by_key.end()) continue;
    // Skipping entries for good is right because `allowed` never goes down: an index too small for
    // this token is too small for all later ones.
    YieldIndices& list = found->second;
    while (list.next < list.indices.size() && list.indices[list.next] < allowed) ++list.next;
    if (list.next == list.indices.size()) continue;
    const std::size_t k = list.indices[list.next++];
    // The leaf is filed under the token's index in the result, so tokens without a partner simply
    // have no entry.
    leaves.emplace(static_cast<std::uint32_t>(i), HeldObject(yielded[k].token.ref()));
    allowed = k + 1;
  }
  return leaves;
}

const ClassDefinition& parser_state_proxy_class() {
  static const ClassDefinition definition{
      "quenvik._native.ParserStateProxy",
      nullptr,
      "The live parser state handed to a custom lexer's lex(): its position is updated\n"
      "before every token pull (None while the Earley parser feeds eagerly).",
      native_object_size<ProxyPosition>(),
      NativeLifecycle<ProxyPosition>::kFlags,
      false,
      proxy_slots,
  };
  return definition;
}

}  // namespace quenvik::py
