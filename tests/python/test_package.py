"""The package quenvik as a whole: what its import loads, what it exports,
and what its import says when the compiled module is missing."""
import json
import os
import pathlib
import shutil
from importlib.machinery import EXTENSION_SUFFIXES

import pytest
from python_process import run_python

import quenvik

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]

# Modules that the import must not load: each costs more than the package's
# own import (dataclasses with inspect, typing with re and enum, the
# resources machinery with pathlib, tempfile and zipfile).
HEAVY = (
    "dataclasses",
    "inspect",
    "enum",
    "re",
    "typing",
    "pathlib",
    "tempfile",
    "zipfile",
    "importlib.resources",
    "copy",
)


@pytest.mark.parametrize("statement", ["import quenvik", "import quenvik.postlex", "from quenvik import *"])
def test_the_import_loads_no_heavy_module(statement):
    # With -S: a .pth file of the installation may load any of these at
    # startup, which would hide what the import loads.
    done = run_python(
        f"""
        import sys
        {statement}
        import quenvik.lexer
        assert "Terminal" in dir(quenvik.lexer)
        print(sorted(name for name in {HEAVY!r} if name in sys.modules))
        """,
        "-S",
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["[]"]


# Prints what a failed `import quenvik` raised, and what it was raised from.
IMPORT_AND_SAY = """
import json
try:
    import quenvik
except ImportError as error:
    cause = error.__cause__
    print(json.dumps([type(error).__name__, str(error), error.name, cause and type(cause).__name__, str(cause)]))
"""


def package_copy(folder, module=None):
    """The package's Python half copied into `folder`/quenvik, with `module`
    (bytes) as its compiled module, or without one."""
    copy = folder / "quenvik"
    shutil.copytree(pathlib.Path(quenvik.__file__).parent, copy, ignore=shutil.ignore_patterns("_native*"))
    if module is not None:
        (copy / "_native.abi3.so").write_bytes(module)
    return copy


def without_search_path():
    """The environment without the settings that change the import path."""
    return {name: value for name, value in os.environ.items() if name not in ("PYTHONPATH", "PYTHONSAFEPATH")}


@pytest.mark.parametrize("where", ["the repository's root", "a copy without the module"])
def test_an_import_without_the_compiled_module_says_so(tmp_path, where):
    env = without_search_path()
    if where == "the repository's root":
        # The source folder, first on the import path as the current directory.
        folder, cwd = REPOSITORY / "quenvik", REPOSITORY
        if any((folder / f"_native{suffix}").exists() for suffix in EXTENSION_SUFFIXES):
            pytest.skip("the source folder holds a compiled module")
    else:
        folder, cwd = package_copy(tmp_path), tmp_path / "elsewhere"
        cwd.mkdir()
        env["PYTHONPATH"] = str(tmp_path)
    child = run_python(IMPORT_AND_SAY, cwd=cwd, env=env)
    assert child.stderr == ""
    kind, message, name, cause, cause_text = json.loads(child.stdout)
    assert (kind, name, cause) == ("ImportError", "quenvik._native", "ImportError")
    assert message.startswith(f"the compiled module quenvik._native is missing from {folder}: most likely")
    for advice in ("pip install .", "scripts/build.sh", "build/pkg on PYTHONPATH", "python -P"):
        assert advice in message
    assert "cannot import name '_native'" in cause_text
    # Started with -P, the same Python imports the built package.
    env["PYTHONPATH"] = str(pathlib.Path(quenvik.__file__).parents[1])
    child = run_python("import quenvik; print(quenvik.__file__)", "-P", cwd=cwd, env=env)
    assert (child.stderr, child.stdout) == ("", f"{quenvik.__file__}\n")


def test_a_compiled_module_that_does_not_load_keeps_its_own_error(tmp_path):
    folder = package_copy(tmp_path, module=b"not a shared object")
    env = without_search_path()
    env["PYTHONPATH"] = str(tmp_path)
    child = run_python(IMPORT_AND_SAY, cwd=tmp_path, env=env)
    assert child.stderr == ""
    kind, message, _, cause, _ = json.loads(child.stdout)
    assert (kind, cause) == ("ImportError", None)
    assert message.startswith(str(folder / "_native.abi3.so")) and "missing" not in message
