"""The package's exceptions and its error builder: one class per engine
error kind, the payload fields as attributes, one-line messages."""
import functools
import pickle

import pytest
from grammars import BLOCKS, EXAMPLES

import quenvik
from quenvik.exceptions import (
    CallbackError,
    ConfigurationError,
    GrammarError,
    LexerError,
    LoadError,
    PostLexError,
    QuenvikError,
    UnexpectedCharacters,
    UnexpectedEOF,
    UnexpectedInput,
    UnexpectedToken,
    UnsupportedError,
    build_error,
)
from quenvik.postlex import Indenter, PythonIndenter

TOKEN_PAYLOAD = {
    "token_type": "NAME",
    "token_value": "abc",
    "line": 2,
    "column": 5,
    "pos_in_stream": 9,
    "end_line": 2,
    "end_column": 8,
    "end_pos": 12,
    "state": 4,
    "accepts": ["A", "B"],
    "expected": ["A", "B"],
}
CHARACTERS_PAYLOAD = {
    "text": "ab\ncd%ef",
    "char": "%",
    "char_pos": 5,
    "line": 2,
    "column": 3,
    "allowed": ["NAME", "NUMBER"],
    "state": None,
}

MESSAGE_KINDS = [
    ("grammar", GrammarError, ()),
    ("load", LoadError, ()),
    ("lexer", LexerError, ()),
    ("configuration", ConfigurationError, (ValueError,)),
    ("unsupported", UnsupportedError, (NotImplementedError,)),
    ("callback", CallbackError, ()),
    ("postlex", PostLexError, ()),
]


@pytest.mark.parametrize("kind, cls, also", MESSAGE_KINDS)
def test_message_kinds(kind, cls, also):
    error = build_error(kind, {"message": "went wrong"})
    assert type(error) is cls and isinstance(error, QuenvikError)
    assert all(isinstance(error, base) for base in also)
    assert error.kind == kind and error.message == "went wrong" and str(error) == "went wrong"


def test_unexpected_token():
    error = build_error("unexpected_token", TOKEN_PAYLOAD)
    assert type(error) is UnexpectedToken and isinstance(error, UnexpectedInput)
    assert str(error) == "Unexpected token NAME 'abc' at line 2 column 5; expected one of: A, B"
    for name, value in TOKEN_PAYLOAD.items():
        assert getattr(error, name) == value
    assert error.token == "abc" and error.token.type == "NAME" and error.token.end_pos == 12


def test_unexpected_token_without_positions_or_accepts():
    payload = {**TOKEN_PAYLOAD, "line": None, "column": None, "expected": []}
    del payload["accepts"]
    error = build_error("unexpected_token", payload)
    assert str(error) == "Unexpected token NAME 'abc' at line ? column ?; expected one of: nothing"
    assert error.accepts is None


def test_unexpected_characters():
    error = build_error("unexpected_characters", CHARACTERS_PAYLOAD)
    assert type(error) is UnexpectedCharacters
    assert str(error) == "No terminal matches '%' at line 2 column 3; allowed: NAME, NUMBER"
    assert (error.text, error.char, error.char_pos, error.allowed, error.state) == (
        "ab\ncd%ef",
        "%",
        5,
        ["NAME", "NUMBER"],
        None,
    )


def test_unexpected_eof():
    error = build_error("unexpected_eof", {"expected": ["RPAR"]})
    assert type(error) is UnexpectedEOF
    assert str(error) == "Unexpected end of input; expected one of: RPAR"
    assert error.expected == ["RPAR"]


PARENS = r"""
start: "(" NAME ")"
NAME: /[a-z]+/
%ignore " "
"""


# Every road to an UnexpectedInput gives line, column and state: None where
# the engine reports no position (Earley at the end of the input; an LALR
# parse reports that as the token $END).
@pytest.mark.parametrize(
    "options, text, cls, line, column",
    [
        ({"parser": "earley"}, "(ab", UnexpectedEOF, None, None),
        ({"parser": "earley"}, "", UnexpectedEOF, None, None),
        ({"parser": "earley", "lexer": "basic"}, "(ab ", UnexpectedEOF, None, None),
        ({"parser": "earley", "lexer": "dynamic_complete"}, "(ab", UnexpectedEOF, None, None),
        ({"parser": "earley"}, "(\n", UnexpectedCharacters, 1, 2),
        ({}, "(ab", UnexpectedToken, 1, 2),
        ({"lexer": "basic"}, "", UnexpectedToken, 1, 1),
        ({}, "(ab)%", UnexpectedCharacters, 1, 5),
    ],
)
def test_every_unexpected_input_has_a_line_and_a_column(options, text, cls, line, column):
    with pytest.raises(UnexpectedInput) as info:
        quenvik.Tolm(PARENS, **options).parse(text)
    error = info.value
    assert type(error) is cls
    assert (error.line, error.column) == (line, column)
    assert error.state is None or isinstance(error.state, int)
    again = pickle.loads(pickle.dumps(error))
    assert (again.line, again.column, again.state) == (error.line, error.column, error.state)


class BlockIndenter(Indenter):
    nl_type = "_NL"
    indent_type = "_INDENT"
    dedent_type = "_DEDENT"


@functools.cache
def end_parser(name):
    if name == "parens":
        return quenvik.Tolm(PARENS, lexer="basic")
    if name == "blocks":
        return quenvik.Tolm(BLOCKS, postlex=BlockIndenter())
    return quenvik.Tolm((EXAMPLES / "python.tolm").read_text(), start="file_input", postlex=PythonIndenter())


# What an LALR parse names when the text ends too early (the README's
# "Errors and what they carry"): $END at the last token with text the
# parser was given, or an indenter's closing token, empty: PythonIndenter's
# _NEWLINE at the end of the text, a _DEDENT where the token before it is.
# `rest`: a text that completes the early ones (the parse then succeeds), or
# None where the error is not at the end: an empty _DEDENT in the middle of
# the text, a line end with text.
@pytest.mark.parametrize(
    "parser, text, token, value, line, column, end_pos, rest",
    [
        ("parens", "(ab", "$END", "", 1, 2, 3, ")"),
        ("parens", "(ab  ", "$END", "", 1, 2, 3, ")"),
        ("parens", "", "$END", "", 1, 1, None, "(ab)"),
        ("blocks", "a:", "$END", "", 1, 2, 2, "\n  b\n"),
        ("blocks", "a:\n  b:", "_DEDENT", "", 2, 4, 7, "\n    c\n"),
        ("blocks", "a:\n  b  ", "_DEDENT", "", 2, 3, 6, "\n"),
        ("blocks", "a:\n  b:\n    c", "_DEDENT", "", 3, 5, 13, "\n"),
        ("blocks", "a:\n  b:\nc\n", "_DEDENT", "", 2, 5, 8, None),
        ("python", "def f():\n    x = 1 +", "_NEWLINE", "", 2, 12, 20, " 2\n"),
        ("python", "def f():\n    x = 1 +  ", "_NEWLINE", "", 2, 14, 22, "2\n"),
        ("python", "def f():\n    x = (1,\n", "_DEDENT", "", 2, 12, 21, "2)\n"),
        ("python", "def f():\n    x = (1,   ", "_DEDENT", "", 2, 11, 20, "2)\n"),
        ("python", "class A:\n    def f(self):\n        return (", "_DEDENT", "", 3, 16, 42, ")\n"),
        ("python", "try:\n    pass", "$END", "", 2, 5, 13, "\nfinally:\n    pass\n"),
        ("python", "x = (1,\n", "$END", "", 1, 7, 7, "2)\n"),
        ("python", "class A:\n    @dec\nx = 1\n", "_DEDENT", "", 2, 9, 18, None),
        ("python", "if a:\n    x = 1 +  # c", "_NEWLINE", "# c", 2, 14, 22, None),
        ("python", "x = 1 +\ny = 2\n", "_NEWLINE", "\n", 1, 8, 8, None),
    ],
)
def test_an_early_end_names_end_or_an_indenters_closing_token(parser, text, token, value, line, column, end_pos, rest):
    tolm = end_parser(parser)
    with pytest.raises(UnexpectedToken) as info:
        tolm.parse(text)
    error = info.value
    assert (error.token_type, error.token_value, error.line, error.column, error.end_pos) == (
        token, value, line, column, end_pos)
    # The README's test of an early end: $END, or an empty closing token
    # with nothing but ignored text after it.
    early = token == "$END" or (value == "" and token in ("_NEWLINE", "_DEDENT") and not text[end_pos:].strip())
    assert early == (rest is not None)
    if rest is not None:
        tolm.parse(text + rest)


def test_an_unexpected_input_made_by_hand_has_no_position():
    for error in (UnexpectedInput("m"), UnexpectedEOF("m"), build_error("unexpected_eof", {"expected": []})):
        assert (error.line, error.column, error.state) == (None, None, None)


@pytest.mark.parametrize(
    "kind, payload",
    [("unexpected_token", TOKEN_PAYLOAD), ("unexpected_characters", CHARACTERS_PAYLOAD), ("grammar", {"message": "m"})],
)
def test_messages_are_one_line_and_errors_pickle(kind, payload):
    error = build_error(kind, payload)
    assert "\n" not in str(error)
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error) and str(again) == str(error) and again.payload == error.payload


LONG = "a" * 100_000
LONG_NAME = "A" * 100_000
WORDS = 'start: WORD "x"\n%import common.WORD\n%ignore " "'


def contains_itself(data):
    tree = quenvik.Tree(data, [])
    tree.children.append(tree)
    return tree


@pytest.mark.parametrize(
    "make, cls, quoted, kept",
    [
        # A literal's terminal, too large to compile: its name and its pattern.
        pytest.param(
            lambda: quenvik.Tolm('start: "' + "a" * 10**6 + '"').parse("a" * 10**6),
            LexerError,
            ["A" * 10**6, "a" * 10**6],
            {},
            id="a terminal's name and pattern",
        ),
        pytest.param(lambda: quenvik.Tolm("start: " + LONG), GrammarError, [LONG], {}, id="a rule's name"),
        pytest.param(
            lambda: quenvik.Tolm(WORDS).parse(LONG + " " + LONG),
            UnexpectedToken,
            [LONG],
            {"token_value": LONG},
            id="a token's text",
        ),
        pytest.param(
            lambda: quenvik.Tolm(f'start: {LONG_NAME} {LONG_NAME}\n{LONG_NAME}: "x"').parse("x"),
            UnexpectedToken,
            [LONG_NAME],
            {"expected": [LONG_NAME]},
            id="the names of expected terminals",
        ),
        # Counted in characters, not bytes.
        pytest.param(
            lambda: quenvik.Tolm('start: "x"', parser="\u00e9" * 1000),
            ConfigurationError,
            ["\u00e9" * 1000],
            {},
            id="an option's value",
        ),
        pytest.param(lambda: contains_itself(LONG).pretty(), RecursionError, [LONG], {}, id="a tree's data"),
    ],
)
def test_a_message_quotes_a_bounded_part_of_a_long_text(make, cls, quoted, kept):
    # Where an error quotes a pattern, a name or a text, its message shows
    # the first 200 characters and an ellipsis; the fields keep the whole.
    with pytest.raises(cls) as raised:
        make()
    message = str(raised.value)
    for text in quoted:
        assert text[:200] + "\u2026" in message and text[:201] not in message
    assert len(message) < 1000
    assert {name: getattr(raised.value, name) for name in kept} == kept


def test_unknown_kind_still_gives_an_exception():
    error = build_error("something_new", {"message": "m"})
    assert type(error) is QuenvikError and "something_new" in str(error)


def test_package_exports():
    assert quenvik.UnexpectedToken is UnexpectedToken
    assert quenvik.Tolm is quenvik.tolm.Tolm and quenvik.Tolm is not quenvik._native.Tolm
