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
        [(2, "PyObject_CallNoArgs in a noexcept function"), (5, "Py_CLEAR in a noexcept function"),
         (7, "Py_DECREF in a noexcept function")],
    ),
}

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
"""


def check(tmp_path, name, text, frames=True):
    (tmp_path / name).write_text(text)
    args = [sys.executable, str(CHECK)] + (["--frames"] if frames else []) + [name]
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


def test_bodies_are_read_only_with_frames(tmp_path):
    # The engine's files are checked for their handlers alone: no engine
    # frame calls Python.
    text, _ = BROKEN["destructors.cpp"]
    assert check(tmp_path, "engine.cpp", text, frames=False).returncode == 0

