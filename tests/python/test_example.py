"""The examples of the README: examples/parse_json.py parses a JSON file with
the grammar examples/json.tolm, examples/parse_python.py a Python file with
the built-in python grammar, and each prints the tree."""
import subprocess
import sys

from grammars import EXAMPLES


def example_output(script):
    """The lines that an example script prints for its default input."""
    result = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_the_example_prints_the_tree_of_the_sample():
    lines = example_output("parse_json.py")
    assert lines[0] == "object"
    assert '    string\t"name"' in lines and "    false" in lines and "    array\tNone" in lines


def test_the_python_example_prints_the_tree_of_the_sample():
    lines = example_output("parse_python.py")
    assert lines[0] == "file_input"
    assert "  python__funcdef" in lines and "  python__classdef" in lines and "    fibonacci" in lines
