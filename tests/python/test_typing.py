"""The typing files that ship with the package: the stub of the native
module names every name the module adds, every member of its classes and
the parameters of every function and method, and the package is marked as
typed; a typed caller type-checks under mypy --strict."""
import ast
import importlib.util
import inspect
import pathlib
import re
import subprocess
import sys

import pytest

import quenvik
from quenvik import _native

PACKAGE = pathlib.Path(quenvik.__file__).parent
STUB = ast.parse((PACKAGE / "_native.pyi").read_text())


def stub_names(body):
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update((target.id, node) for target in node.targets)
    return names


MODULE = stub_names(STUB.body)
CLASSES = [name for name in _native.__all__ if isinstance(getattr(_native, name), type)]


def parameters(function):
    """The parameter names of a stub function, `self` and `cls` left out."""
    arguments = function.args
    listed = [*arguments.posonlyargs, *arguments.args, *arguments.kwonlyargs]
    names = [a.arg for a in listed if a.arg not in ("self", "cls")]
    if arguments.vararg:
        names.append("*" + arguments.vararg.arg)
    if arguments.kwarg:
        names.append("**" + arguments.kwarg.arg)
    return names


def runtime_parameters(value):
    """The parameter names of a native callable, from its text signature."""
    names = []
    for parameter in inspect.signature(value).parameters.values():
        if parameter.name in ("self", "cls", "$self", "$cls", "$type"):
            continue
        prefix = {parameter.VAR_POSITIONAL: "*", parameter.VAR_KEYWORD: "**"}.get(parameter.kind, "")
        names.append(prefix + parameter.name)
    return names


def test_the_stub_names_everything_the_module_adds():
    assert set(_native.__all__) <= set(MODULE)
    assert (PACKAGE / "py.typed").is_file()


@pytest.mark.parametrize("name", ["register_error_builder", "find_grammar_errors", "list_grammar_imports"])
def test_module_functions_have_their_parameters(name):
    assert parameters(MODULE[name]) == runtime_parameters(getattr(_native, name))


@pytest.mark.parametrize("name", CLASSES)
def test_every_member_of_every_class_is_in_the_stub(name):
    cls = getattr(_native, name)
    members = stub_names(MODULE[name].body)
    runtime = {key for key in vars(cls) if not key.startswith("__") or key in ("__copy__", "__deepcopy__", "__reduce__")}
    assert runtime - {"__match_args__"} <= set(members), name
    assert {key for key in members if not key.startswith("__")} <= set(vars(cls)), name
    for key, value in vars(cls).items():
        named = not key.startswith("__") or key in ("__copy__", "__deepcopy__")
        if named and isinstance(members.get(key), ast.FunctionDef) and getattr(value, "__text_signature__", None):
            assert parameters(members[key]) == runtime_parameters(value), (name, key)
    if getattr(cls, "__text_signature__", None):
        assert parameters(members["__init__"]) == runtime_parameters(cls), name


TYPED = pathlib.Path(__file__).parent / "typed"


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed for this Python")
def test_a_typed_on_error_callback_checks_under_mypy_strict(tmp_path):
    caller, refused = TYPED / "on_error_caller.py", TYPED / "on_error_refused.py"
    # Run from elsewhere than the repository root, so that mypy finds the
    # package where this Python imports it from (through its py.typed), not
    # the source folder. The package's own modules are read but not judged
    # (follow-imports=silent): only the callers are held to --strict.
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--cache-dir", str(tmp_path / "cache"),
         str(caller), str(refused)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )
    errors = re.findall(r"^(.+?):(\d+): error: ", checked.stdout, re.MULTILINE)
    marked = [i for i, line in enumerate(refused.read_text().splitlines(), 1) if line.endswith("# refused")]
    assert checked.returncode == 1 and marked, checked.stdout + checked.stderr
    assert sorted((pathlib.Path(path).name, int(line)) for path, line in errors) == [
        (refused.name, line) for line in marked
    ], checked.stdout
    # What the caller's types say is what it is handed.
    ran = subprocess.run([sys.executable, str(caller)], capture_output=True, text=True, timeout=60)
    assert (ran.returncode, ran.stderr) == (0, "")
