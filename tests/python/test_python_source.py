"""Python source from Python: the built-in python grammar (imported by
examples/python.tolm) with the engine's indenter, configured through
quenvik.postlex.PythonIndenter."""
import ast
import pathlib
import random

import pytest
from lexing import POSITIONS, token_key

import quenvik
from quenvik import PostLexError, UnexpectedCharacters, UnexpectedInput, UnexpectedToken
from quenvik._native import Tolm
from quenvik.lexer import Token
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


# Dedents to a level never opened, where Python's own compile() finds the
# same line: the error names that line and the column of its first token.
BAD_DEDENT_SOURCES = [
    # source, dedent column, expected level, line, column
    ("def f(a):\n    if a:\n        return 1\n   return 2\n", 3, 0, 4, 4),
    ("class A:\n    def f(self):\n        pass\n\n    # a note\n  x = 1\n", 2, 0, 6, 3),
    ("if x:\n\tif y:\n\t\tpass\n\t    z = (1,\n 2)\n", 12, 8, 4, 6),
    ("if x:\n    y = [1,\n2]\n  z = 3\n", 2, 0, 4, 3),
]


@pytest.mark.parametrize("lexer", ["contextual", "basic"])
@pytest.mark.parametrize("source, dedent, level, line, column", BAD_DEDENT_SOURCES)
def test_a_bad_dedent_names_the_badly_indented_line(lexer, source, dedent, level, line, column):
    with pytest.raises(IndentationError) as python:
        compile(source, "<case>", "exec", dont_inherit=True)
    assert python.value.lineno == line
    parser = Tolm(GRAMMAR, start="file_input", lexer=lexer, postlex=PythonIndenter())
    for run in (parser.parse, lambda text: list(parser.lex(text))):
        with pytest.raises(PostLexError) as caught:
            run(source)
        error = caught.value
        assert str(error) == (
            f"Unexpected dedent to column {dedent}. Expected dedent to {level} at line {line} column {column}")
        assert (error.line, error.column) == (line, column)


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


# Python joins a line that ends in `\` to the next one and indents the joined
# line as far as its first `\` after blanks or, when every `\` stands at
# column 0, as far as the line after them; lines joined to a blank or comment
# line are blank. Each text with the blocks that Python reads in it.
JOINED_LINE_TEXTS = [
    ("def f():\n\\\n    pass\n", [["funcdef", "pass_stmt"]]),
    ("def f():\n    x\n\\\n    y\n", [["funcdef", "expr_stmt", "expr_stmt"]]),
    ("def f():\n    x\n\\\ny\n", [["funcdef", "expr_stmt"], "expr_stmt"]),
    ("def f():\n    x\n\\\n\\\n    y\n", [["funcdef", "expr_stmt", "expr_stmt"]]),
    ("def f():\n    \\\npass\n", [["funcdef", "pass_stmt"]]),
    ("def f():\n    x\n\\\n    \\\ny\n", [["funcdef", "expr_stmt", "expr_stmt"]]),
    ("def f():\n\\\n\n    pass\n", [["funcdef", "pass_stmt"]]),
    ("def f():\n    x\n  \\\n\n    y\n", [["funcdef", "expr_stmt", "expr_stmt"]]),
    ("def f():\n    x\n  \\\n  # c\n    y\n", [["funcdef", "expr_stmt", "expr_stmt"]]),
    ("def f():\n    x\n    \\\n\ny\n", [["funcdef", "expr_stmt"], "expr_stmt"]),
    ('def fib(n):\n    \\\n"""doc"""\n    \\\na, b = 0, 1\n', [["funcdef", "expr_stmt", "assign"]]),
    ("pass\n        \\\n\npass\n", ["pass_stmt", "pass_stmt"]),
    ("\\\nx = 1\n", ["assign"]),
    ("x = [1,\n\\\n 2]\n", ["assign"]),
    ("if x:\r\n    y\r\n\\\r\n    z\r\n", [["if_stmt", "expr_stmt", "expr_stmt"]]),
    # \r\n after a `\` is one line end, not a lone \r and then a blank line.
    ("if x:\r\n    y\r\n    \\\r\nz\r\n", [["if_stmt", "expr_stmt", "expr_stmt"]]),
    ("if x:\r    y\r  \\\r\r    z\r", [["if_stmt", "expr_stmt", "expr_stmt"]]),
]

AST_STATEMENTS = {ast.FunctionDef: "funcdef", ast.If: "if_stmt", ast.Expr: "expr_stmt", ast.Pass: "pass_stmt",
                  ast.Assign: "assign"}


def python_statements(node):
    """`statements` of a statement of Python's own `ast`."""
    name = AST_STATEMENTS[type(node)]
    if not isinstance(node, (ast.FunctionDef, ast.If)):
        return name
    return [name] + [python_statements(stmt) for stmt in node.body]


@pytest.mark.parametrize("lexer", ["contextual", "basic"])
@pytest.mark.parametrize("source, blocks", JOINED_LINE_TEXTS)
def test_joined_lines_are_indented_as_in_python(lexer, source, blocks):
    assert [python_statements(node) for node in ast.parse(source).body] == blocks
    parser = Tolm(GRAMMAR, start="file_input", lexer=lexer, postlex=PythonIndenter())
    assert [statements(stmt) for stmt in to_tree(parser.parse(source)).children] == blocks


@pytest.mark.parametrize("lexer", ["contextual", "basic"])
@pytest.mark.parametrize(
    "source, error, message",
    [
        # The `\` at column 2 indents the line to a level that no block has;
        # the error names that `\` (Python names the line of `foo`).
        ("if x:\n    y = 1\n  \\\n  foo = 1\n", PostLexError,
         "Unexpected dedent to column 2. Expected dedent to 0 at line 3 column 3"),
        # Indented by the first `\` after blanks, a tab: no block opens there.
        ("def f():\n    x\n\\\n\t\\\n    y\n", UnexpectedToken, "_INDENT"),
        # Joined to a line at column 0, or a blank line before one: no block.
        ("def f():\n\\\npass\n", UnexpectedToken, "PASS"),
        ("def f():\r\n    \\\r\n\r\npass\r\n", UnexpectedToken, "PASS"),
    ],
)
def test_joined_lines_that_python_refuses(lexer, source, error, message):
    with pytest.raises(SyntaxError):
        compile(source, "<case>", "exec", dont_inherit=True)
    parser = Tolm(GRAMMAR, start="file_input", lexer=lexer, postlex=PythonIndenter())
    with pytest.raises(error, match=message):
        parser.parse(source)


def test_joined_lines_in_random_blocks_read_as_in_python():
    """Blocks, lines of `\\` at several columns, blank and comment lines and
    continued statements in random order, with the three line ends: Python
    and the grammar refuse the same texts and read the others into the same
    blocks."""
    rng = random.Random(44)
    parsers = [Tolm(GRAMMAR, start="file_input", lexer=lexer, postlex=PythonIndenter())
               for lexer in ("contextual", "basic")]
    read = 0
    for _ in range(600):
        lines = [rng.choice(["if a:", "x"])]
        for _ in range(rng.randint(1, 8)):
            roll = rng.random()
            if roll < 0.35:
                lines.append(" " * rng.choice([0, 0, 2, 4, 8]) + "\\")
            elif roll < 0.5:
                lines.append(" " * rng.choice([0, 2, 4]))
            elif roll < 0.6:
                lines.append(" " * rng.choice([0, 2, 4, 8]) + "# c")
            else:
                lines.append(" " * rng.choice([0, 4, 8]) + rng.choice(["if a:", "x", "x = \\", "x = (1,", "2)"]))
        # The last line is a statement: a text that ends in a continuation is
        # read, though Python refuses it.
        lines.append(" " * rng.choice([0, 4, 8]) + "z")
        end = rng.choice(["\n", "\r\n", "\r"])
        source = end.join(lines) + end
        try:
            want = [python_statements(node) for node in ast.parse(source).body]
            read += 1
        except SyntaxError:
            want = None
        for parser in parsers:
            try:
                got = [statements(stmt) for stmt in to_tree(parser.parse(source)).children]
            except (UnexpectedInput, PostLexError):
                got = None
            assert got == want, source
    assert read > 80


@pytest.mark.parametrize(
    "text, line_ends",
    [
        # A line end takes the lines of `\` at column 0 and the blanks after.
        ("def f():\n\\\n    pass\n", [("_NEWLINE", "\n\\\n    "), ("_INDENT", "    "), ("_NEWLINE", "\n"),
                                       ("_DEDENT", "")]),
        # It stops before a `\` after blanks, whose column is the indentation.
        ("def f():\n    \\\npass\n", [("_NEWLINE", "\n    "), ("_INDENT", "    "), ("_NEWLINE", "\n"),
                                       ("_DEDENT", "")]),
        ("def f():\r\n    \\\r\npass\r\n", [("_NEWLINE", "\r\n    "), ("_INDENT", "    "), ("_NEWLINE", "\r\n"),
                                             ("_DEDENT", "")]),
        # Lines joined to a blank or a comment line are blank lines.
        ("def f():\n  \\\n\n    pass\n", [("_NEWLINE", "\n  \\\n\n    "), ("_INDENT", "    "), ("_NEWLINE", "\n"),
                                           ("_DEDENT", "")]),
        ("x\n  \\\n  \\\n# c\ny\n", [("_NEWLINE", "\n  \\\n  \\\n# c\n"), ("_NEWLINE", "\n")]),
    ],
)
def test_a_line_end_stops_where_the_joined_line_is_indented(text, line_ends):
    parser = quenvik.Tolm(GRAMMAR, start="file_input", postlex=PythonIndenter())
    assert [(t.type, str(t)) for t in parser.lex(text) if t.type in ("_NEWLINE", "_INDENT", "_DEDENT")] == line_ends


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


# Valid Python whose last line has no line end, as Python's tokenizer reads it
# (it ends the line itself): statements, comment, blank and blank-only last
# lines, dedents of one and of several levels, brackets closed on the last
# line, a continuation line, \r\n and lone \r line ends, the empty text.
LAST_LINE_TEXTS = [
    ("x = 1", "file_input"),
    ("x = 1\n# end", "file_input"),
    ("def f():\n    pass\n# end", "file_input"),
    ("x = 1   ", "file_input"),
    ("x = 1\n   ", "file_input"),
    ("x = 1\n\n  \t\n\t", "file_input"),
    ("x = 1  # a comment", "file_input"),
    ("def f():\n    pass", "file_input"),
    ("if a:\n    pass\n    ", "file_input"),
    ("if a:\n    pass\n  # c", "file_input"),
    ("class C:\n    def f(self):\n        if x:\n            return [1,\n  2]", "file_input"),
    ("@d\ndef f(): return (1,\n    2)", "file_input"),
    ("x = 1 + \\\n    2", "file_input"),
    ("if a:\r\n    b = 1\r\nc = 2", "file_input"),
    ("if a:\r    b = 1\r  # c\r\n    c = 2", "file_input"),
    ("", "file_input"),
    ("# only a comment", "file_input"),
    ("  \t", "file_input"),
    ("x = 1", "single_input"),
    ("for i in x:\n    pass", "single_input"),
    ("a, b", "eval_input"),
]


MODES = {"file_input": "exec", "single_input": "single", "eval_input": "eval"}


def text_end(text):
    """Offset, line and column just past the text (lines count line feeds)."""
    return len(text), text.count("\n") + 1, len(text) - (text.rfind("\n") + 1) + 1


def positioned(tree, clamp_to=None):
    """A tree with propagated positions as plain data: each node's data, its
    meta (None without positions) and children, tokens as token_key. With
    `clamp_to` (a text_end), a meta that ends past it ends there instead, and
    one that starts there (it spans nothing but the line end past the text)
    has no positions."""

    def meta_of(meta):
        if getattr(meta, "line", None) is None:
            return None
        values = [getattr(meta, name) for name in POSITIONS]
        if clamp_to is not None and values[0] >= clamp_to[0]:
            return None
        if clamp_to is not None and values[1] > clamp_to[0]:
            values[1], values[3], values[5] = clamp_to
        return tuple(values)

    def plain(value):
        if isinstance(value, quenvik.Tree):
            return (value.data, meta_of(value.meta), [plain(child) for child in value.children])
        return value if value is None else token_key(value)

    return plain(tree)


@pytest.mark.parametrize("lexer", ["contextual", "basic"])
@pytest.mark.parametrize("text, start", LAST_LINE_TEXTS)
def test_a_last_line_without_line_end_reads_as_if_it_had_one(lexer, text, start):
    # The tree is that of the text with "\n" appended, every token where it is;
    # a node's span stops at the end of the text where the appended line end
    # would have carried it one step further.
    compile(text, "<case>", MODES[start], dont_inherit=True)
    parser = quenvik.Tolm(GRAMMAR, start=start, lexer=lexer, postlex=PythonIndenter(), propagate_positions=True)
    ended = text + "\n"
    assert positioned(parser.parse(text)) == positioned(parser.parse(ended), clamp_to=text_end(text))
    # The interactive parse reads the same stream.
    assert positioned(parser.parse_interactive(text).resume_parse()) == positioned(parser.parse(text))


@pytest.mark.parametrize(
    "text, tail",
    [
        # The line end that the text lacks: an empty _NEWLINE at the end of the
        # text (after trailing blanks too), then the dedents, in its place.
        ("x = 1", [("_NEWLINE", "", 5, 5, 1, 6)]),
        ("x = 1   ", [("_NEWLINE", "", 8, 8, 1, 9)]),
        ("def f():\n    pass", [("_NEWLINE", "", 17, 17, 2, 9), ("_DEDENT", "", 17, 17, 2, 9)]),
        ("if a:\r\n  if b:\r\n    c", [("_NEWLINE", "", 21, 21, 3, 6)] + [("_DEDENT", "", 21, 21, 3, 6)] * 2),
        # A last line that is a comment or blanks ends in the line end before it.
        ("x = 1\n# end", [("_NEWLINE", "\n# end", 5, 11, 1, 6)]),
        ("def f():\n    pass\n  ", [("_NEWLINE", "\n  ", 17, 20, 2, 9), ("_DEDENT", "", 17, 20, 2, 9)]),
        # No line is open: no line end, as Python's tokenizer gives none.
        ("", []),
        ("  \t", []),
    ],
)
def test_lexing_gives_the_missing_line_end_at_the_end_of_the_text(text, tail):
    parser = quenvik.Tolm(GRAMMAR, start="file_input", postlex=PythonIndenter())
    tokens = list(parser.lex(text))
    body = [t for t in tokens if t.type not in ("_NEWLINE", "_INDENT", "_DEDENT") or t.end_pos < len(text)]
    assert [(t.type, str(t), t.start_pos, t.end_pos, t.line, t.column) for t in tokens[len(body):]] == tail
    # Every token before them is the one that the text with "\n" appended gives.
    assert [token_key(t) for t in body] == [token_key(t) for t in list(parser.lex(text + "\n"))[: len(body)]]


@pytest.mark.parametrize("lexer", ["contextual", "basic"])
@pytest.mark.parametrize(
    "text, error",
    [
        # Unclosed brackets: the line end that the text lacks would vanish in
        # them, so the end of input comes where it did.
        ("x = (1,\n2", UnexpectedToken),
        ("f(", UnexpectedToken),
        # A text that ends with a line end is read as before: here Python
        # refuses the continuation at the end of the input, and so do we.
        ("x = 1 \\\n", UnexpectedToken),
        ("if a:\n    b\n  c", PostLexError),
    ],
)
def test_texts_that_stay_refused(lexer, text, error):
    with pytest.raises(SyntaxError):
        compile(text, "<case>", "exec", dont_inherit=True)
    parser = Tolm(GRAMMAR, start="file_input", lexer=lexer, postlex=PythonIndenter())
    with pytest.raises(error):
        parser.parse(text)
    if error is UnexpectedToken and not text.endswith("\n"):
        assert [token_key(t) for t in parser.lex(text)] == [token_key(t) for t in parser.lex(text + "\n")]


def exhaust_then_feed_eof(interactive):
    interactive.exhaust_lexer()
    return interactive.feed_eof()


def iterate_then_feed_eof(interactive):
    for _ in interactive.iter_parse():
        pass
    return interactive.feed_eof()


# Every way to the end of the input. on_error is asked about the early end
# and resumes; the second early end in a row is raised.
ENDS = {
    "parse": lambda parser, text: parser.parse(text),
    "on_error": lambda parser, text: parser.parse(text, on_error=lambda error: True),
    "resume_parse": lambda parser, text: parser.parse_interactive(text).resume_parse(),
    "exhaust_lexer, feed_eof": lambda parser, text: exhaust_then_feed_eof(parser.parse_interactive(text)),
    "iter_parse, feed_eof": lambda parser, text: iterate_then_feed_eof(parser.parse_interactive(text)),
}


@pytest.mark.parametrize("lexer", ["contextual", "basic"])
@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize(
    "text, line, column",
    [
        # Python reports the missing except block on line 52 too.
        pytest.param("x = 1\n" * 50 + "try:\n    pass\n", 52, 9, id="line 52"),
        # The line end that the text lacks is empty: the end is at "pass".
        pytest.param("try:\n    pass", 2, 5, id="no last line end"),
    ],
)
def test_an_end_after_closing_dedents_is_at_the_last_token_with_text(lexer, end, text, line, column):
    # The closing dedents (and a missing last line end) are empty tokens; the
    # end of the input is placed at the last token that has text.
    parser = quenvik.Tolm(GRAMMAR, start="file_input", lexer=lexer, postlex=PythonIndenter())
    with pytest.raises(UnexpectedToken) as caught:
        ENDS[end](parser, text)
    error = caught.value
    assert (error.token.type, error.expected) == ("$END", ["EXCEPT", "FINALLY"])
    assert (error.line, error.column) == (line, column)
    assert f"at line {line} column {column};" in str(error)


@pytest.mark.parametrize("lexer", ["contextual", "basic"])
@pytest.mark.parametrize(
    "source, char, line, column",
    [
        ('x = """a"\nb = 2\n', '"', 1, 5),
        ("x = 1\ny = f(rb\'\'\'a\', 2)", "r", 2, 7),
        ('x = 1\r\n"""', '"', 2, 1),
    ],
)
def test_an_unterminated_triple_quoted_string_is_reported_at_its_quotes(lexer, source, char, line, column):
    parser = Tolm(GRAMMAR, start="file_input", lexer=lexer, postlex=PythonIndenter())
    for run in (parser.parse, lambda text: list(parser.lex(text))):
        with pytest.raises(UnexpectedCharacters) as caught:
            run(source)
        error = caught.value
        assert str(error) == f"Unterminated triple-quoted string at line {line} column {column}"
        assert (error.char, error.line, error.column) == (char, line, column)
        assert source[error.char_pos] == char


# UNTERMINATED_LONG_STRING is there only for PythonIndenter to refuse the
# opening quotes of a string that never closes: no text can supply it where a
# state takes it, so no error names it among the terminals it expected. The
# texts stop where a value (and so a string) could come.
UNTERMINATED = "UNTERMINATED_LONG_STRING"
WHERE_A_STRING_COULD_COME = ["x = (1,\n", "x = \n", "f(a=)\n", "x = [1,\n", "x = $\n", "if x:\n    y = 1 + ?\n"]


def expected_names(error):
    return error.allowed if isinstance(error, UnexpectedCharacters) else error.expected


@pytest.mark.parametrize("options", [dict(lexer="contextual"), dict(lexer="basic"), dict(parser="earley")])
@pytest.mark.parametrize("source", WHERE_A_STRING_COULD_COME)
def test_no_syntax_error_expects_the_unterminated_string(options, source):
    parser = Tolm(GRAMMAR, start="file_input", postlex=PythonIndenter(), **options)
    runs = [parser.parse]
    if "parser" not in options:
        runs.append(lambda text: parser.parse_interactive(text).resume_parse())
    for run in runs:
        with pytest.raises(UnexpectedInput) as caught:
            run(source)
        names = expected_names(caught.value)
        assert "python__STRING" in names and "python__LONG_STRING" in names
        assert UNTERMINATED not in names and UNTERMINATED not in str(caught.value)
        assert UNTERMINATED not in (caught.value.payload.get("accepts") or [])


def test_on_error_and_the_interactive_parser_never_expect_the_unterminated_string():
    parser = Tolm(GRAMMAR, start="file_input", postlex=PythonIndenter())
    seen = []
    with pytest.raises(UnexpectedToken):
        parser.parse("x = \n", on_error=lambda error: seen.append(error) and False)
    assert seen and UNTERMINATED not in seen[0].expected and UNTERMINATED not in seen[0].accepts
    # A token of a type the grammar lacks, fed by hand.
    interactive = parser.parse_interactive("x = (")
    interactive.exhaust_lexer()
    with pytest.raises(UnexpectedToken) as caught:
        interactive.feed_token(Token("NOPE", "?"))
    assert "python__STRING" in caught.value.expected and UNTERMINATED not in caught.value.expected
    # What the parser accepts is still every terminal it can shift: one fed
    # by hand, not through the indenter, is taken.
    assert UNTERMINATED in interactive.accepts()
