"""The examples of the README: examples/parse_json.py parses a JSON file with
the grammar examples/json.tolm, examples/parse_python.py a Python file with
the built-in python grammar, and each prints the tree; the JSON grammar's
trees of empty containers."""
import json
import subprocess
import sys

import pytest
from grammars import EXAMPLES, JSON, JsonValues

from quenvik import Tolm, Tree


def example_output(script):
    """The lines that an example script prints for its default input."""
    result = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_the_example_prints_the_tree_of_the_sample():
    lines = example_output("parse_json.py")
    assert lines[0] == "object"
    assert '    string\t"name"' in lines and "    false" in lines
    assert lines[lines.index('    string\t"empty"') + 1] == "    array" and "None" not in "\n".join(lines)


# Under the default options an empty array or object has no children, so
# that it differs from one that holds null and a transformer can build it.
@pytest.mark.parametrize(
    "text, tree",
    [
        ("[]", Tree("array", [])),
        ("{}", Tree("object", [])),
        ("[null]", Tree("array", [Tree("null", [])])),
        ("[[], {}]", Tree("array", [Tree("array", []), Tree("object", [])])),
        ('{"a": {}}', Tree("object", [Tree("pair", [Tree("string", ['"a"']), Tree("object", [])])])),
    ],
)
@pytest.mark.parametrize("options", [{}, {"parser": "earley"}])
def test_empty_containers_have_no_children(text, tree, options):
    parser = Tolm(JSON, start="value", **options)
    assert parser.parse(text) == tree
    assert JsonValues().transform(parser.parse(text)) == json.loads(text)
    if not options:
        assert Tolm(JSON, start="value", transformer=JsonValues()).parse(text) == json.loads(text)


def test_the_python_example_prints_the_tree_of_the_sample():
    lines = example_output("parse_python.py")
    assert lines[0] == "file_input"
    assert "  python__funcdef" in lines and "  python__classdef" in lines and "    fibonacci" in lines
