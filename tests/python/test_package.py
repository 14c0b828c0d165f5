"""The package quenvik as a whole: what its import loads, and what it
exports."""
import pytest
from python_process import run_python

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
