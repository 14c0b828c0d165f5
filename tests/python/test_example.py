"""The example of the README: examples/parse_json.py parses a JSON file with
the grammar examples/json.tolm and prints the tree."""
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
