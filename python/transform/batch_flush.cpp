// The flush of a batch slot and the end of a transformed parse (see
// batch_flush.h). The slot's body is taken out under the batch lock, run
// with only the interpreter lock held, and put back under the batch lock
// with the results in its value table: the batch lock is never held while
// Python code runs, which may give the interpreter lock to other threads and
// wait to get it back. Meanwhile the slot holds an empty body, and the
// batch is marked active on this thread, so that Python code run by the
// flush cannot start a parse that would queue into it. The first failure
// ends the run and is latched in the slot; the entries after it are not run.
#include "python/transform/batch_flush.h"

#include <string>

#include "engine/instance/parse_result.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/threads/gil.h"
#include "python/token/fast_token_data.h"
#include "python/tree/host_object.h"
#include "python/tree/parse_tree.h"

namespace quenvik::py {
namespace {

// A failure of the flush: the Python exception is set.
struct Failed {};

// The message goes into Python's error indicator and the C++ exception carries nothing, so whoever
// catches Failed must fetch the Python exception before running other Python code.
[[noreturn]] void fail(const char* message) {
  PyErr_SetString(PyExc_SystemError, message);
  throw Failed{};
}

// A Python call that gave null: its exception, or the missing-exception error.
[[noreturn]] void fail_call() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  throw Failed{};
}

// Takes over the new reference that a C API call returned. A borrowed reference must not be passed
// here, since it would be released once too often.
PyRef checked(PyObject* result) {
  if (result == nullptr) fail_call();
  return PyRef::steal(result);
}

// A source of a span plan with the object of its value slot snapshotted;
// made by a flush, under the interpreter lock, as every PyRef of this file.
struct SnapSource {
  SpanSourceKind kind;
  std::uint32_t value = 0;
  Point point;
  PyRef object;  // Slot
};

// The copy of one end of a span plan. The sources are filled for the Sources kind only; a Resolved
// end is complete with its point alone.
struct SnapEnd {
  PlanEnd::Kind kind = PlanEnd::Kind::Absent;
  Point point;
  std::vector<SnapSource> sources;
};

// The positions of one side tree gathered for the current entry; a MetaRef source finds them by
// index.
struct SideSpan {
  std::optional<Point> start;
  std::optional<Point> end;
};

// The inverse of read_position: an absent position becomes None on the Python side.
PyRef position_object(std::uint32_t value) {
  if (value == kAbsentPos) return PyRef::borrow(Py_None);
  return checked(PyLong_FromUnsignedLong(value));
}

// A position attribute's value: None gives absent, an int from 0 to
// 4294967295 the position.
std::uint32_t read_position(PyObject* value) {
  if (value == Py_None) return kAbsentPos;
  // bool is a subclass of int, so True passes this check and is read as 1.
  if (!PyLong_Check(value)) {
    raise_conversion_error(value, "int");
    throw Failed{};
  }
  const long long n = PyLong_AsLongLong(value);
  // -1 is both a legal result and the error sign, so the error indicator decides. An int too large
  // for long long leaves here with Python's own OverflowError, while a real -1 goes on to the
  // range check below.
  if (n == -1 && PyErr_Occurred()) throw Failed{};
  if (n < 0 || n > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw Failed{};
  }
  return static_cast<std::uint32_t>(n);
}

// One row for each member of a Point, in the order line, column, offset. The first name of a row
// is the container's attribute, the second the object's own.
const char* const kStartMembers[3][2] = {
    {"container_line", "line"}, {"container_column", "column"}, {"container_start_pos", "start_pos"}};
const char* const kEndMembers[3][2] = {
    {"container_end_line", "end_line"}, {"container_end_column", "end_column"}, {"container_end_pos", "end_pos"}};

Point read_meta_point(PyObject* meta, bool is_start) {
  const auto& members = is_start ? kStartMembers : kEndMembers;
  std::uint32_t out[3];
  for (int i = 0; i < 3; ++i) {
    PyObject* value = PyObject_GetAttrString(meta, members[i][0]);
    if (value == nullptr) {
      // What discard_ordinary_exception does not discard ends the flush instead of leading to the
      // second name.
      if (!discard_ordinary_exception()) fail_call();
      value = PyObject_GetAttrString(meta, members[i][1]);
      if (value == nullptr) fail_call();
    }
    PyRef held = PyRef::steal(value);
    out[i] = read_position(held.get());
  }
  return {out[0], out[1], out[2]};
}

// The check can run a Python __instancecheck__, so it may raise as well as answer.
bool is_instance(PyObject* value, PyObject* cls) {
  const int result = PyObject_IsInstance(value, cls);
  if (result < 0) fail_call();
  return result == 1;
}

// Finds where a value starts or ends by what it is: a fast token's native data, a tree's meta, the
// attributes of a str-based token, or the __tolm_meta__ of any other object. Nullopt means that
// the value has no position and the next source of the plan is tried; a Point whose members are
// absent still counts as an answer and ends that search.
std::optional<Point> span_point(PyObject* value, bool is_start, const ResolvedTable& table) {
  if (is_fast_token(value)) {
    const FastTokenData& token = fast_token_data(value);
    auto member = [&](TokenPosition which) { return token.position(which).value_or(kAbsentPos); };
    if (is_start) return Point{member(kLine), member(kColumn), member(kStartPos)};
    return Point{member(kEndLine), member(kEndColumn), member(kEndPos)};
  }
  if (is_instance(value, table.tree_class.get())) {
    PyRef meta = checked(PyObject_GetAttrString(value, "meta"));
    PyRef empty = checked(PyObject_GetAttrString(meta.get(), "empty"));
    const int truth = PyObject_IsTrue(empty.get());
    if (truth < 0) fail_call();
    // An empty meta gives way to the next source, so a tree without positions does not hide those
    // of its neighbours.
    if (truth) return std::nullopt;
    return read_meta_point(meta.get(), is_start);
  }
  // A plain str cannot be a token, so the subclass check is spent on str subclasses only.
  if (PyUnicode_Check(value) && !PyUnicode_CheckExact(value)) {
    const int sub = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(value)), table.token_class.get());
    if (sub < 0) fail_call();
    if (sub == 1) {
      const auto& names = is_start ? kStartMembers : kEndMembers;
      std::uint32_t out[3];
      for (int i = 0; i < 3; ++i) {
        // Tokens are read by their own names; the container names are not consulted here.
        PyRef member = checked(PyObject_GetAttrString(value, names[i][1]));
        out[i] = read_position(member.get());
      }
      return Point{out[0], out[1], out[2]};
    }
  }
  PyObject* meta = PyObject_GetAttrString(value, "__tolm_meta__");
  if (meta == nullptr) {
    // Only AttributeError means that the object carries no metadata. Any other exception comes
    // from code behind the attribute and is passed on.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    fail_call();
  }
  PyRef held = PyRef::steal(meta);
  return read_meta_point(held.get(), is_start);
}

// The names must come in the order line, column, offset, since they are paired with the values by
// index.
void set_members(PyObject* meta, const char* const names[3], const Point& point) {
  const std::uint32_t values[3] = {point.line, point.column, point.offset};
  for (int i = 0; i < 3; ++i) {
    PyRef value = position_object(values[i]);
    if (PyObject_SetAttrString(meta, names[i], value.get()) < 0) fail_call();
  }
}

// Whether the meta lacks `name` (reading it raises AttributeError).
bool lacks(PyObject* meta, const char* name) {
  PyObject* value = PyObject_GetAttrString(meta, name);
  if (value != nullptr) {
    Py_DECREF(value);
    return false;
  }
  // AttributeError is the answer looked for; any other exception ends the flush.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail_call();
  PyErr_Clear();
  return true;
}

// Must follow the writing of own positions: span_point ignores a meta that still says it is empty.
void set_meta_empty(PyObject* meta) {
  if (PyObject_SetAttrString(meta, "empty", Py_False) < 0) fail_call();
}

void stamp_tree_meta(PyObject* value, const std::optional<Point>& start, const std::optional<Point>& end,
                     const ResolvedTable& table) {
  if (!start && !end) return;
  if (!is_instance(value, table.tree_class.get())) return;
  PyRef meta = checked(PyObject_GetAttrString(value, "meta"));
  static const char* const kOwnStart[3] = {"line", "column", "start_pos"};
  static const char* const kContainerStart[3] = {"container_line", "container_column", "container_start_pos"};
  static const char* const kOwnEnd[3] = {"end_line", "end_column", "end_pos"};
  static const char* const kContainerEnd[3] = {"container_end_line", "container_end_column", "container_end_pos"};
  if (start) {
    // The line stands for all three start members, which are written together; a meta that has a
    // line keeps its own column and start_pos as well.
    if (lacks(meta.get(), "line")) {
      set_members(meta.get(), kOwnStart, *start);
      set_meta_empty(meta.get());
    }
    set_members(meta.get(), kContainerStart, *start);
  }
  if (end) {
    if (lacks(meta.get(), "end_line")) {
      set_members(meta.get(), kOwnEnd, *end);
      set_meta_empty(meta.get());
    }
    set_members(meta.get(), kContainerEnd, *end);
  }
}

// With a token factory, the native token is only the factory's argument and whatever the factory
// returns takes its place.
PyRef make_batch_token(const ResolvedTable& table, const LexedToken& record) {
  if (table.token_factory) {
    PyRef descriptor = checked(make_py_token(*table.names, record, false));
    return checked(PyObject_CallFunctionObjArgs(table.token_factory.get(), descriptor.get(), nullptr));
  }
  return checked(make_py_token(*table.names, record, true));
}

// Runs the entries of one slot body in queue order. Entries hand results to each other through the
// value table: one fills a slot, a later one takes the object out. The body and the table are held
// by reference and must outlive the run.
class Flush {
 public:
  Flush(const ResolvedTable& table, BatchSlotBody& body) : table_(table), body_(body) { collected_.reserve(8); }

  void run_entry(const BatchEntry& entry) {
    collected_.clear();
    std::optional<std::pair<SnapEnd, SnapEnd>> span;
    // A stamp of -1 means that the entry has no span plan. Otherwise the snapshot must be made
    // before the entry runs, because gathering the children moves the objects that the plan refers
    // to out of their value slots.
    if (entry.stamp != -1) {
      if (!table_.propagates_positions()) fail("span plan without propagate_positions context");
      const SpanPlan& plan = at(body_.stamps, entry.stamp, "stamp record");
      span.emplace(snapshot(plan.start), snapshot(plan.end));
    }
    switch (entry.kind) {
      case EntryKind::Token:
        run_token(entry);
        break;
      case EntryKind::Stamp:
        run_stamp(entry, span);
        break;
      case EntryKind::Reduction:
        run_reduction(entry, span);
        break;
    }
  }

  // Drops the children that an entry left behind when it failed half way.
  void finish() { collected_.clear(); }

 private:
  // A bad index is reported as an InternalError and not as Failed, since no Python exception is
  // set for it. The index is signed and wide, so a negative record number is refused and not
  // wrapped into a large one.
  template <typename T>
  T& at(std::vector<T>& items, std::int64_t index, const char* what) {
    if (index < 0 || static_cast<std::size_t>(index) >= items.size()) {
      throw InternalError(std::string("internal: batch ") + what + " index outside its list");
    }
    return items[static_cast<std::size_t>(index)];
  }

  PyRef& value_slot(std::uint32_t slot) { return at(body_.values, slot, "value slot"); }

  // The object is moved out, so a slot serves one consumer. A second take gets the same error as a
  // slot that was never filled.
  PyRef take_value(std::uint32_t slot) {
    if (slot >= body_.values.size() || !body_.values[slot]) fail("batched-transform slot missing or reused");
    return std::move(body_.values[slot]);
  }

  SnapEnd snapshot(const PlanEnd& end) {
    SnapEnd out{end.kind, end.point, {}};
    if (end.kind != PlanEnd::Kind::Sources) return out;
    for (const SpanSource& source : end.sources) {
      SnapSource snap{source.kind, source.value, source.pos, {}};
      if (source.kind == SpanSourceKind::Slot) {
        if (source.value >= body_.values.size() || !body_.values[source.value]) {
          fail("span-plan slot missing before its consumer");
        }
        // The snapshot keeps its own reference, which stays good after the slot has been emptied
        // for the child list.
        snap.object = PyRef::borrow(body_.values[source.value].get());
      }
      out.sources.push_back(std::move(snap));
    }
    return out;
  }

  // The first source that yields a point wins, and both ends walk their list from front to back.
  // With a Slot holding an empty tree followed by a Known point, the Known point is the result.
  // MetaRef sources need the side trees of this entry to have been gathered already.
  std::optional<Point> end_point(const SnapEnd& end, bool is_start) {
    switch (end.kind) {
      case PlanEnd::Kind::Resolved:
        return end.point;
      case PlanEnd::Kind::Absent:
      case PlanEnd::Kind::Opaque:
        return std::nullopt;
      case PlanEnd::Kind::Sources:
        break;
    }
    for (const SnapSource& source : end.sources) {
      switch (source.kind) {
        case SpanSourceKind::Slot:
          if (auto point = span_point(source.object.get(), is_start, table_)) return point;
          break;
        case SpanSourceKind::MetaRef: {
          if (source.value >= side_spans_.size()) throw InternalError("internal: span plan names a missing side tree");
          const SideSpan& side = side_spans_[source.value];
          if (const auto& point = is_start ? side.start : side.end) return point;
          break;
        }
        case SpanSourceKind::Known:
          return source.point;
        case SpanSourceKind::SelfBase:
          break;
      }
    }
    return std::nullopt;
  }

  // Positions are read here and not when the snapshot is made. For a reduction that is after its
  // callable has run, so changes the callable made to a child's meta are seen.
  void stamp(PyObject* value, const std::optional<std::pair<SnapEnd, SnapEnd>>& span) {
    if (!span || !table_.propagates_positions()) return;
    const auto start = end_point(span->first, true);
    const auto end = end_point(span->second, false);
    stamp_tree_meta(value, start, end, table_);
  }

  void run_token(const BatchEntry& entry) {
    const LexedToken& record = at(body_.tokens, entry.first, "token record");
    PyRef token = make_batch_token(table_, record);
    PyRef value;
    const std::uint32_t id = record.type_id;
    // The list is indexed by token type and may be shorter than the number of types or hold empty
    // places; in both cases the token itself becomes the value.
    if (id < table_.token_callables.size() && table_.token_callables[id]) {
      value = checked(PyObject_CallFunctionObjArgs(table_.token_callables[id].get(), token.get(), nullptr));
    } else {
      value = std::move(token);
    }
    value_slot(entry.slot) = std::move(value);
  }

  void run_stamp(const BatchEntry& entry, const std::optional<std::pair<SnapEnd, SnapEnd>>& span) {
    if (!span || !table_.propagates_positions()) return;
    if (entry.slot >= body_.values.size() || !body_.values[entry.slot]) fail("stamp-only entry over an unfilled slot");
    // Side spans belong to a single entry. Emptying them makes a stray MetaRef fail instead of
    // reading the spans of the entry before.
    side_spans_.clear();
    // Held for the length of the stamping, which runs Python attribute code on the object.
    PyRef object = PyRef::borrow(body_.values[entry.slot].get());
    stamp(object.get(), span);
  }

  // Turns a copied side tree into one finished child: its pending positions are resolved, its
  // handles are swapped for the objects of their slots, and the tree is passed to the table's side
  // tree callable. The arena leaves the body, so each copy is used once.
  PyRef side_tree_child(std::uint32_t index) {
    if (index >= body_.side_trees.size() || !body_.side_trees[index]) fail("side-tree copy missing or reused");
    std::shared_ptr<TreeArena> arena(std::move(body_.side_trees[index]));
    SideSpan side;
    if (table_.propagates_positions()) {
      // Must come before the handles are replaced below: the positions are read from the value
      // slots, which that loop empties.
      if (PyRef raised = resolve_spans_from_values(arena->metas, table_, body_.values)) {
        raise_exception(std::move(raised));
        throw Failed{};
      }
      if (arena->root.is(TreeValueKind::Tree)) {
        // Only a tree root whose meta is Known gives the side tree a span, taken from its
        // container positions. In other cases both points stay unset and end_point goes on to the
        // next source.
        const MetaIdx m = arena->root.tree().meta;
        if (m != kAbsentIdx && m < arena->metas.size() && arena->metas[m].kind == MetaKind::Known) {
          const Positions& c = arena->metas[m].container;
          side.start = c.start();
          side.end = c.end();
        }
      }
    }
    // Pushed even when it is empty, so that the index in a MetaRef keeps matching the order of the
    // side trees among the children.
    side_spans_.push_back(side);
    for (TreeValue& value : arena->nodes) {
      if (!value.is(TreeValueKind::Handle)) continue;
      // The splice flag shares the integer with the slot number and has to be masked off before
      // indexing.
      const std::uint32_t slot = value.handle() & ~kHandleSpliceFlag;
      PyRef object = take_value(slot);
      value = TreeValue::foreign(std::make_shared<const HostObject>(std::move(object)));
    }
    if (!table_.side_tree_callable) fail("crossing side tree without a native route table");
    PyRef tree = checked(new_parse_tree(std::move(arena), table_.tables, nullptr, table_.fast_tokens, true));
    return checked(PyObject_CallFunctionObjArgs(table_.side_tree_callable.get(), tree.get(), nullptr));
  }

  // Builds the child objects of a reduction in collected_, in record order, and notes the span of
  // each side tree on the way. It relies on run_entry having emptied collected_.
  void gather(const BatchEntry& entry) {
    side_spans_.clear();
    // The signs are tested before the casts, which would turn a negative number into a huge one. A
    // first of 3 with a count of 2 needs at least 5 records.
    if (entry.count < 0 || entry.first < 0 ||
        static_cast<std::size_t>(entry.first) + static_cast<std::size_t>(entry.count) > body_.children.size()) {
      throw InternalError("internal: batch child records outside their list");
    }
    for (std::int32_t i = 0; i < entry.count; ++i) {
      const ChildRecord record = body_.children[static_cast<std::size_t>(entry.first + i)];
      switch (record.kind) {
        case ChildKind::Token:
          collected_.push_back(make_batch_token(table_, at(body_.tokens, record.value, "token record")));
          break;
        case ChildKind::None:
          collected_.push_back(PyRef::borrow(Py_None));
          break;
        case ChildKind::Pending:
          collected_.push_back(take_value(record.value));
          break;
        case ChildKind::Spliced: {
          // The object itself is not passed on; the items of its children attribute take its
          // place. A token A followed by a spliced tree over B and C gives the three children A,
          // B, C.
          PyRef object = take_value(record.value);
          PyRef children = checked(PyObject_GetAttrString(object.get(), "children"));
          PyRef iterator = checked(PyObject_GetIter(children.get()));
          while (PyObject* item = PyIter_Next(iterator.get())) collected_.push_back(PyRef::steal(item));
          // PyIter_Next gives null both at the end and on an error, so the indicator has to be
          // read after the loop.
          if (PyErr_Occurred()) throw Failed{};
          break;
        }
        case ChildKind::SideTree:
          collected_.push_back(side_tree_child(record.value));
          break;
        default:
          throw InternalError("internal: batch child record of an unknown kind");
      }
    }
  }

  // PyList_SetItem takes over each reference, hence the release. The list is made for this one
  // call, so the callable may keep or change it.
  PyRef children_list() {
    PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(collected_.size())));
    for (std::size_t i = 0; i < collected_.size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), collected_[i].release());
    }
    collected_.clear();
    return list;
  }

  // The children as positional arguments. Up to four go on the call's own
  // stack instead of into a tuple made and freed for the one call (the rules
  // of a grammar rarely have more); the references go afterwards, last child
  // first, as a tuple releases its items.
  PyRef call_spread(PyObject* callable) {
    PyObject* result = nullptr;
    auto arg = [&](std::size_t i) { return collected_[i].get(); };
    switch (collected_.size()) {
      case 0:
        result = PyObject_CallFunctionObjArgs(callable, nullptr);
        break;
      case 1:
        result = PyObject_CallFunctionObjArgs(callable, arg(0), nullptr);
        break;
      case 2:
        result = PyObject_CallFunctionObjArgs(callable, arg(0), arg(1), nullptr);
        break;
      case 3:
        result = PyObject_CallFunctionObjArgs(callable, arg(0), arg(1), arg(2), nullptr);
        break;
      case 4:
        result = PyObject_CallFunctionObjArgs(callable, arg(0), arg(1), arg(2), arg(3), nullptr);
        break;
      default: {
        PyRef args = checked(PyTuple_New(static_cast<Py_ssize_t>(collected_.size())));
        for (std::size_t i = 0; i < collected_.size(); ++i) {
          PyTuple_SetItem(args.get(), static_cast<Py_ssize_t>(i), collected_[i].release());
        }
        // The tuple owns the children from here on; the emptied places are dropped before Python
        // code runs.
        collected_.clear();
        return checked(PyObject_Call(callable, args.get(), nullptr));
      }
    }
    while (!collected_.empty()) collected_.pop_back();
    return checked(result);
  }

  // With c for the child list, the calls are callable(c) for List, callable(*c) for Spread,
  // wrapper(callable, name, c, None) for Wrapper and callable(name, c, None) for Default.
  PyRef call_rule(const ResolvedEntry& rule) {
    switch (rule.convention) {
      case CallingConvention::List: {
        PyRef list = children_list();
        return checked(PyObject_CallFunctionObjArgs(rule.callable.get(), list.get(), nullptr));
      }
      case CallingConvention::Spread:
        return call_spread(rule.callable.get());
      case CallingConvention::Wrapper: {
        PyRef list = children_list();
        return checked(PyObject_CallFunctionObjArgs(rule.wrapper.get(), rule.callable.get(), rule.name.get(),
                                                    list.get(), Py_None, nullptr));
      }
      case CallingConvention::Default: {
        PyRef list = children_list();
        return checked(
            PyObject_CallFunctionObjArgs(rule.callable.get(), rule.name.get(), list.get(), Py_None, nullptr));
      }
    }
    throw InternalError("internal: calling convention of an unknown kind");
  }

  void run_reduction(const BatchEntry& entry, const std::optional<std::pair<SnapEnd, SnapEnd>>& span) {
    gather(entry);
    PyRef value;
    // A flagged reduction with exactly one child passes that child up without a call, and its rule
    // number is not looked at. The count is taken after splicing, so a single spliced record that
    // yields three items still leads to the call.
    if (entry.flag != 0 && collected_.size() == 1) {
      value = std::move(collected_.front());
      collected_.clear();
    } else {
      if (entry.rule < 0 || static_cast<std::size_t>(entry.rule) >= table_.entries.size()) {
        fail("reduce for a rule id outside the resolved table");
      }
      value = call_rule(table_.entries[static_cast<std::size_t>(entry.rule)]);
    }
    // A child that was passed up is stamped too, which is how its container positions widen to
    // those of the outer rule.
    stamp(value.get(), span);
    value_slot(entry.slot) = std::move(value);
  }

  const ResolvedTable& table_;
  BatchSlotBody& body_;
  // The children of the entry being run; the storage is reused from entry to entry.
  std::vector<PyRef> collected_;
  // One element for each side tree child of the current entry, in child order.
  std::vector<SideSpan> side_spans_;
};

// Stores `exception` in the slot of `handle_id`; the bridge fails either way.
void latch_in_slot(BatchState& batch, std::uint64_t handle_id, PyRef exception, std::atomic<bool>& failed,
                   std::vector<PyRef>& released) {
  // Raised before the slot is looked up, so the failure is known even when the slot is gone.
  failed.store(true);
  BatchSlot* slot = batch.find_slot(handle_id);
  if (slot == nullptr) {
    released.push_back(std::move(exception));
    return;
  }
  // Callers hold the batch lock here. A replaced exception goes to `released` because dropping its
  // last reference may run Python code, which has to wait until the lock is free.
  if (slot->body.latched) released.push_back(std::move(slot->body.latched));
  slot->body.latched = std::move(exception);
  slot->body.failed = true;
}

// What a position callback of resolve_pending_spans reads: the objects of the
// value slots; the first exception is kept.
struct SlotReader {
  const ResolvedTable* table;
  const std::vector<PyRef>* values;
  // Once set, read_slot answers nothing more, so no Python code runs with this failure pending.
  PyRef raised;
};

std::optional<TextPos> read_slot(void* context, std::uint32_t slot, bool is_end) {
  auto& reader = *static_cast<SlotReader*>(context);
  if (reader.raised || slot >= reader.values->size() || !(*reader.values)[slot]) return std::nullopt;
  // resolve_pending_spans asks for the end, value_span_point for the start, hence the negation.
  // Failures come back as a flag, so no Failed is thrown through the engine's function.
  PointRead read = value_span_point((*reader.values)[slot].get(), !is_end, *reader.table);
  if (!read.ok) {
    reader.raised = fetch_exception();
    return std::nullopt;
  }
  return read.point;
}

// Replaces a Handle by a Foreign value holding the object of its value slot.
bool resolve_handle(TreeValue& value, std::vector<PyRef>& values) {
  const std::uint32_t slot = value.handle() & ~kHandleSpliceFlag;
  if (slot >= values.size() || !values[slot]) return false;
  // The object moves into the tree, so a second handle to the same slot finds it empty and is
  // reported as a failure.
  value = TreeValue::foreign(std::make_shared<const HostObject>(std::move(values[slot])));
  return true;
}

// Swaps every Handle reachable from the root through trees.
bool replace_handles(TreeArena& result, std::vector<PyRef>& values) {
  if (result.root.is(TreeValueKind::Handle)) return resolve_handle(result.root, values);
  if (!result.root.is(TreeValueKind::Tree)) return true;
  // An explicit stack of index ranges takes the place of recursion, so a deep tree cannot exhaust
  // the native stack. A root with children_start 4 and children_len 2 gives the range (4, 6).
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // (next, end)
  const TreeNode& root = result.root.tree();
  ranges.emplace_back(root.children_start, std::size_t{root.children_start} + root.children_len);
  while (!ranges.empty()) {
    auto& [next, end] = ranges.back();
    if (next >= end) {
      ranges.pop_back();
      continue;
    }
    if (next >= result.nodes.size()) throw InternalError("internal: children slice outside the node arena");
    // `next` is advanced before a child's range is added: emplace_back may move the vector's
    // storage, after which the references into ranges.back() are no longer valid.
    TreeValue& child = result.nodes[next++];
    if (child.is(TreeValueKind::Handle)) {
      if (!resolve_handle(child, values)) return false;
    } else if (child.is(TreeValueKind::Tree)) {
      const TreeNode& node = child.tree();
      ranges.emplace_back(node.children_start, std::size_t{node.children_start} + node.children_len);
    }
  }
  return true;
}

}  // namespace

// Gives back the first exception that reading a position raised, or null. The values are only
// read, so the handles can still be resolved from them afterwards.
PyRef resolve_spans_from_values(std::span<NodeMeta> metas, const ResolvedTable& table,
                                const std::vector<PyRef>& values) {
  SlotReader reader{&table, &values, {}};
  resolve_pending_spans(metas, &reader, read_slot);
  return std::move(reader.raised);
}

// The entry for code that does not catch Failed. When `ok` is false the Python exception is still
// set and the caller has to fetch it.
PointRead value_span_point(PyObject* value, bool is_start, const ResolvedTable& table) {
  try {
    return {true, span_point(value, is_start, table)};
  } catch (const Failed&) {
    return {false, std::nullopt};
  }
}

void flush_batch_slot(const TransformerBridge& bridge, std::uint64_t handle_id) {
  BatchState& batch = *bridge.batch;
  ActiveBatchMark mark(batch);
  BatchSlotBody body;
  // Released after the lock: their foreign values hold Python objects.
  std::vector<std::unique_ptr<TreeArena>> dropped_trees;
  {
    auto guard = batch.lock.lock();
    BatchSlot* slot = batch.find_slot(handle_id);
    if (slot == nullptr) return;
    // The first failure stays latched; work queued after it is thrown away without being run.
    if (slot->body.failed) {
      slot->body.clear_queued_work(dropped_trees);
      return;
    }
    body = std::move(slot->body);
    // A moved-from body has no state to rely on, so a fresh one is put in for whatever looks at
    // the slot during the run.
    slot->body = BatchSlotBody{};
  }
  PyRef raised;
  {
    Flush flush(*bridge.table, body);
    try {
      for (const BatchEntry& entry : body.entries) flush.run_entry(entry);
    } catch (const Failed&) {
      raised = fetch_exception();
      // Failed may arrive without a Python exception; one is made up so that `raised` is set for
      // every failure and the latch below is not skipped.
      if (!raised) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        raised = fetch_exception();
      }
    }
    flush.finish();
  }
  body.clear_queued_work(dropped_trees);
  dropped_trees.clear();
  std::vector<PyRef> released;
  {
    auto guard = batch.lock.lock();
    // Looked up afresh, since the slots may have changed while the lock was free and the earlier
    // pointer may be stale.
    if (BatchSlot* back = batch.find_slot(handle_id)) {
      back->body = std::move(body);
    } else {
      BatchSlot appended;
      appended.handle_id = 0;
      appended.body = std::move(body);
      batch.slots.push_back(std::move(appended));
    }
    // Has to follow the return of the body: the latch writes into the slot's body, and the move
    // above would overwrite it.
    if (raised) latch_in_slot(batch, handle_id, std::move(raised), *bridge.failed, released);
  }
  released.clear();
}

// Latches an error that has only a message. It takes the interpreter lock itself, and the lock is
// declared first so that the Python references below are dropped while it is still held.
void latch_batch_error(const TransformerBridge& bridge, std::string_view message) {
  AcquiredGil gil;
  PyRef exception = PyRef::steal(
      PyObject_CallFunction(PyExc_SystemError, "s#", message.data(), static_cast<Py_ssize_t>(message.size())));
  std::vector<PyRef> released;
  {
    BatchState& batch = *bridge.batch;
    auto guard = lock_unless_broken(batch.lock);
    // With a broken batch lock, or when the exception object could not be made, nothing is latched
    // and only the failed flag tells of the error.
    if (guard && exception) {
      latch_in_slot(batch, batch.current_handle_id(), std::move(exception), *bridge.failed, released);
    }
  }
  bridge.failed->store(true);
  released.clear();
  exception = PyRef();
}

// Runs what is still queued, then fills the result tree with positions and final objects. Null
// means success or that the slot already holds a latched exception, so the caller must still ask
// for that one.
PyRef finish_batched_transform(const TransformerBridge& bridge, TreeArena& result, std::uint64_t handle_id) {
  BatchState& batch = *bridge.batch;
  flush_batch_slot(bridge, handle_id);
  // The flush's own mark ended when it returned, and reading positions runs Python code again.
  ActiveBatchMark mark(batch);
  // The values are read by Python code (positions) and handed to the result
  // without the batch lock, then put back for the handle's release.
  std::vector<PyRef> values;
  bool missing = false;
  {
    auto guard = batch.lock.lock();
    BatchSlot* slot = batch.find_slot(handle_id);
    // A slot that failed keeps its exception for take_latched_error.
    if (slot != nullptr && slot->body.failed) return {};
    missing = slot == nullptr;
    if (!missing) values = std::move(slot->body.values);
  }
  // (Raised after the lock: no Python code runs under it.)
  if (missing) {
    PyErr_SetString(PyExc_SystemError, "batched-transform slot missing or reused");
    return fetch_exception();
  }
  PyRef raised;
  // Positions come first, because replace_handles moves the objects out of `values` and would
  // leave nothing to read them from.
  if (bridge.table->propagates_positions()) raised = resolve_spans_from_values(result.metas, *bridge.table, values);
  if (!raised && !replace_handles(result, values)) {
    PyErr_SetString(PyExc_SystemError, "batched-transform slot missing or reused");
    raised = fetch_exception();
  }
  {
    auto guard = batch.lock.lock();
    // Swapped and not assigned, so that whatever the slot held meanwhile is released by `values`
    // at the end of the function, after the batch lock.
    if (BatchSlot* slot = batch.find_slot(handle_id)) std::swap(slot->body.values, values);
  }
  return raised;
}

}  // namespace quenvik::py
