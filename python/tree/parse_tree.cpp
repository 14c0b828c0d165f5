// The ParseTree class: its methods over the descriptors, the eager build,
// the containment test of the native transformer drive, and the object's
// life. The loops over many values of a result (the children of one node,
// which an explicit tree's `_ambig` gives by the hundred thousand, a whole
// tree) hold the interpreter lock: they give other threads their turns and
// run due signal handlers as they go (PythonTurns), as Python code would.
#include "python/tree/parse_tree.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/borrow_flag.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/native_object.h"
#include "python/runtime/objects/tags.h"
#include "python/runtime/threads/gil.h"
#include "python/tree/host_object.h"
#include "python/tree/names_filter.h"
#include "python/tree/node_descriptors.h"
#include "python/tree/tree_cursors.h"

namespace quenvik::py {
namespace {

// The position that names the root value.
constexpr std::uint32_t kRootPosition = 0xFFFFFFFFu;

// Children from which a list of them is made with turns (a look at the
// clock each call would cost a fill of small nodes a tenth).
constexpr std::size_t kTurnsFromChildren = 1024;

// The payload of a ParseTree object. The methods read `data` under a shared use of `borrow`, and
// clear_tree replaces parts of it under an exclusive one, so a method never sees the result change
// while it runs.
struct ParseTreeObject {
  BorrowFlag borrow;
  ParseTreeData data;

  explicit ParseTreeObject(ParseTreeData result) : data(std::move(result)) {}
};

ParseTreeObject& tree_object(PyObject* self) { return payload_of<ParseTreeObject>(self); }

// The slice of a Tree's children; nullopt with SystemError when it leaves
// the node arena.
std::optional<std::pair<std::size_t, std::size_t>> children_slice(const TreeArena& arena, std::uint64_t start,
                                                                  std::uint64_t length) {
  // The parameters are 64 bits wide so that the sum of two 32-bit values cannot wrap: 0xFFFFFFFF +
  // 1 is 0x100000000 and fails the test, where a 32-bit sum would be 0 and pass. An empty slice
  // that starts exactly at the end of the arena is accepted.
  if (start + length > arena.nodes.size()) {
    raise_system_error("children slice out of arena bounds");
    return std::nullopt;
  }
  return std::pair{static_cast<std::size_t>(start), static_cast<std::size_t>(start + length)};
}

// Runs a method body under a shared use of the tree.
template <typename F>
PyObject* with_tree(PyObject* self, F&& body) {
  ParseTreeObject& object = tree_object(self);
  // The shared use covers the whole body, including argument conversion and the turns given to
  // other threads, because Python code that runs meanwhile could otherwise clear the tree and free
  // the arena being read.
  return with_shared_use(object.borrow, [&] { return std::forward<F>(body)(object.data); });
}

// --- methods ---

PyObject* tree_root(PyObject* self, PyObject*) {
  return with_tree(self, [](const ParseTreeData& data) { return node_descriptor(data, data.arena->root); });
}

PyObject* tree_node_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_tree(self, [&](const ParseTreeData& data) -> PyObject* {
    static const Signature signature{"node_at", {"pos"}, 1};
    PyObject* bound[1];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    auto pos = u32_argument(bound[0], "pos");
    if (!pos) return nullptr;
    // Tested before the bounds, since the root is stored beside the node array and its position
    // would fail the check below.
    if (*pos == kRootPosition) return node_descriptor(data, data.arena->root);
    if (*pos >= data.arena->nodes.size()) return raise_system_error("node_at: position out of arena bounds");
    return node_descriptor(data, data.arena->nodes[*pos]);
  });
}

PyObject* tree_children_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_tree(self, [&](const ParseTreeData& data) -> PyObject* {
    static const Signature signature{"children_of", {"start", "len"}, 2};
    PyObject* bound[2];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    auto start = u32_argument(bound[0], "start");
    if (!start) return nullptr;
    auto length = u32_argument(bound[1], "len");
    if (!length) return nullptr;
    auto slice = children_slice(*data.arena, *start, *length);
    if (!slice) return nullptr;
    // The list is made at full length with empty slots, one per child. A failure part way returns
    // null, and the PyRef frees the list with whatever slots were filled.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(slice->second - slice->first)));
    if (!list) return nullptr;
    std::optional<PythonTurns> turns;
    // A slice of 1023 children runs without turns, one of 1024 with them.
    if (slice->second - slice->first >= kTurnsFromChildren) turns.emplace();
    for (std::size_t i = slice->first; i < slice->second; ++i) {
      // A false tick ends the call with null, as an exception from a signal handler must reach the
      // caller.
      if (turns && !turns->tick()) return nullptr;
      PyObject* item = node_descriptor(data, data.arena->nodes[i]);
      if (item == nullptr) return nullptr;
      // PyList_SetItem takes over the new reference of `item`. The index is relative to the slice:
      // with start 40, arena position 42 goes to slot 2.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i - slice->first), item);
    }
    return list.release();
  });
}

PyObject* tree_node_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_tree(self, [&](const ParseTreeData& data) -> PyObject* {
    static const Signature signature{"node_meta", {"meta_id"}, 1};
    PyObject* bound[1];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    auto meta = u32_argument(bound[0], "meta_id");
    if (!meta) return nullptr;
    // Only ids that index the arena are accepted here; unlike meta_of, there is no id that stands
    // for absent positions. A stored meta whose positions are not known still gives None.
    if (*meta >= data.arena->metas.size()) return raise_system_error("meta id out of arena bounds");
    return meta_tuple(data.arena->metas[*meta]);
  });
}

// One open node of the eager build; a local of it, under the lock.
struct EagerFrame {
  // The first three members are the parts of the finished tuple, each owned by the frame, so
  // dropping the stack on an error releases the half-built tree.
  PyRef name;
  PyRef meta;
  PyRef children;
  // Absolute positions in the node arena, not offsets from the first child: `next` is the child to
  // handle next and `end` is one past the last.
  std::size_t next = 0;
  std::size_t end = 0;
};

// Gathers all that the node's tuple needs except its children, which the build loop appends. The
// slice is checked here once, so the loop can index the arena without a test per child. Nullopt
// means that an exception is set.
std::optional<EagerFrame> open_eager_frame(const ParseTreeData& data, const TreeNode& node) {
  EagerFrame frame;
  frame.meta = PyRef::steal(meta_of(*data.arena, node.meta));
  // Absent positions come back as the None object, so a null here is always an error.
  if (!frame.meta) return std::nullopt;
  auto slice = children_slice(*data.arena, node.children_start, node.children_len);
  if (!slice) return std::nullopt;
  frame.next = slice->first;
  frame.end = slice->second;
  frame.name = node_data_name(data, node.data_id);
  if (!frame.name) return std::nullopt;
  frame.children = PyRef::steal(PyList_New(0));
  if (!frame.children) return std::nullopt;
  return frame;
}

// Builds depth first with a stack of its own, so a deeply nested result cannot exhaust the C++
// call stack. A node's tuple is made once all its children are in its list, then appended to its
// parent's list. For a root with children [token, A], the token is appended, A is opened, filled
// and packed, A's tuple is appended, and the root is packed last.
PyObject* tree_build_eager(PyObject* self, PyObject*) {
  return with_tree(self, [](const ParseTreeData& data) -> PyObject* {
    const TreeArena& arena = *data.arena;
    // A result that is a single token, None or finished Python value has nothing to nest, so its
    // plain descriptor is returned.
    if (!arena.root.is(TreeValueKind::Tree)) return node_descriptor(data, arena.root);
    PyRef tag = etree_tag();
    std::vector<EagerFrame> stack;
    auto root = open_eager_frame(data, arena.root.tree());
    if (!root) return nullptr;
    stack.push_back(std::move(*root));
    // A whole tree of a long text takes seconds to make, all with the lock
    // held.
    PythonTurns turns;
    for (;;) {
      if (!turns.tick()) return nullptr;
      // Fetched anew each round, because a push may move the frames and a pop ends the top one. No
      // branch below uses `top` after either.
      EagerFrame& top = stack.back();
      if (top.next < top.end) {
        // `next` advances before a child tree is pushed, so the parent resumes with the following
        // child when that tree is done.
        const TreeValue& child = arena.nodes[top.next++];
        if (child.is(TreeValueKind::Tree)) {
          auto frame = open_eager_frame(data, child.tree());
          if (!frame) return nullptr;
          stack.push_back(std::move(*frame));
        } else {
          PyRef item = PyRef::steal(node_descriptor(data, child));
          // PyList_Append takes a reference of its own, so `item` drops its one at the end of the
          // block.
          if (!item || PyList_Append(top.children.get(), item.get()) < 0) return nullptr;
        }
        continue;
      }
      // The tuple holds its own references to the frame's parts, so the pop below does not free
      // them.
      PyRef node = PyRef::steal(PyTuple_Pack(4, tag.get(), top.name.get(), top.meta.get(), top.children.get()));
      if (!node) return nullptr;
      stack.pop_back();
      if (stack.empty()) return node.release();
      if (PyList_Append(stack.back().children.get(), node.get()) < 0) return nullptr;
    }
  });
}

PyObject* tree_display_names(PyObject* self, PyObject*) {
  return with_tree(self, [](const ParseTreeData& data) { return new_str_list(data.tables->display_names).release(); });
}

PyObject* tree_token_names(PyObject* self, PyObject*) {
  return with_tree(self, [](const ParseTreeData& data) { return new_str_list(data.tables->id_to_token).release(); });
}

// A flag per terminal id: the first terminal of each name given.
std::optional<std::vector<std::uint8_t>> terminal_flags(const ParseTable& tables, PyObject* names) {
  // Refuses a str for the same reason as names_filter: its characters would count as names.
  if (PyUnicode_Check(names) || !PySequence_Check(names)) {
    raise_conversion_error(names, "Sequence");
    reraise_as_argument_error("token_names");
    return std::nullopt;
  }
  std::vector<std::uint8_t> flags(tables.id_to_token.size(), 0);
  const Py_ssize_t size = PySequence_Size(names);
  if (size < 0) return std::nullopt;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(names, i));
    if (!item) return std::nullopt;
    auto name = str_argument(item.get(), "token_names");
    if (!name) return std::nullopt;
    // A linear search per name. The break keeps to the first terminal of that name, and a name
    // that matches no terminal sets no flag and is no error.
    for (std::size_t id = 0; id < flags.size(); ++id) {
      if (tables.id_to_token[id] == *name) {
        flags[id] = 1;
        break;
      }
    }
  }
  return flags;
}

// Resolves a frame's position back to its node. The frames hold positions because the bitset is
// indexed by them; only Trees are pushed, so the kind check guards that rule.
const TreeNode& framed_tree(const TreeArena& arena, std::uint32_t position) {
  const TreeValue& value = position == kRootPosition ? arena.root : arena.nodes.at(position);
  if (!value.is(TreeValueKind::Tree)) throw InternalError("internal: framed position is a Tree");
  return value.tree();
}

// Walks the tree in postorder with an explicit stack. A frame is hot when its own node is named in
// `data_names`, when a direct child is a wanted token, or when a child tree turned out hot. With
// root -> A -> B and a wanted token under B, B is popped hot and marks A, and A marks the root.
// Only Trees get bits; a token's own position stays 0.
PyObject* tree_containment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_tree(self, [&](const ParseTreeData& data) -> PyObject* {
    static const Signature signature{"containment", {"data_names", "token_names", "all_tokens"}, 2};
    PyObject* bound[3];
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
    auto hooked = names_filter(*data.tables, bound[0], "data_names");
    if (!hooked) return nullptr;
    auto terminals = terminal_flags(*data.tables, bound[1]);
    if (!terminals) return nullptr;
    bool all_tokens = false;
    // The first two parameters are required; the third is null when it was left out, which keeps
    // the default of False.
    if (bound[2] != nullptr) {
      // Only a real bool is taken, so 1 or another truthy object is refused.
      if (!PyBool_Check(bound[2])) {
        raise_conversion_error(bound[2], "bool");
        return reraise_as_argument_error("all_tokens");
      }
      all_tokens = bound[2] == Py_True;
    }

    const TreeArena& arena = *data.arena;
    const std::size_t count = arena.nodes.size();
    // One bit per node-arena position, rounded up to whole bytes: 10 nodes need 2. The root has no
    // position in the array, hence the separate flag.
    std::string bits((count + 7) / 8, '\0');
    bool root_hot = false;
    struct Frame {
      std::uint32_t position;
      std::uint32_t next;
      bool hot;
    };
    std::vector<Frame> stack;
    // With a root that is not a Tree the walk never starts, and the answer is a bitset of zeros
    // and False.
    if (arena.root.is(TreeValueKind::Tree)) {
      stack.push_back({kRootPosition, 0, hooked->passes(arena.root.tree().data_id)});
    }
    PythonTurns turns;
    while (!stack.empty()) {
      if (!turns.tick()) return nullptr;
      Frame& top = stack.back();
      // This reference points into the immutable arena, so unlike `top` it stays valid when the
      // stack grows.
      const TreeNode& node = framed_tree(arena, top.position);
      if (top.next < node.children_len) {
        // Added in 64 bits so that the sum cannot wrap to a low, wrong position. `next` has
        // already moved on, so the `continue` below goes to the next child.
        const std::uint64_t position = std::uint64_t{node.children_start} + top.next++;
        if (position >= count) continue;
        const TreeValue& child = arena.nodes[position];
        if (child.is(TreeValueKind::Token)) {
          const TokenArenaIdx index = child.token_index();
          if (index >= arena.tokens.size()) throw InternalError("internal: token index outside the token arena");
          const std::uint32_t type = arena.tokens[index].type_id;
          // A terminal id past the flags matches only with `all_tokens`.
          if (all_tokens || (type < terminals->size() && (*terminals)[type] != 0)) top.hot = true;
        } else if (child.is(TreeValueKind::Tree)) {
          stack.push_back({static_cast<std::uint32_t>(position), 0, hooked->passes(child.tree().data_id)});
        }
        continue;
      }
      // A copy, because the pop ends the life of what `top` refers to.
      const Frame done = top;
      stack.pop_back();
      if (done.hot) {
        if (done.position == kRootPosition) {
          root_hot = true;
        } else {
          // Position 10 sets bit 2 of byte 1, which is an OR with 4.
          bits[done.position / 8] = static_cast<char>(bits[done.position / 8] | (1 << (done.position % 8)));
        }
        // The parent is the frame below and is still open, so it learns of the hit before its own
        // bit is decided.
        if (!stack.empty()) stack.back().hot = true;
      }
    }
    PyRef bitset = PyRef::steal(PyBytes_FromStringAndSize(bits.data(), static_cast<Py_ssize_t>(bits.size())));
    if (!bitset) return nullptr;
    // PyTuple_Pack takes its own references, so Py_True and Py_False can be passed as borrowed.
    return PyTuple_Pack(2, bitset.get(), root_hot ? Py_True : Py_False);
  });
}

// The answer comes from two fields without a scan. It is therefore cautious: an instance with a
// transformer gives False even when this result holds no Python value.
PyObject* tree_fast_path_eligible(PyObject* self, PyObject*) {
  return with_tree(
      self, [](const ParseTreeData& data) { return PyBool_FromLong(!data.has_transformer && !data.leaf_objects); });
}

// The cursor constructors (tree_cursors.cpp), run under a shared use.
template <PyObject* (*Make)(const ParseTreeData&, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* tree_cursor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Make is a template parameter, not an argument, so that each cursor gets a plain function of
  // its own for the method table.
  return with_tree(self, [&](const ParseTreeData& data) { return Make(data, args, nargs, kwnames); });
}

// Names the root by its data name; an explicit tree whose root is ambiguous reads
// <quenvik.ParseTree root=_ambig>.
PyObject* tree_repr(PyObject* self) {
  return with_tree(self, [](const ParseTreeData& data) -> PyObject* {
    const TreeValue& root = data.arena->root;
    if (!root.is(TreeValueKind::Tree)) return PyUnicode_FromString("<quenvik.ParseTree root=<non-tree>>");
    auto name = display_name_of(data.tables->display_names, root.tree().data_id);
    if (!name) throw InternalError("internal: display id outside the display names");
    return new_str("<quenvik.ParseTree root=" + std::string(*name) + ">").release();
  });
}

// --- object life ---

int traverse_tree(ParseTreeObject& object, visitproc visit, void* arg) {
  // The data may be half replaced at this moment. Reporting no references is harmless to the
  // collector: it then finds the objects referenced from outside and keeps them.
  if (object.borrow.held_exclusively()) return 0;
  const ParseTreeData& data = object.data;
  if (data.leaf_objects) {
    for (const auto& [index, leaf] : *data.leaf_objects) Py_VISIT(leaf.get());
  }
  // Each arena holds its own reference to every transformed value in it.
  if (data.has_transformer && data.arena) {
    // The root value is stored apart from the nodes, so the loop below does not reach it.
    if (const HostObject* host = host_object_of(data.arena->root)) Py_VISIT(host->get());
    for (const TreeValue& value : data.arena->nodes) {
      if (const HostObject* host = host_object_of(value)) Py_VISIT(host->get());
    }
  }
  return 0;
}

// Breaks reference cycles by dropping the parts that can hold Python objects, the arena and the
// leaf objects. The tables and the name cache stay. Methods dereference the arena without a null
// test, so it is exchanged for an empty one and a cleared tree can still be called.
int clear_tree(ParseTreeObject& object) {
  // One empty result for every cleared tree, made on the first clear. Never
  // destroyed: a thread may clear a tree while the process exits.
  static const auto& empty_store = *new std::shared_ptr<const TreeArena>(std::make_shared<const TreeArena>());
  // Declared outside the block below so that they outlive the exclusive use. Freeing the last
  // reference to a Python value can run its finalizer, which may call a method of this very tree.
  std::shared_ptr<const TreeArena> released;
  std::shared_ptr<const LeafObjects> leaves;
  {
    auto use = object.borrow.take_exclusive();
    if (!use) return -1;
    leaves = std::move(object.data.leaf_objects);
    released = std::exchange(object.data.arena, empty_store);
    // The empty arena has no Python values, so later traversals can skip it.
    object.data.has_transformer = false;
  }
  // The old result may hold Python values: released with the object usable.
  released.reset();
  leaves.reset();
  return 0;
}

using TreeLifecycle = NativeLifecycle<ParseTreeObject, traverse_tree, clear_tree>;

// The part of each text before the "--" line is the signature that Python shows for the method, so
// it must agree with the Signature in the function. The entry of nulls ends the table.
PyMethodDef tree_methods[] = {
    {"root", method_function(tree_root), METH_NOARGS, "root($self)\n--\n\nThe descriptor of the root value."},
    {"node_at", method_function(tree_node_at), METH_FASTCALL | METH_KEYWORDS,
     "node_at($self, pos)\n--\n\n"
     "The descriptor of the value at node-arena position `pos`; CURSOR_ROOT gives the root."},
    {"children_of", method_function(tree_children_of), METH_FASTCALL | METH_KEYWORDS,
     "children_of($self, start, len)\n--\n\n"
     "The descriptors of the `len` node-arena values from `start` on: a tree's children."},
    {"node_meta", method_function(tree_node_meta), METH_FASTCALL | METH_KEYWORDS,
     "node_meta($self, meta_id)\n--\n\n"
     "A node's positions: (line, column, start_pos, end_line, end_column, end_pos) of the node,\n"
     "then the same six of its container; None when they are not known."},
    {"build_eager", method_function(tree_build_eager), METH_NOARGS,
     "build_eager($self)\n--\n\n"
     "The whole result as nested (_ETREE_TAG, data, meta, children) tuples, holding no reference\n"
     "to this object."},
    {"display_names", method_function(tree_display_names), METH_NOARGS,
     "display_names($self)\n--\n\nThe data names of nodes, by display id."},
    {"token_names", method_function(tree_token_names), METH_NOARGS,
     "token_names($self)\n--\n\nThe terminal names, by terminal id."},
    {"containment", method_function(tree_containment), METH_FASTCALL | METH_KEYWORDS,
     "containment($self, data_names, token_names, all_tokens=False)\n--\n\n"
     "Which subtrees contain a node named in `data_names` or a token of a terminal in\n"
     "`token_names` (any token with `all_tokens`): a bitset over node-arena positions (bit p\n"
     "is bit p % 8 of byte p // 8) and a flag for the root."},
    {"fast_path_eligible", method_function(tree_fast_path_eligible), METH_NOARGS,
     "fast_path_eligible($self)\n--\n\n"
     "Whether every value of the result is the arena's own (no Python objects from a transformer\n"
     "or a custom lexer)."},
    {"cursor_leaves", method_function(tree_cursor<make_cursor_leaves>), METH_FASTCALL | METH_KEYWORDS,
     "cursor_leaves($self, start)\n--\n\n"
     "A CursorLeaves over the subtree at position `start` (CURSOR_ROOT: the root)."},
    {"cursor_topdown", method_function(tree_cursor<make_cursor_topdown>), METH_FASTCALL | METH_KEYWORDS,
     "cursor_topdown($self, start, names=None)\n--\n\n"
     "A CursorTopdown over the subtree at `start`, yielding only nodes named in `names` when given."},
    {"cursor_postorder", method_function(tree_cursor<make_cursor_postorder>), METH_FASTCALL | METH_KEYWORDS,
     "cursor_postorder($self, start, names=None)\n--\n\n"
     "A CursorPostorder over the subtree at `start`, yielding only nodes named in `names` when given."},
    {"cursor_subtrees", method_function(tree_cursor<make_cursor_subtrees>), METH_FASTCALL | METH_KEYWORDS,
     "cursor_subtrees($self, start, names=None)\n--\n\n"
     "A CursorSubtrees over the subtree at `start`, yielding only nodes named in `names` when given."},
    {"cursor_find_data", method_function(tree_cursor<make_cursor_find_data>), METH_FASTCALL | METH_KEYWORDS,
     "cursor_find_data($self, start, name)\n--\n\n"
     "A CursorSubtrees over the subtree at `start` that yields only the nodes named `name`."},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot tree_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(TreeLifecycle::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(TreeLifecycle::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(TreeLifecycle::clear)},
    {Py_tp_repr, reinterpret_cast<void*>(tree_repr)},
    {Py_tp_methods, tree_methods},
};

}  // namespace

// Takes over the given shared pointers. `name_cache` and `leaf_objects` may be null, but `arena`
// and `tables` must not be, as the methods read them without a test.
PyObject* new_parse_tree(std::shared_ptr<const TreeArena> arena, std::shared_ptr<const ParseTable> tables,
                         std::shared_ptr<PyNameCache> name_cache, bool fast_tokens, bool has_transformer,
                         std::shared_ptr<const LeafObjects> leaf_objects) {
  // The initializer follows the member order of ParseTreeData, which differs from the parameter
  // order: the name cache comes first.
  return new_native_object<ParseTreeObject>(native_class(NativeClass::ParseTree),
                                            ParseTreeData{std::move(name_cache), std::move(arena), std::move(tables),
                                                          fast_tokens, has_transformer, std::move(leaf_objects)});
}

// The definition is built on the first call and lives until the process ends, so the returned
// reference can be kept.
const ClassDefinition& parse_tree_class() {
  static const ClassDefinition definition{
      "quenvik._native.ParseTree",
      nullptr,
      "The result of a parse, held natively. Python code reads it through node descriptors:\n"
      "root(), children_of() and node_meta() one node at a time, build_eager() all at once.",
      native_object_size<ParseTreeObject>(),
      TreeLifecycle::kFlags,
      false,
      tree_slots,
  };
  return definition;
}

}  // namespace quenvik::py
