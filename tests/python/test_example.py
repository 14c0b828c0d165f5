"""The examples of the README: examples/parse_json.py parses a JSON file with
the grammar examples/json.tolm, examples/parse_python.py a Python file with
the built-in python grammar, and each prints the tree."""
import subprocess
import sys

from grammars import EXAMPLES


def test_the_example_prints_the_tree_of_the_sample():
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / "parse_json.py")], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "object"
    assert '    string\t"name"' in lines and "    false" in lines and "    array\tNone" in lines


def test_the_python_example_prints_the_tree_of_the_sample():
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / "parse_python.py")], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "file_input"
    assert "  python__funcdef" in lines and "  python__classdef" in lines and "    fibonacci" in lines
