"""Python source from Python: the built-in python grammar (imported by
examples/python.tolm) with the engine's indenter, configured through
quenvik.postlex.PythonIndenter."""
import pathlib

import pytest

from quenvik import PostLexError, UnexpectedToken
from quenvik._native import Tolm
from quenvik.postlex import PythonIndenter
from quenvik.tree import Tree, to_tree

GRAMMAR = (pathlib.Path(__file__).parent.parent.parent / "examples" / "python.tolm").read_text()

# Line breaks inside brackets, a comment, a blank line, and a dedent of two
# levels at once.
SOURCE = """\
def f(a,
      b):
    if a:  # a comment
        return [a,
  b]

    return b
x = f(1, 2)
"""


def statements(tree):
    """The statement nodes of a tree, by data name without the import's
    namespace, as nested lists: a node with a suite lists the suite's
    statements after its own name."""
    name = tree.data.removeprefix("python__")
    suites = [child for child in tree.children if isinstance(child, Tree) and child.data == "python__suite"]
    if not suites:
        return name
    return [name] + [statements(stmt) for suite in suites for stmt in suite.children]


@pytest.mark.parametrize("lexer", ["contextual", "basic"])
def test_blocks_follow_the_indentation(lexer):
    parser = Tolm(GRAMMAR, start="file_input", lexer=lexer, postlex=PythonIndenter())
    tree = to_tree(parser.parse(SOURCE))
    assert [statements(stmt) for stmt in tree.children] == [["funcdef", ["if_stmt", "return_stmt"], "return_stmt"],
                                                            "assign"]


@pytest.mark.parametrize(
    "source, error, message",
    [
        ("def f():\n    x\n  y\n", PostLexError, "Unexpected dedent to column 2"),
        ("f(1,\n", UnexpectedToken, r"Unexpected token \$END"),
    ],
)
def test_broken_indentation_and_open_brackets_are_errors(source, error, message):
    parser = Tolm(GRAMMAR, start="file_input", postlex=PythonIndenter())
    with pytest.raises(error, match=message):
        parser.parse(source)
