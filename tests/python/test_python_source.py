"""Python source from Python: the built-in python grammar (imported by
examples/python.tolm) with the engine's indenter, configured through
quenvik.postlex.PythonIndenter."""
import pathlib

import pytest

from quenvik import PostLexError, UnexpectedInput, UnexpectedToken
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


# Python reads \r\n, \r and \n alike as line ends: after statements, after
# comments, in blank lines, in continuation lines and inside brackets.
CR_SOURCES = [
    "x = 1\ry = 2\n",
    "x = 1\r\r\ny = 2\n",
    "# a comment\rx = 1  # another\r\ry = x \\\r    + 1\r",
    "def f(a,\r      b):\r    if a:\r\r  \r        return [a,\r  b]\r\n    return b\rx = f(1, 2)\r",
]


@pytest.mark.parametrize("lexer", ["contextual", "basic"])
@pytest.mark.parametrize("source", CR_SOURCES)
def test_carriage_returns_end_lines_as_in_python(lexer, source):
    compile(source, "<case>", "exec", dont_inherit=True)
    parser = Tolm(GRAMMAR, start="file_input", lexer=lexer, postlex=PythonIndenter())
    plain = source.replace("\r\n", "\n").replace("\r", "\n")
    tree, want = to_tree(parser.parse(source)), to_tree(parser.parse(plain))
    assert [statements(stmt) for stmt in tree.children] == [statements(stmt) for stmt in want.children]
    assert [str(t) for t in tree.scan_values(lambda v: True)] == [str(t) for t in want.scan_values(lambda v: True)]


def test_a_carriage_return_inside_a_long_string_stays_in_its_text():
    parser = Tolm(GRAMMAR, start="file_input", postlex=PythonIndenter())
    tree = to_tree(parser.parse('x = """a\rb\r\nc"""\r'))
    assert [str(t) for t in tree.scan_values(lambda v: getattr(v, "type", "") == "python__LONG_STRING")] == [
        '"""a\rb\r\nc"""'
    ]


def test_positions_count_only_line_feeds():
    # The line counter ends a line at a line feed only: after a lone carriage
    # return the line goes on, and a carriage return before a line feed is the
    # last column of its line.
    parser = Tolm(GRAMMAR, start="file_input", postlex=PythonIndenter())
    tree = to_tree(parser.parse("x = 1\ry = 2\r\nz = 3\n"))
    names = tree.scan_values(lambda v: getattr(v, "type", "") == "python__NAME")
    assert [(str(t), t.line, t.column, t.start_pos) for t in names] == [("x", 1, 1, 0), ("y", 1, 7, 6),
                                                                         ("z", 2, 1, 13)]


# Three quotes always open a long string: one that is never closed is an
# error, as in Python, not an empty string followed by another string.
@pytest.mark.parametrize("lexer", ["contextual", "basic"])
@pytest.mark.parametrize(
    "source, start",
    [
        ('x = """a"\n', "file_input"),
        ("x = '''a'\n", "file_input"),
        ('x = rb"""a" "b"\n', "file_input"),
        ('f("""a", 1)\n', "file_input"),
        ('x = 1\n"""a\n', "file_input"),
        ('"""a"', "eval_input"),
        ("x = 'a\rb'\n", "file_input"),
    ],
)
def test_unterminated_strings_are_errors(lexer, source, start):
    with pytest.raises(SyntaxError):
        compile(source, "<case>", "eval" if start == "eval_input" else "exec", dont_inherit=True)
    parser = Tolm(GRAMMAR, start=start, lexer=lexer, postlex=PythonIndenter())
    with pytest.raises(UnexpectedInput):
        parser.parse(source)
