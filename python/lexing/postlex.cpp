// The Python post-lexer bridge: binding, one pull of a stream, the PyUpstream
// iterator and the per-thread table of streams being pulled.
#include "python/lexing/postlex.h"

#include <cxxabi.h>

#include <atomic>
#include <optional>
#include <utility>

#include "engine/base/quoted.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/class_registry.h"
#include "python/runtime/objects/native_object.h"
#include "python/runtime/threads/gil.h"
#include "python/token/fast_token_data.h"
#include "python/token/token_reading.h"

namespace quenvik::py {
namespace {

// Shared by a stream and the PyUpstream that its process() reads. It holds
// no reference to the post-lexer's shared record: a post-lexer that keeps its
// stream (self.stream = stream) would otherwise keep itself alive through a
// native reference that no collector slot may visit (the Tolm object visits
// the shared record already).
struct PostLexStreamState {
  std::uint64_t id = 0;
  OwnedLock pending_lock{"delivered"};
  // The upstream error that next() raised last, with the exception it raised.
  std::optional<std::pair<ParseError, HeldObject>> pending;
  std::shared_ptr<const PostLexTables> tables;
  std::shared_ptr<ThreadErrorSlot> error_slot;
  std::atomic<bool> finished{false};
  bool clear_parked = false;
  // The text that the upstream's errors carry, as one str for all of them
  // (set at the first error; read only inside a pull).
  std::optional<ErrorText> error_text;

  // Takes the pending error out; the caller releases it after the lock.
  std::optional<std::pair<ParseError, HeldObject>> take_pending() {
    auto guard = pending_lock.lock();
    return std::exchange(pending, std::nullopt);
  }
};

std::atomic<std::uint64_t> next_stream_id{1};

// A stream this thread is pulling from: the engine's upstream of the current
// pull, and whether next() is inside it. Windows are scoped objects on the
// native stack, each linked to the one it encloses, so the thread's record
// is a plain pointer: a thread-local with a destructor would be registered
// with the C library on its first use, which allocates and aborts the
// process when memory is short.
class LiveWindow;
constinit thread_local LiveWindow* innermost_window = nullptr;

// Registers a stream for the length of one pull.
class LiveWindow {
 public:
  LiveWindow(std::uint64_t id, PostLexUpstream& upstream) noexcept
      : id(id), upstream(&upstream), outer_(innermost_window) {
    innermost_window = this;
  }
  LiveWindow(const LiveWindow&) = delete;
  LiveWindow& operator=(const LiveWindow&) = delete;
  ~LiveWindow() {
    // Scopes end innermost first; the walk only guards that assumption.
    for (LiveWindow** link = &innermost_window; *link != nullptr; link = &(*link)->outer_) {
      if (*link == this) {
        *link = outer_;
        return;
      }
    }
  }

  // The innermost window of stream `id` on this thread, or null.
  static LiveWindow* find(std::uint64_t id) noexcept {
    for (LiveWindow* window = innermost_window; window != nullptr; window = window->outer_) {
      if (window->id == id) return window;
    }
    return nullptr;
  }

  const std::uint64_t id;
  PostLexUpstream* const upstream;
  bool in_use = false;

 private:
  LiveWindow* outer_;
};

void unregister_live_generator(PostLexStreamState& state, PostLexShared& shared) {
  state.finished.store(true, std::memory_order_release);
  HeldObject removed;
  {
    auto guard = shared.live_lock.lock();
    auto it = shared.live.find(state.id);
    if (it == shared.live.end()) return;
    removed = std::move(it->second);
    shared.live.erase(it);
  }
}

// --- PyUpstream ---

using StreamStateShare = std::shared_ptr<PostLexStreamState>;

// The upstream's own reference to the Token class, which it visits.
struct UpstreamPayload {
  StreamStateShare state;
  HeldObject token_class;
};

PyRef new_py_upstream(StreamStateShare state, PyRef token_class) {
  return PyRef::steal(new_native_object<UpstreamPayload>(
      native_class(NativeClass::PyUpstream), UpstreamPayload{std::move(state), HeldObject(std::move(token_class))}));
}

int traverse_upstream(UpstreamPayload& payload, visitproc visit, void* arg) {
  Py_VISIT(payload.token_class.get());
  PostLexStreamState& state = *payload.state;
  auto guard = state.pending_lock.try_lock();
  if (guard && state.pending) Py_VISIT(state.pending->second.get());
  return 0;
}

int clear_upstream(UpstreamPayload& payload) {
  return guarded(-1, [&] {
    auto taken = payload.state->take_pending();
    return 0;
  });
}

using UpstreamLifecycle = NativeLifecycle<UpstreamPayload, traverse_upstream, clear_upstream>;

PyObject* upstream_iter(PyObject* self) { return Py_NewRef(self); }

// An unexpected-characters error outside the kept text cannot be shown with
// its text: it becomes a plain message.
ParseError reword_outside_text(ParseError error, std::string_view text) {
  const auto* e = error.get_if<ParseError::UnexpectedCharacters>();
  if (e == nullptr || e->char_pos < text.size()) return error;
  return ParseError::callback("No terminal matches " + debug_quoted_char(e->char_) + " at position " +
                              std::to_string(e->char_pos));
}

PyObject* position_or_none(Pos value) {
  if (value == kAbsentPos) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(value);
}

// The Token for an upstream token: Token(type, value, start_pos, line,
// column, end_line, end_column, end_pos).
PyObject* make_stream_token(const PostLexStreamState& state, PyObject* token_class, const LexedToken& token) {
  const auto& names = state.tables->names;
  PyRef type = new_str(token.type_id < names.size() ? std::string_view(names[token.type_id]) : std::string_view());
  if (!type) return nullptr;
  PyRef value = new_str(token.text.view());
  if (!value) return nullptr;
  PyRef arguments = PyRef::steal(PyTuple_New(8));
  if (!arguments) return nullptr;
  PyTuple_SetItem(arguments.get(), 0, type.release());
  PyTuple_SetItem(arguments.get(), 1, value.release());
  const Pos positions[] = {token.start_pos, token.line, token.column, token.end_line, token.end_column, token.end_pos};
  for (Py_ssize_t i = 0; i < 6; ++i) {
    PyObject* position = position_or_none(positions[i]);
    if (position == nullptr) return nullptr;
    PyTuple_SetItem(arguments.get(), i + 2, position);
  }
  return PyObject_Call(token_class, arguments.get(), nullptr);
}

PyObject* upstream_next(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    UpstreamPayload& payload = payload_of<UpstreamPayload>(self);
    PostLexStreamState& state = *payload.state;
    if (state.finished.load(std::memory_order_acquire)) return nullptr;
    if (state.clear_parked) state.error_slot->clear();
    LiveWindow* live = LiveWindow::find(state.id);
    if (live == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "postlex stream used outside its parse");
      return nullptr;
    }
    if (live->in_use) {
      PyErr_SetString(PyExc_RuntimeError, "postlex stream re-entered while in use");
      return nullptr;
    }
    live->in_use = true;
    PostLexUpstream& upstream = *live->upstream;
    // The window belongs to a native frame below this call on the same
    // thread, so it outlives the pull.
    struct InUse {
      LiveWindow* window;
      ~InUse() { window->in_use = false; }
    };
    // The parse's text, which the engine run below this call holds.
    std::string_view text;
    StreamToken pulled;
    {
      InUse in_use{live};
      pulled = next_stream_token(upstream);
      if (!pulled) text = upstream_text(upstream);
    }
    if (pulled) {
      if (!*pulled) return nullptr;  // the end of the input
      return make_stream_token(state, payload.token_class.get(), **pulled);
    }
    state.finished.store(true, std::memory_order_release);
    PyRef exception;
    if (state.clear_parked) exception = state.error_slot->take();
    if (!exception) {
      if (!state.error_text) state.error_text.emplace(text);
      exception = map_parse_error(reword_outside_text(pulled.error(), text), *state.error_text, true);
    }
    std::optional<std::pair<ParseError, HeldObject>> replaced;
    {
      auto guard = state.pending_lock.lock();
      replaced = std::exchange(state.pending,
                               std::make_pair(std::move(pulled.error()), HeldObject(PyRef::borrow(exception.get()))));
    }
    return raise_exception(std::move(exception));
  });
}

const PyType_Slot upstream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(UpstreamLifecycle::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(UpstreamLifecycle::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(UpstreamLifecycle::clear)},
    {Py_tp_iter, reinterpret_cast<void*>(upstream_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(upstream_next)},
};

// --- the stream ---

class PyPostLexStream final : public PostLexProcessor {
 public:
  PyPostLexStream(std::shared_ptr<PostLexStreamState> state, std::shared_ptr<PostLexShared> shared)
      : state_(std::move(state)), shared_(std::move(shared)) {}
  PyPostLexStream(const PyPostLexStream&) = delete;
  PyPostLexStream& operator=(const PyPostLexStream&) = delete;
  ~PyPostLexStream() override;

  std::expected<bool, ParseError> postlex_next(PostLexUpstream& upstream, std::deque<LexedToken>& queue) override;
  // A running Python iterator cannot be copied.
  std::unique_ptr<PostLexProcessor> clone_postlex() const override { return nullptr; }

 private:
  // The iterator of this stream, started on the first pull; null with the
  // exception set when starting it failed.
  PyRef iterator();
  std::expected<bool, ParseError> convert_item(PyObject* item, std::deque<LexedToken>& queue);
  ParseError finish(PyRef exception);

  std::shared_ptr<PostLexStreamState> state_;
  std::shared_ptr<PostLexShared> shared_;
};

PyPostLexStream::~PyPostLexStream() {
  if (!Py_IsInitialized()) return;
  AcquiredGil gil;
  try {
    unregister_live_generator(*state_, *shared_);
    auto taken = state_->take_pending();
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  } catch (...) {
    // A poisoned lock: the stream's Python objects stay with the shared
    // records, which release them when they go.
  }
}

PyRef PyPostLexStream::iterator() {
  PostLexShared& shared = *shared_;
  {
    auto guard = shared.live_lock.lock();
    auto it = shared.live.find(state_->id);
    if (it != shared.live.end()) return it->second.ref();
  }
  auto pending = state_->take_pending();
  pending.reset();
  state_->finished.store(false, std::memory_order_release);
  PyRef upstream = new_py_upstream(state_, shared.token_class.ref());
  if (!upstream) return {};
  PyRef process = PyRef::steal(PyObject_GetAttrString(shared.postlex.get(), "process"));
  if (!process) return {};
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(process.get(), upstream.get(), nullptr));
  if (!result) return {};
  PyRef iterator = PyRef::steal(PyObject_GetIter(result.get()));
  if (!iterator) return {};
  HeldObject replaced;
  {
    auto guard = shared.live_lock.lock();
    HeldObject& slot = shared.live[state_->id];
    replaced = std::move(slot);
    slot = HeldObject(PyRef::borrow(iterator.get()));
  }
  return iterator;
}

std::expected<bool, ParseError> PyPostLexStream::postlex_next(PostLexUpstream& upstream,
                                                              std::deque<LexedToken>& queue) {
  LiveWindow window(state_->id, upstream);
  AcquiredGil gil;
  // Handlers due since the last pull run here, not inside the post-lexer,
  // whose exceptions the parse may hand to on_error.
  raise_pending_signals();
  PyRef iterator = this->iterator();
  if (!iterator) return std::unexpected(finish(fetch_exception()));
  PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
  if (!item) {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_StopIteration))
      return std::unexpected(finish(fetch_exception()));
    PyErr_Clear();
    unregister_live_generator(*state_, *shared_);
    return false;
  }
  return convert_item(item.get(), queue);
}

std::expected<bool, ParseError> PyPostLexStream::convert_item(PyObject* item, std::deque<LexedToken>& queue) {
  PyRef type = PyRef::steal(PyObject_GetAttrString(item, "type"));
  if (!type) return std::unexpected(finish(fetch_exception()));
  auto name = coerce_token_type(type.get());
  if (!name) return std::unexpected(finish(fetch_exception()));
  const auto& ids = state_->tables->ids;
  auto id = ids.find(*name);
  if (id == ids.end()) {
    unregister_live_generator(*state_, *shared_);
    return std::unexpected(ParseError::postlex("postlex yielded a token of type " + message_excerpt(*name) +
                                               ", which is not a terminal in the grammar"));
  }
  std::optional<std::string> text;
  if (PyRef value = PyRef::steal(PyObject_GetAttrString(item, "value"))) {
    if (PyUnicode_Check(value.get())) {
      if (auto utf8 = utf8_view(value.get())) text = std::string(*utf8);
    } else {
      text = py_str_text(value.get());
    }
  } else {
    if (!discard_ordinary_exception()) return std::unexpected(finish(fetch_exception()));
    text = py_str_text(item);
  }
  if (!text) return std::unexpected(finish(fetch_exception()));
  TokenPositions positions;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    positions[i] = read_position_attribute(item, kPositionAttributes[i]).value_or(kAbsentPos);
    if (PyErr_Occurred()) return std::unexpected(finish(fetch_exception()));
  }
  queue.emplace_back(std::string_view(*text), id->second, positions);
  return true;
}

ParseError PyPostLexStream::finish(PyRef exception) {
  unregister_live_generator(*state_, *shared_);
  auto pending = state_->take_pending();
  if (pending && pending->second.get() == exception.get()) {
    state_->error_slot->park(std::move(exception));
    return std::move(pending->first);
  }
  pending.reset();
  state_->error_slot->park(std::move(exception));
  return ParseError::postlex("postlex process() raised (re-raised after parse)");
}

}  // namespace

int PostLexShared::traverse(visitproc visit, void* arg) {
  Py_VISIT(postlex.get());
  Py_VISIT(token_class.get());
  auto guard = live_lock.try_lock();
  if (!guard) return 0;
  for (const auto& [id, iterator] : live) Py_VISIT(iterator.get());
  return 0;
}

PyPostLex::PyPostLex(std::vector<std::string> always_accept, std::shared_ptr<PostLexShared> shared,
                     std::shared_ptr<ThreadErrorSlot> error_slot, bool clear_parked)
    : always_accept_(std::move(always_accept)),
      shared_(std::move(shared)),
      error_slot_(std::move(error_slot)),
      clear_parked_(clear_parked) {}

std::expected<std::unique_ptr<PostLexProcessor>, std::string> PyPostLex::bind_postlex(
    std::span<const std::string> names) const {
  std::shared_ptr<const PostLexTables> tables;
  {
    auto guard = tables_lock_.lock();
    if (!tables_ || tables_->names.size() != names.size()) {
      auto made = std::make_shared<PostLexTables>();
      made->names.assign(names.begin(), names.end());
      for (std::size_t id = 0; id < names.size(); ++id) made->ids[names[id]] = static_cast<std::uint32_t>(id);
      tables_ = std::move(made);
    }
    tables = tables_;
  }
  auto state = std::make_shared<PostLexStreamState>();
  state->id = next_stream_id.fetch_add(1, std::memory_order_relaxed);
  state->tables = std::move(tables);
  state->error_slot = error_slot_;
  state->clear_parked = clear_parked_;
  return std::make_unique<PyPostLexStream>(std::move(state), shared_);
}

const ClassDefinition& py_upstream_class() {
  static const ClassDefinition definition{
      "quenvik.PyUpstream",
      nullptr,
      "What `process()` iterates: `__next__` pulls ONE token from the live source.",
      native_object_size<UpstreamPayload>(),
      UpstreamLifecycle::kFlags,
      false,
      upstream_slots,
  };
  return definition;
}

}  // namespace quenvik::py
