"""The check that scripts/style.sh runs over the native code for the rule
that keeps the process alive when the interpreter ends a thread at its exit:
planted sources that break the rule are each named with their line, and the
same written by the rule pass."""
import pathlib
import subprocess
import sys

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "exit_rule_check.py"

BROKEN = {
    "swallowed.cpp": (
        """void run() {
  try {
    step();
  } catch (abi::__forced_unwind&) {
    note("stopped");
  }
}
""",
        [(4, "a handler of abi::__forced_unwind& that neither parks")],
    ),
    "catch_all.cpp": (
        """void run() {
  try {
    step();
  } catch (...) {
    note("failed");
  }
}
""",
        [(4, "catch (...) may swallow")],
    ),
    "destructors.cpp": (
        """struct Holder {
  ~Holder() { Py_XDECREF(object_); }
  PyObject* object_;
};
Bridge::~Bridge() {
  if (held_) PyGILState_Release(state_);
}
""",
        [(2, "Py_XDECREF in a destructor"), (6, "PyGILState_Release in a destructor")],
    ),
    "noexcept.cpp": (
        """PyObject* call(PyObject* f) noexcept {
  return PyObject_CallNoArgs(f);
}
Run::Run(PyObject* o) noexcept : value_(PyObject_GetAttrString(o, "v")) {
  Py_CLEAR(o);
}
auto drop = [](PyObject* o) noexcept { Py_DECREF(o); };
""",
        [(2, "PyObject_CallNoArgs in a noexcept function"), (4, "PyObject_GetAttrString in a noexcept function"),
         (5, "Py_CLEAR in a noexcept function"), (7, "Py_DECREF in a noexcept function")],
    ),
    "swallowed_const.cpp": (
        """void run() {
  try {
    step();
  } catch (const abi::__forced_unwind&) { note(); }
}
""",
        [(4, "a handler of abi::__forced_unwind& that neither parks")],
    ),
    # The unwind under another name hides its handlers: each name is named,
    # and a handler of an alias declared in the same file too; so is a try
    # or a catch that a macro holds, and a handler's head that holds one.
    "other_names.cpp": (
        """using Unwind = abi::__forced_unwind;
typedef const abi::__forced_unwind& UnwindRef;
#define UNWOUND abi::__forced_unwind
#define SWALLOW catch (...) {}
#define GUARDED try
#define ANYTHING ...
namespace cx = abi;
using abi::__forced_unwind;
void run() {
  try {
    step();
  } catch (Unwind&) {
    park_for_exit();
  } catch (...) {
    note("failed");
  }
  try {
    step();
  } catch (cx::__forced_unwind&) {
    park_for_exit();
  } catch (UNWOUND& e) {
    throw;
  } catch (ANYTHING) {
  }
}
""",
        [(1, "abi::__forced_unwind named outside a handler head"),
         (2, "abi::__forced_unwind named outside a handler head"),
         (3, "abi::__forced_unwind named outside a handler head"),
         (4, "a handler that the check cannot read"),
         (5, "a try that the check cannot read"),
         (8, "abi::__forced_unwind named outside a handler head"),
         (12, "a handler of Unwind, which names abi::__forced_unwind (line 1)"),
         (14, "catch (...) may swallow"),
         (19, "abi::__forced_unwind named outside a handler head"),
         (21, "a handler of UNWOUND, which names abi::__forced_unwind (line 3)"),
         (23, "a handler whose head holds the macro ANYTHING (line 6)")],
    ),
    # Function-try-blocks: their handlers, and the frame that they make
    # with their function.
    "function_try.cpp": (
        """Holder::~Holder() try {
  Py_DECREF(object_);
} catch (...) {
}
PyObject* show(PyObject* o) noexcept try {
  return PyObject_Str(o);
} catch (abi::__forced_unwind&) {
  throw;
}
Run::Run(PyObject* o) try : text_(PyObject_Repr(o)) {
} catch (...) {
  note();
}
int count(PyObject* o) noexcept(kChecked) {
  return PyObject_Length(o);
}
""",
        [(2, "Py_DECREF in a destructor"), (3, "catch (...) may swallow"),
         (6, "PyObject_Str in a noexcept function"), (7, "a handler that rethrows the unwind in a noexcept function"),
         (11, "catch (...) may swallow"),
         (15, "PyObject_Length in a noexcept function")],
    ),
    # The frame that the unwind meets first is the innermost: a door
    # outside it comes too late, a try whose catch (...) comes before its
    # unwind handler does not park, and a rethrow there sends the unwind
    # out of the frame.
    "inner_frames.cpp": (
        """void take(PyObject* x) noexcept {
  try {
    auto drop = [x]() noexcept { Py_DECREF(x); };
    drop();
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  }
  park_on_thread_end([x]() noexcept { Py_DECREF(x); });
  try {
    Py_DECREF(x);
  } catch (...) {
    throw;
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  }
}
Named::Named(PyObject* o) noexcept : Base<decltype(f(o))>(o), text_{PyObject_Str(o)} {}
struct Kept {
  [[maybe_unused]] ~Kept() { Py_DECREF(o_); }
};
""",
        [(3, "Py_DECREF in a noexcept function (from line 3)"), (8, "Py_DECREF in a noexcept function (from line 8)"),
         (10, "Py_DECREF in a noexcept function (from line 1)"),
         (11, "a handler that rethrows the unwind in a noexcept function (from line 1)"),
         (17, "PyObject_Str in a noexcept function"),
         (19, "Py_DECREF in a destructor")],
    ),
    # A lambda that releases a reference, run by a destructor through a
    # std::function: stored under a name that the destructor calls, kept by
    # an initialiser, or handed to a noexcept function that calls it.
    "stored_lambdas.cpp": (
        """struct Guard {
  std::function<void()> on_exit_;
  ~Guard() { on_exit_(); }
};
void hold(PyObject* o) {
  Guard guard;
  guard.on_exit_ = [o] { Py_DECREF(o); };
}
std::function<void()> release;
void keep(PyObject* o) {
  Guard guard{[o] { Py_XDECREF(o); }};
  release = [o] { PyObject_CallNoArgs(o); };
}
Owner::~Owner() {
  if (release) this->release();
}
void close_all(const std::function<void()>& f) noexcept { f(); }
template <typename F>
void quietly(F&& body) noexcept {
  std::forward<F>(body)();
}
""",
        [(3, "on_exit_, which holds a lambda that may run Python code (Py_DECREF at line 7) in a destructor "
             "(from line 3)"),
         (11, "a lambda that may run Python code (Py_XDECREF at line 11) kept by a brace initialisation"),
         (15, "release, which holds a lambda that may run Python code (PyObject_CallNoArgs at line 12) in a "
              "destructor (from line 14)"),
         (17, "a call of f (a callable that it is handed) in a noexcept function"),
         (20, "a call of body (a callable that it is handed) in a noexcept function")],
    ),
    # A deleter that releases a reference, which unique_ptr's or
    # shared_ptr's destructor runs: a lambda by name or written in place, a
    # deleter's call operator, a C API function taken as one.
    "deleters.cpp": (
        """auto drop = [](PyObject* o) { Py_DECREF(o); };
void own(PyObject* o, PyObject* p, PyObject* q) {
  std::unique_ptr<PyObject, decltype(drop)> held(o, drop);
  std::unique_ptr<PyObject, void (*)(PyObject*)> owned(p, [](PyObject* x) { Py_XDECREF(x); });
  std::shared_ptr<PyObject> shared(q, [](PyObject* x) { Py_DECREF(x); });
  shared.reset(o, [](PyObject* x) { Py_DECREF(x); });
  auto made = std::shared_ptr<PyObject>(p, [](PyObject* x) { PyObject_ClearWeakRefs(x); });
}
std::unique_ptr<PyObject, decltype([](PyObject* x) { Py_DECREF(x); })> global;
struct Release {
  void operator()(PyObject* x) const { Py_DECREF(x); }
};
std::unique_ptr<PyObject, void (*)(PyObject*)> pointer(nullptr, &Py_DecRef);
""",
        [(3, "drop, which holds a lambda that may run Python code (Py_DECREF at line 1) whose type decltype takes"),
         (4, "a lambda that may run Python code (Py_XDECREF at line 4) kept in owned"),
         (5, "a lambda that may run Python code (Py_DECREF at line 5) kept in shared"),
         (6, "a lambda that may run Python code (Py_DECREF at line 6) handed to the member function reset"),
         (7, "a lambda that may run Python code (PyObject_ClearWeakRefs at line 7) handed to std::shared_ptr"),
         (9, "a lambda that may run Python code (Py_DECREF at line 9) whose type decltype takes"),
         (11, "Py_DECREF in a call operator (from line 11)"),
         (13, "Py_DecRef taken, not called")],
    ),
}

# Handler bodies, with how each deals with the exception on every path:
# parks, rethrows, or neither (None). A park or a rethrow counts only as a
# statement of the handler's own, not one inside an if, a loop, a switch, a
# block, a lambda or an expression, and not after one that may leave.
HANDLER_BODIES = [
    ("note();", None),
    ("if (parking) park_for_exit();", None),
    ("if (parking) { note(); } else park_for_exit();", None),
    ("for (;;) park_for_exit();", None),
    ("while (failed) throw;", None),
    ("do throw; while (false);", None),
    ("switch (kind) { default: throw; }", None),
    ("{ park_for_exit(); }", None),
    ("[] { park_for_exit(); }();", None),
    ("failed && (park_for_exit(), true);", None),
    ("failed || (throw_now(), false);", None),
    ("failed ? park_for_exit() : note();", None),
    ("if (done) return; park_for_exit();", None),
    ("if (done) goto out; throw;", None),
    ("throw Stopped(); park_for_exit();", None),
    ("park_for_exit;", None),
    ("park_for_exit();", "park"),
    ("py::park_for_exit();", "park"),
    ("note(); if (failed) { note(); } park_for_exit();", "park"),
    ("if (failed) throw; park_for_exit();", "park"),
    ("throw;", "throw"),
    ("auto f = [] { note(); }; f(); throw;", "throw"),
    ("if (failed) { note(); } throw;", "throw"),
]

# One call of each kind that may run Python code, as the frames rule names
# them: what reads or writes attributes, makes text, compares, hashes or
# tests, goes through a slot, keys a dict, sets or reports an exception,
# imports, runs finalizers, allocates a tracked object, and releases.
PYTHON_CALLS = [
    'PyObject_GetAttrString(o, "name")', "PyObject_GetAttr(o, n)", "PyObject_SetAttr(o, n, v)",
    "PyObject_HasAttr(o, n)", "PyObject_GenericGetAttr(o, n)", "PyObject_DelAttrString(o, n)",
    "PyObject_Str(o)", "PyObject_Repr(o)", "PyObject_ASCII(o)", "PyObject_Format(o, spec)",
    "PyObject_RichCompare(o, p, Py_EQ)", "PyObject_RichCompareBool(o, p, Py_LT)", "PyObject_Hash(o)",
    "PyObject_IsTrue(o)", "PyObject_Not(o)", "PyObject_IsInstance(o, c)", "PyObject_IsSubclass(c, d)",
    "PyObject_GetItem(o, k)", "PyObject_SetItem(o, k, v)", "PyObject_DelItem(o, k)", "PyObject_GetIter(o)",
    "PyIter_Next(o)", "PyObject_Length(o)", "PyObject_Size(o)", "PySequence_GetItem(o, 0)",
    "PySequence_Fast(o, m)", "PyMapping_Keys(o)", "PyNumber_Index(o)", "PyNumber_Add(o, p)",
    "PyLong_AsLong(o)", "PyFloat_AsDouble(o)", "PyDict_GetItemWithError(d, k)", "PyDict_SetItem(d, k, v)",
    'PyDict_SetItemString(d, "k", v)', "PyDict_DelItem(d, k)", "PyDict_Contains(d, k)", "PySet_Add(s, k)",
    "PyErr_WriteUnraisable(o)", "PyErr_Print()", "PyErr_PrintEx(0)", "PyErr_Display(t, v, tb)",
    'PyErr_SetString(PyExc_ValueError, "bad")', 'PyErr_Format(PyExc_ValueError, "%R", o)',
    'PyErr_WarnEx(PyExc_UserWarning, "w", 1)', 'PyImport_ImportModule("sys")',
    "PyObject_CallFinalizerFromDealloc(o)", "PyGC_Collect()", "PyTuple_New(2)", 'Py_BuildValue("(ii)", 1, 2)',
    "Py_DecRef(o)", "Py_XDecRef(o)", "PyList_SetItem(l, 0, o)", "PyObject_VectorcallMethod(n, a, 1, nullptr)",
]

BY_THE_RULE = """struct Holder {
  ~Holder() { drop_reference(object_); }
  PyObject* object_;
};
Bridge::~Bridge() {
  park_if_lock_lost();
  release_ensured_gil(state_);
}
PyObject* call(PyObject* f) noexcept {
  return park_on_thread_end([f] { return PyObject_CallNoArgs(f); });
}
void take(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  }
}
void run() {
  try {
    step();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    note("failed");  // Py_DECREF(x) in a comment is no call
  }
}
PyObject* plain(PyObject* f) { Py_DECREF(f); return PyObject_CallNoArgs(f); }
int mask = ~bits();
void quiet() {
  try {
    step();
  } catch (const abi::__forced_unwind& e) {
    note(); park_for_exit();
  }
}
Holder::~Holder() try {
  Py_DECREF(object_);
} catch (abi::__forced_unwind&) {
  park_for_exit();
}
PyObject* show(PyObject* o) noexcept try {
  return PyObject_Str(o);
} catch (abi::__forced_unwind&) {
  park_for_exit();
}
Run::Run(PyObject* o) try : text_(PyObject_Repr(o)) {
} catch (...) {
  note();
  throw;
}
int count(PyObject* o) noexcept(false) { return PyObject_Length(o); }
void plain_calls(PyObject* o) noexcept {
  PyObject_GC_Del(o);
  if (PySequence_Check(o) && PyTuple_GetItem(o, 0) != nullptr) state_ = PyEval_SaveThread();
}
struct Guard {
  std::function<void()> on_exit_;
  ~Guard() { on_exit_(); }
};
void hold_by_the_rule(PyObject* o) {
  Guard guard;
  guard.on_exit_ = [o] { drop_reference(o); };
  Guard other{[o] { park_on_thread_end([o] { Py_DECREF(o); }); }};
}
auto drop_by_the_rule = [](PyObject* o) { park_on_thread_end([o] { Py_DECREF(o); }); };
std::unique_ptr<PyObject, decltype(drop_by_the_rule)> held(nullptr, drop_by_the_rule);
std::function<void()> later = [] { Py_DECREF(cached); };
Later::~Later() { park_on_thread_end([&] { later(); }); }
void run_later() { later(); }
PyObject* make(std::size_t n) { return new_list_of(n, [&](std::size_t i) { return PyTuple_New(i); }); }
PyObject* entry(PyObject* o) { return guarded<PyObject*>(nullptr, [&] { return PyObject_Str(o); }); }
void quietly(const std::function<void()>& f) noexcept { park_on_thread_end(f); }
struct Less {
  bool operator()(int a, int b) const { return a < b; }
};
LiveWindow::LiveWindow(std::uint64_t id) noexcept : id(id) {}
std::size_t unused(std::size_t) noexcept { return std::size_t(3); }
const char* kText = R"x(catch (...) { "} abi::__forced_unwind" })x";
const long kMany = 1'000'000;
const char kQuote = '"';
"""


# Where a lambda that may run Python code goes, and whether the check names
# it there: called where it is written or handed to a function that runs
# it, it runs in the code around it; kept by an initialiser, a constructor,
# a container, the standard's wrappers, a return or an expression, it may
# run where the unwind cannot pass, which the check cannot follow.
LAMBDA_FATES = [
    ("guarded(-1, [o] { Py_DECREF(o); });", False),
    ("std::call_once(once, [o] { Py_DECREF(o); });", False),
    ("[o] { Py_DECREF(o); }();", False),
    ("auto text = [o] { return PyObject_Str(o); }();", False),
    ("if (park_on_thread_end([o] { return PyObject_IsTrue(o); })) note();", False),
    ("Guard guard{[o] { Py_DECREF(o); }};", True),
    ("Guard guard([o] { Py_DECREF(o); });", True),
    ("auto guard = Guard([o] { Py_DECREF(o); });", True),
    ("std::function<void()> f([o] { Py_DECREF(o); });", True),
    ("callbacks.push_back([o] { Py_DECREF(o); });", True),
    ("return [o] { Py_DECREF(o); };", True),
    ("auto f = std::bind_front([](PyObject* x) { Py_DECREF(x); }, o);", True),
    ("auto f = flag ? [o] { Py_DECREF(o); } : nullptr;", True),
    ("std::thread([o] { Py_DECREF(o); }).detach();", True),
    ("slots[0] = [o] { Py_DECREF(o); };", True),
]


def check(tmp_path, name, text, frames=True, also=None):
    """Runs the check over the file `name` holding `text`, and in the same run
    over the files of `also` ({name: text})."""
    files = {name: text} | (also or {})
    for file, content in files.items():
        (tmp_path / file).write_text(content)
    args = [sys.executable, str(CHECK)] + (["--frames"] if frames else []) + list(files)
    return subprocess.run(args, cwd=tmp_path, capture_output=True, text=True)


@pytest.mark.parametrize("name", sorted(BROKEN))
def test_each_break_of_the_rule_is_named_with_its_line(tmp_path, name):
    text, expected = BROKEN[name]
    result = check(tmp_path, name, text)
    assert result.returncode == 1
    found = result.stderr.splitlines()
    assert len(found) == len(expected), result.stderr
    for (line, what), place in zip(expected, found, strict=True):
        assert place.startswith(f"{name}:{line}: {what}"), place


def test_code_written_by_the_rule_passes(tmp_path):
    result = check(tmp_path, "by_the_rule.cpp", BY_THE_RULE)
    assert (result.returncode, result.stderr) == (0, "")


def planted_handlers(head, bodies):
    """A file with one try for each body, handled under `head`, and the line
    of each handler."""
    lines, at = [], []
    for body in bodies:
        lines += ["void run() {", "  try {", "    step();", f"  }} {head} {{", f"    {body}", "  }", "}"]
        at.append(len(lines) - 3)
    return "\n".join(lines) + "\n", at


@pytest.mark.parametrize(("head", "passes", "what"), [
    ("catch (abi::__forced_unwind&)", {"park", "throw"}, "a handler of abi::__forced_unwind& that neither parks"),
    ("catch (...)", {"throw"}, "catch (...) may swallow"),
])
def test_a_park_or_rethrow_counts_only_when_it_runs_on_every_path(tmp_path, head, passes, what):
    text, lines = planted_handlers(head, [body for body, _ in HANDLER_BODIES])
    result = check(tmp_path, "handlers.cpp", text, frames=False)
    found = result.stderr.splitlines()
    assert all(f": {what}" in place for place in found), result.stderr
    named = [line for line, (_, ends) in zip(lines, HANDLER_BODIES, strict=True) if ends not in passes]
    assert [int(place.split(":")[1]) for place in found] == named, result.stderr


def test_calls_that_may_run_python_code_are_named_in_frames_that_may_not_unwind(tmp_path):
    lines, expected = [], []
    for i, call in enumerate(PYTHON_CALLS):
        name = call.split("(")[0]
        lines += [f"int f{i}(PyObject* o) noexcept {{", f"  return {call} != 0;", "}"]
        expected.append(f"frames.cpp:{len(lines) - 1}: {name} in a noexcept function")
        lines += [f"H{i}::~H{i}() {{", f"  {call};", "}"]
        expected.append(f"frames.cpp:{len(lines) - 1}: {name} in a destructor")
    result = check(tmp_path, "frames.cpp", "\n".join(lines) + "\n")
    found = result.stderr.splitlines()
    assert len(found) == len(expected), result.stderr
    for place, what in zip(found, expected, strict=True):
        assert place.startswith(what), place
    # The same, through the rule's doors.
    lines = []
    for i, call in enumerate(PYTHON_CALLS):
        lines += [f"int f{i}(PyObject* o) noexcept {{", f"  return park_on_thread_end([&] {{ return {call}; }}) != 0;",
                  "}", f"H{i}::~H{i}() {{", "  try {", f"    {call};", "  } catch (abi::__forced_unwind&) {",
                  "    park_for_exit();", "  }", "}"]
    result = check(tmp_path, "doors.cpp", "\n".join(lines) + "\n")
    assert (result.returncode, result.stderr) == (0, "")


def test_bodies_are_read_only_with_frames(tmp_path):
    # The engine's files are checked for their handlers alone: no engine
    # frame calls Python.
    text, _ = BROKEN["destructors.cpp"]
    assert check(tmp_path, "engine.cpp", text, frames=False).returncode == 0


def test_a_lambda_that_may_run_python_code_is_named_where_it_is_kept(tmp_path):
    lines, named = [], []
    for i, (statement, kept) in enumerate(LAMBDA_FATES):
        lines += [f"void f{i}(PyObject* o) {{", f"  {statement}", "}"]
        if kept:
            named.append(len(lines) - 1)
    result = check(tmp_path, "fates.cpp", "\n".join(lines) + "\n")
    found = result.stderr.splitlines()
    assert all(": a lambda that may run Python code" in place for place in found), result.stderr
    assert [int(place.split(":")[1]) for place in found] == named, result.stderr


def test_a_stored_lambda_is_followed_through_the_files_of_one_run(tmp_path):
    # The destructor that runs it is in the header, the lambda in the source.
    header = "struct Guard {\n  std::function<void()> on_exit_;\n  ~Guard() { on_exit_(); }\n};\n"
    source = "void hold(Guard& guard, PyObject* o) {\n  guard.on_exit_ = [o] { Py_DECREF(o); };\n}\n"
    result = check(tmp_path, "guard.h", header, also={"guard.cpp": source})
    assert result.stderr.splitlines() == [
        "guard.h:3: on_exit_, which holds a lambda that may run Python code (Py_DECREF at guard.cpp:2) in a "
        "destructor (from line 3) with no door of the rule inside that frame (park_on_thread_end, or a try that "
        "parks on abi::__forced_unwind&): it releases a reference (a finalizer or a weak reference's callback may "
        "run), and the exit's unwind there ends the process"], result.stderr
