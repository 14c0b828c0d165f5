// The four tree cursor classes and their constructors (see tree_cursors.h).
#include "python/tree/tree_cursors.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/borrow_flag.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/native_object.h"
#include "python/runtime/objects/tags.h"
#include "python/runtime/threads/gil.h"
#include "python/tree/names_filter.h"

namespace quenvik::py {
namespace {

// Lets Python step through a parse tree held in a native arena, one hit per `next()` call, in
// pre-order, post-order, descendants-first or leaf order. A constructor binds the start position
// and an optional name restriction, builds a state struct around shares of the arena and tables,
// and moves it into a Python object. Each later call reaches that state through `with_cursor`,
// which takes a borrow first, advances an explicit stack or index, and turns the position it stops
// at into a tuple. Pre-order walks delay pushing children until the following call, while subtree
// walks collect all their positions before the cursor exists.
constexpr std::uint32_t kRootPosition = 0xFFFFFFFFu;
// The data id that `cursor_find_data` gives a name that names nothing: no
// node has it.
constexpr DisplayId kNoDisplayId = 0xFFFFFFFCu;

// What every cursor walks: shares of the result and of the tables.
struct WalkedTree {
  // Shared ownership keeps the nodes and names alive for as long as the cursor, even after the
  // ParseTree object it came from has gone.
  std::shared_ptr<const TreeArena> arena;
  std::shared_ptr<const ParseTable> tables;

  // The root is stored beside the node array, not in it, so its reserved position is tested before
  // the bounds check. A position past the end gives null, which callers treat as "nothing there".
  const TreeValue* value_at(std::uint32_t position) const {
    if (position == kRootPosition) return &arena->root;
    if (position < arena->nodes.size()) return &arena->nodes[position];
    return nullptr;
  }
  // False for a leaf and for a position outside the arena alike; a caller that must tell the two
  // apart asks `value_at` as well.
  bool holds_tree(std::uint32_t position) const {
    const TreeValue* value = value_at(position);
    return value != nullptr && value->is(TreeValueKind::Tree);
  }
  // The Tree at a position the walk put there itself.
  const TreeNode& tree_at(std::uint32_t position, const char* invariant) const {
    // Positions reach this point only after `holds_tree` accepted them, so a failure means the
    // walk's own bookkeeping is broken. `invariant` names the broken rule in the message.
    const TreeValue* value = value_at(position);
    if (value == nullptr || !value->is(TreeValueKind::Tree)) throw InternalError(std::string("internal: ") + invariant);
    return value->tree();
  }
  // The position of child `index` of `node`.
  static std::uint32_t child_position(const TreeNode& node, std::uint32_t index) {
    // Children of a node lie side by side in the arena: with children_start 10, child 2 is at
    // position 12. The sum is formed in 64 bits and then narrowed to the position type.
    return static_cast<std::uint32_t>(std::uint64_t{node.children_start} + index);
  }

  // (_TREE_TAG, data name, children_start, children_len, meta_id).
  PyObject* descriptor(std::uint32_t position) const {
    // Gives a new reference, or null with an exception set. The kind is checked here too because
    // an unfiltered walk reaches this without going through `tree_at`.
    const TreeValue* value = value_at(position);
    if (value == nullptr || !value->is(TreeValueKind::Tree)) {
      PyErr_SetString(PyExc_SystemError, "cursor yielded a position that is not a Tree");
      return nullptr;
    }
    const TreeNode& node = value->tree();
    auto name = display_name_of(tables->display_names, node.data_id);
    if (!name) throw InternalError("internal: display id outside the display names");
    PyRef data = new_interned_str(*name);
    if (!data) return nullptr;
    return tree_descriptor_named(data.get(), node);
  }
  // (position, descriptor).
  PyObject* hit(std::uint32_t position) const {
    // PyTuple_Pack takes its own references to both items, so the PyRefs still release theirs on
    // every path, including when the tuple cannot be made.
    PyRef descriptor_object = PyRef::steal(descriptor(position));
    if (!descriptor_object) return nullptr;
    PyRef position_object = PyRef::steal(PyLong_FromUnsignedLong(position));
    if (!position_object) return nullptr;
    return PyTuple_Pack(2, position_object.get(), descriptor_object.get());
  }
  // With no filter the node is not looked at and `invariant` goes unused. With one, only the
  // integer data id is compared, so a rejected node costs no Python object.
  bool passes(const std::optional<NamesFilter>& filter, std::uint32_t position, const char* invariant) const {
    return !filter || filter->passes(tree_at(position, invariant).data_id);
  }
};

// One open node of a depth-first walk. `next_child` runs from 0 to children_len, and reaching
// children_len means that every child has been dealt with.
struct Frame {
  std::uint32_t position;
  std::uint32_t next_child;
};

// Pre-order state. `pending` means something only while `descent_pending` is true: it is the node
// popped last, whose children are not on the stack yet.
struct TopdownState {
  WalkedTree tree;
  std::vector<std::uint32_t> stack;  // the next to pop at the end
  bool descent_pending = false;
  std::uint32_t pending = 0;
  std::optional<NamesFilter> filter;
  std::uint64_t crossings = 0;
};

// The frames are the path from the start down to the node being worked on. A parent's `next_child`
// already points past the child whose frame lies above it.
struct PostorderState {
  WalkedTree tree;
  std::vector<Frame> frames;  // outermost first
  std::optional<NamesFilter> filter;
  std::uint64_t crossings = 0;
};

// `snapshot` does not change after construction. Entries 0 to next - 1 are still to come and are
// taken from the high end down, so `next` is both the count left and one past the next candidate.
struct SubtreesState {
  WalkedTree tree;
  std::vector<std::uint32_t> snapshot;
  std::optional<DisplayId> only_id;  // cursor_find_data
  std::size_t next = 0;              // entries not yet handed out
  std::optional<NamesFilter> filter;
  std::uint64_t crossings = 0;
};

// The same kind of frames as the post-order walk, but hits are the children that are not trees, so
// there is no names filter.
struct LeavesState {
  WalkedTree tree;
  std::vector<Frame> frames;
  std::uint64_t crossings = 0;
};

// The native part of a cursor's Python object: the walk, and the flag that each call on it must
// borrow first.
template <typename State>
struct CursorObject {
  BorrowFlag borrow;
  State state;

  explicit CursorObject(State walk) : state(std::move(walk)) {}
};

// Nothing here checks the type of `self`. It is right only because each method table is registered
// for the class built with the same State.
template <typename State>
CursorObject<State>& cursor_object(PyObject* self) {
  return payload_of<CursorObject<State>>(self);
}

// Bodies that move the walk take the borrow exclusively and those that only report take it shared.
// `use` stays alive until the body has returned, and when it cannot be had the state is left
// untouched.
template <typename State, typename F>
PyObject* with_cursor(PyObject* self, bool exclusive, F&& body) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto& object = cursor_object<State>(self);
    auto use = exclusive ? object.borrow.take_exclusive() : object.borrow.share();
    if (!use) return nullptr;
    return std::forward<F>(body)(object.state);
  });
}

// The state is moved all the way in, so a snapshot of a large tree is not copied. `which` must be
// the class defined for this State.
template <typename State>
PyObject* new_cursor(NativeClass which, State state) {
  return new_native_object<CursorObject<State>>(native_class(which), std::move(state));
}

// The count goes up at the start of each `next()`, so calls that give None or fail are included.
template <typename State>
PyObject* cursor_crossings(PyObject* self, void*) {
  return with_cursor<State>(self, false, [](State& s) { return PyLong_FromUnsignedLongLong(s.crossings); });
}

PyObject* position_list(const std::vector<std::uint32_t>& positions) {
  return new_list_of(positions.size(), [&](std::size_t i) { return PyLong_FromUnsignedLong(positions[i]); });
}

// The "k" format reads an unsigned long from the variable arguments, so the 32-bit fields must be
// widened explicitly.
PyObject* frame_list(const std::vector<Frame>& frames) {
  return new_list_of(frames.size(), [&](std::size_t i) {
    return Py_BuildValue("(kk)", static_cast<unsigned long>(frames[i].position),
                         static_cast<unsigned long>(frames[i].next_child));
  });
}

// --- CursorTopdown ---

PyObject* topdown_next(PyObject* self, PyObject*) {
  // For a root with Tree children A and B, the first call pops and gives the root; the second
  // pushes B, then A, and gives A. A node the filter rejects stays pending and is descended into
  // on the next turn of the loop, so a filter hides nodes but not their subtrees.
  return with_cursor<TopdownState>(self, true, [](TopdownState& s) -> PyObject* {
    ++s.crossings;
    for (;;) {
      if (s.descent_pending) {
        const TreeNode& node = s.tree.tree_at(s.pending, "pending position is a Tree");
        // Pushed last to first so that the first child ends up on top and is visited first. Leaves
        // never get onto the stack.
        for (std::uint32_t i = node.children_len; i-- > 0;) {
          const std::uint32_t child = WalkedTree::child_position(node, i);
          if (s.tree.holds_tree(child)) s.stack.push_back(child);
        }
        // Without this the same children would be pushed again on the next turn.
        s.descent_pending = false;
      }
      if (s.stack.empty()) Py_RETURN_NONE;
      const std::uint32_t position = s.stack.back();
      s.stack.pop_back();
      // Set before the hit is built, so the walk has already moved past this node if building the
      // tuple fails.
      s.descent_pending = true;
      s.pending = position;
      if (s.tree.passes(s.filter, position, "pending position is a Tree")) return s.tree.hit(position);
    }
  });
}

PyObject* topdown_skip_children(PyObject* self, PyObject*) {
  // Forgets the pending node without touching the stack, so its later siblings are still visited.
  // Before the first `next()`, or after the end, it changes nothing. Nodes the filter rejected
  // cannot be skipped this way, as they are expanded within the same `next()`.
  return with_cursor<TopdownState>(self, true, [](TopdownState& s) -> PyObject* {
    s.descent_pending = false;
    Py_RETURN_NONE;
  });
}

PyObject* topdown_stack(PyObject* self, PyObject*) {
  return with_cursor<TopdownState>(self, false, [](TopdownState& s) {
    // The vector pops from its end, so it is copied in reverse: an inner stack of 7, 4 is reported
    // as 4, 7.
    return position_list(std::vector<std::uint32_t>(s.stack.rbegin(), s.stack.rend()));
  });
}

// --- CursorPostorder ---

PyObject* postorder_next(PyObject* self, PyObject*) {
  // Each turn either moves on by one child of the innermost frame or, when none is left, closes
  // that frame and offers its node. With children_start 3 and two children, a leaf at 3 is passed
  // over, a Tree at 4 is opened and given first, and the parent follows.
  return with_cursor<PostorderState>(self, true, [](PostorderState& s) -> PyObject* {
    ++s.crossings;
    while (!s.frames.empty()) {
      Frame& top = s.frames.back();
      const TreeNode& node = s.tree.tree_at(top.position, "framed position is a Tree");
      if (top.next_child < node.children_len) {
        // The index advances before the push because push_back may reallocate the frames and leave
        // `top` dangling. For the same reason the loop starts afresh right after it.
        const std::uint32_t child = WalkedTree::child_position(node, top.next_child++);
        if (s.tree.holds_tree(child)) s.frames.push_back({child, 0});
        continue;
      }
      // Copied out because pop_back destroys the frame that `top` refers to.
      const std::uint32_t position = top.position;
      s.frames.pop_back();
      if (s.tree.passes(s.filter, position, "framed position is a Tree")) return s.tree.hit(position);
    }
    Py_RETURN_NONE;
  });
}

// Serves both states that keep frames. After a post-order hit the node's own frame is already
// closed and only its ancestors remain; after a leaf hit the innermost frame is the leaf's parent,
// with its index one past the leaf.
template <typename State>
PyObject* cursor_frames(PyObject* self, PyObject*) {
  return with_cursor<State>(self, false, [](State& s) { return frame_list(s.frames); });
}

// --- CursorSubtrees ---

// Breadth-first from `start`, children last to first. In a tree the engine
// made every node has one parent, so the queue never outgrows the arena; a
// hand-built arena that shares or cycles would make it grow without end.
// The walk holds the lock over a whole subtree: it gives other threads their
// turns and runs due signal handlers as it goes (none: what one raised is
// set).
std::optional<std::vector<std::uint32_t>> snapshot_subtrees(const WalkedTree& tree, std::uint32_t start) {
  std::vector<std::uint32_t> queue;
  // A start that is not a Tree gives an empty queue, which is a finished walk and not the failure
  // that nullopt stands for.
  if (!tree.holds_tree(start)) return queue;
  queue.push_back(start);
  // One more than the node count, since the root is a position outside the array. A longer queue
  // proves that some position was queued twice.
  const std::size_t limit = tree.arena->nodes.size() + 1;
  PythonTurns turns;
  // Walks by index because the queue grows inside the loop, which would invalidate iterators.
  // `node` refers into the arena, so it stays valid across the pushes.
  for (std::size_t k = 0; k < queue.size(); ++k) {
    if (!turns.tick()) return std::nullopt;
    const TreeNode& node = tree.tree_at(queue[k], "queued position is a Tree");
    // The queue is later read from its end, so adding children last to first brings them out first
    // to last. If the root has A and B, and A has A1 and A2, the queue is root, B, A, A2, A1, and
    // the hits are A1, A2, A, B, root.
    for (std::uint32_t i = node.children_len; i-- > 0;) {
      const std::uint32_t child = WalkedTree::child_position(node, i);
      if (tree.holds_tree(child)) queue.push_back(child);
    }
    if (queue.size() > limit)
      throw InternalError("internal: tree cursor: aliased or cyclic hand-built arena is unsupported");
  }
  return queue;
}

PyObject* subtrees_next(PyObject* self, PyObject*) {
  return with_cursor<SubtreesState>(self, true, [](SubtreesState& s) -> PyObject* {
    // `only_id` and `filter` are separate tests: the first jumps straight to the next matching
    // entry, the second is applied to whichever entry was reached.
    ++s.crossings;
    while (s.next > 0) {
      if (s.only_id) {
        // Searches downwards from the entry below `next`. For data ids 5, 7, 5 and a wanted id of
        // 5, the calls stop at index 2, then at index 0, and then give None.
        std::size_t k = s.next;
        bool found = false;
        while (k-- > 0) {
          if (s.tree.tree_at(s.snapshot[k], "queued position is a Tree").data_id == *s.only_id) {
            found = true;
            break;
          }
        }
        // Index k becomes the new count left, so entries k and above are finished. With no match
        // the count drops to 0, so later calls return at once and `remaining()` is empty.
        s.next = found ? k : 0;
        if (!found) break;
      } else {
        --s.next;
      }
      const std::uint32_t position = s.snapshot[s.next];
      if (s.tree.passes(s.filter, position, "queued position is a Tree")) return s.tree.hit(position);
    }
    Py_RETURN_NONE;
  });
}

PyObject* subtrees_remaining(PyObject* self, PyObject*) {
  return with_cursor<SubtreesState>(self, false, [](SubtreesState& s) {
    // The last `next` elements of the reversed snapshot are its first `next` entries, seen in
    // visit order: for root, B, A with 2 left this gives B, root. Neither the filter nor the
    // single data id is applied.
    std::vector<std::uint32_t> rest(s.snapshot.rend() - static_cast<std::ptrdiff_t>(s.next), s.snapshot.rend());
    return position_list(rest);
  });
}

// --- CursorLeaves ---

PyObject* leaves_next(PyObject* self, PyObject*) {
  // A Tree child is opened before its later siblings are looked at, which is what keeps the leaves
  // in document order.
  return with_cursor<LeavesState>(self, true, [](LeavesState& s) -> PyObject* {
    ++s.crossings;
    while (!s.frames.empty()) {
      Frame& top = s.frames.back();
      const TreeNode& node = s.tree.tree_at(top.position, "framed position is a Tree");
      // Equality is enough, because the index starts at 0 and rises by one at a time. A node
      // without children is closed at once.
      if (top.next_child == node.children_len) {
        s.frames.pop_back();
        continue;
      }
      // Advanced before the child is examined, so every path below, a failed one included, leaves
      // the walk past this child.
      const std::uint32_t index = top.next_child++;
      const std::uint32_t child = WalkedTree::child_position(node, index);
      // `holds_tree` is false for a missing value too, so without this test a child position
      // outside the arena would be reported as a leaf.
      if (s.tree.value_at(child) == nullptr) continue;
      if (s.tree.holds_tree(child)) {
        s.frames.push_back({child, 0});
        continue;
      }
      const std::uint32_t parent = top.position;
      // Built anew for each leaf, even for neighbours under one parent. The "O" format adds a
      // reference of its own, so the PyRef still releases this one.
      PyRef descriptor = PyRef::steal(s.tree.descriptor(parent));
      if (!descriptor) return nullptr;
      return Py_BuildValue("(kOk)", static_cast<unsigned long>(parent), descriptor.get(),
                           static_cast<unsigned long>(index));
    }
    Py_RETURN_NONE;
  });
}

// --- classes ---

template <typename State>
PyGetSetDef* crossings_getset() {
  // The type keeps pointing at this table, so it needs static storage. Each State gets its own,
  // since the getter is compiled for that State.
  static PyGetSetDef getset[] = {
      {"crossings", cursor_crossings<State>, nullptr, "How many times next() was called.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  return getset;
}

// `result` must be a string literal, as it is joined to its neighbours at compile time. The part
// before "--" is the signature that CPython takes out of the docstring.
#define QV_NEXT_DOC(result) "next($self)\n--\n\nThe next hit, " result ", or None once the walk is over."

PyMethodDef topdown_methods[] = {
    {"next", method_function(topdown_next), METH_NOARGS, QV_NEXT_DOC("(position, tree descriptor)")},
    {"skip_children", method_function(topdown_skip_children), METH_NOARGS,
     "skip_children($self)\n--\n\nLeaves the children of the node last handed out unvisited."},
    {"stack", method_function(topdown_stack), METH_NOARGS,
     "stack($self)\n--\n\nThe positions still to visit, the next first (without the pending children)."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef postorder_methods[] = {
    {"next", method_function(postorder_next), METH_NOARGS, QV_NEXT_DOC("(position, tree descriptor)")},
    {"frames", method_function(cursor_frames<PostorderState>), METH_NOARGS,
     "frames($self)\n--\n\nThe open (position, next child index) frames, outermost first."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef subtrees_methods[] = {
    {"next", method_function(subtrees_next), METH_NOARGS, QV_NEXT_DOC("(position, tree descriptor)")},
    {"remaining", method_function(subtrees_remaining), METH_NOARGS,
     "remaining($self)\n--\n\nThe positions not yet handed out, in visit order, unfiltered."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef leaves_methods[] = {
    {"next", method_function(leaves_next), METH_NOARGS,
     QV_NEXT_DOC("(parent position, parent's tree descriptor, child index)")},
    {"frames", method_function(cursor_frames<LeavesState>), METH_NOARGS,
     "frames($self)\n--\n\nThe open (position, next child index) frames, outermost first."},
    {nullptr, nullptr, 0, nullptr},
};

#undef QV_NEXT_DOC

template <typename State>
ClassDefinition cursor_definition(const char* name, const char* doc, PyMethodDef* methods) {
  // Initialised once for each State, with the `methods` of the first call. A second class over the
  // same State would therefore get the first one's methods, so every class needs its own State
  // type.
  static const PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(NativeLifecycle<CursorObject<State>>::dealloc)},
      {Py_tp_methods, methods},
      {Py_tp_getset, crossings_getset<State>()},
  };
  return {name,  nullptr, doc, native_object_size<CursorObject<State>>(), NativeLifecycle<CursorObject<State>>::kFlags,
          false, slots};
}

// --- constructors ---

WalkedTree walked(const ParseTreeData& tree) { return {tree.arena, tree.tables}; }

// Binds (start[, second]) and converts `start`; the second argument is left
// as given (borrowed, null when absent).
bool bind_start(const char* method, const char* second, std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, std::uint32_t& start, PyObject*& extra) {
  // Starts as null so that an optional argument the caller left out reads as null afterwards.
  PyObject* bound[2] = {nullptr, nullptr};
  bool ok = false;
  // Without a second name the signature and the span both cover `start` alone, and `extra` comes
  // out null.
  if (second != nullptr) {
    const Signature signature{method, {"start", second}, required};
    ok = bind_arguments(signature, args, nargs, kwnames, std::span<PyObject*>(bound, 2));
  } else {
    const Signature signature{method, {"start"}, required};
    ok = bind_arguments(signature, args, nargs, kwnames, std::span<PyObject*>(bound, 1));
  }
  if (!ok) return false;
  // Only the conversion to 32 bits is checked here. A start that is out of range or is a leaf is
  // accepted, and the walk is simply empty.
  auto position = u32_argument(bound[0], "start");
  if (!position) return false;
  start = *position;
  extra = bound[1];
  return true;
}

// The names filter of an optional `names` argument; false with the
// exception set.
bool optional_filter(const ParseTreeData& tree, PyObject* names, std::optional<NamesFilter>& filter) {
  // Success with `filter` left empty means that every node passes, so None and an absent argument
  // are the same.
  if (names == nullptr || names == Py_None) return true;
  filter = names_filter(*tree.tables, names, "names");
  return filter.has_value();
}

// No frames at all is the finished state, so the first `next()` on a start that is not a Tree
// gives None.
std::vector<Frame> initial_frames(const WalkedTree& tree, std::uint32_t start) {
  if (!tree.holds_tree(start)) return {};
  return {Frame{start, 0}};
}

// A cursor of a walk with an optional names filter: (start, names=None)
// bound and converted, then `begin(state, start)` opens the walk (false with
// the exception set when a signal handler raised meanwhile).
template <typename State, typename Begin>
PyObject* make_filtered(const char* method, NativeClass which, const ParseTreeData& tree, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames, Begin&& begin) {
  // The order matters: `begin` reads `state.tree`, so that is set first, and the Python object is
  // made last, so no failure leaves a half-opened cursor behind.
  std::uint32_t start = 0;
  PyObject* names = nullptr;
  if (!bind_start(method, "names", 1, args, nargs, kwnames, start, names)) return nullptr;
  State state;
  state.tree = walked(tree);
  if (!optional_filter(tree, names, state.filter)) return nullptr;
  if (!begin(state, start)) return nullptr;
  return new_cursor(which, std::move(state));
}

}  // namespace

PyObject* make_cursor_leaves(const ParseTreeData& tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint32_t start = 0;
  PyObject* unused = nullptr;
  if (!bind_start("cursor_leaves", nullptr, 1, args, nargs, kwnames, start, unused)) return nullptr;
  // The frames are filled in afterwards because `initial_frames` needs the tree already in the
  // state.
  LeavesState state{walked(tree), {}, 0};
  state.frames = initial_frames(state.tree, start);
  return new_cursor(NativeClass::CursorLeaves, std::move(state));
}

PyObject* make_cursor_topdown(const ParseTreeData& tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return make_filtered<TopdownState>("cursor_topdown", NativeClass::CursorTopdown, tree, args, nargs, kwnames,
                                     [](TopdownState& state, std::uint32_t start) {
                                       // Only the start is pushed, so it is the first candidate
                                       // itself, and its children wait for a later turn.
                                       if (state.tree.holds_tree(start)) state.stack.push_back(start);
                                       return true;
                                     });
}

PyObject* make_cursor_postorder(const ParseTreeData& tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return make_filtered<PostorderState>("cursor_postorder", NativeClass::CursorPostorder, tree, args, nargs, kwnames,
                                       [](PostorderState& state, std::uint32_t start) {
                                         state.frames = initial_frames(state.tree, start);
                                         return true;
                                       });
}

PyObject* make_cursor_subtrees(const ParseTreeData& tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return make_filtered<SubtreesState>("cursor_subtrees", NativeClass::CursorSubtrees, tree, args, nargs, kwnames,
                                      [](SubtreesState& state, std::uint32_t start) {
                                        // The whole subtree is walked now, whatever the filter
                                        // says; the filter is applied only as hits are pulled.
                                        auto snapshot = snapshot_subtrees(state.tree, start);
                                        if (!snapshot) return false;
                                        state.snapshot = std::move(*snapshot);
                                        // Begins one past the last entry, as the snapshot is
                                        // handed out from its end.
                                        state.next = state.snapshot.size();
                                        return true;
                                      });
}

PyObject* make_cursor_find_data(const ParseTreeData& tree, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::uint32_t start = 0;
  PyObject* name_object = nullptr;
  // Both arguments are required here, so `name_object` is not null once binding has succeeded.
  if (!bind_start("cursor_find_data", "name", 2, args, nargs, kwnames, start, name_object)) return nullptr;
  auto name = str_argument(name_object, "name");
  if (!name) return nullptr;
  SubtreesState state;
  state.tree = walked(tree);
  // A name the tables do not know is no error: it becomes an id that matches no node, and the
  // first `next()` searches the snapshot and gives None. `filter` stays empty, so the id is the
  // only test.
  state.only_id = name_to_display_id(tree.tables->display_names, *name).value_or(kNoDisplayId);
  auto snapshot = snapshot_subtrees(state.tree, start);
  if (!snapshot) return nullptr;
  state.snapshot = std::move(*snapshot);
  state.next = state.snapshot.size();
  return new_cursor(NativeClass::CursorSubtrees, std::move(state));
}

const ClassDefinition& cursor_topdown_class() {
  // Built at the first call and kept for the life of the process, so the returned reference stays
  // valid. The other three class functions work the same way.
  static const ClassDefinition definition = cursor_definition<TopdownState>(
      "quenvik._native.CursorTopdown",
      "A live pre-order walk (the order of the tree class's iter_subtrees_topdown); the\n"
      "children of a node are pushed at the next call, so they can still be skipped.",
      topdown_methods);
  return definition;
}

const ClassDefinition& cursor_postorder_class() {
  static const ClassDefinition definition = cursor_definition<PostorderState>(
      "quenvik._native.CursorPostorder", "A post-order depth-first walk, the order of a recursive visitor's visit.",
      postorder_methods);
  return definition;
}

const ClassDefinition& cursor_subtrees_class() {
  static const ClassDefinition definition = cursor_definition<SubtreesState>(
      "quenvik._native.CursorSubtrees",
      "Subtrees in the order of the tree class's iter_subtrees, with an optional native data\n"
      "filter (one data id or a mask of names). The walk is a snapshot taken when the cursor\n"
      "is made.",
      subtrees_methods);
  return definition;
}

const ClassDefinition& cursor_leaves_class() {
  static const ClassDefinition definition = cursor_definition<LeavesState>(
      "quenvik._native.CursorLeaves",
      "The leaves that are not trees, in the order of the tree class's scan_values. Each hit\n"
      "is (parent_pos, parent_descriptor, child_idx); the value itself is read on the Python\n"
      "side from the parent's children, so it is the tree's own child and a Python predicate\n"
      "sees it live.",
      leaves_methods);
  return definition;
}

}  // namespace quenvik::py
