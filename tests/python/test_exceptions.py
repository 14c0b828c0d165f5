"""The package's exceptions and its error builder: one class per engine
error kind, the payload fields as attributes, one-line messages."""
import pickle

import pytest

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


def test_unknown_kind_still_gives_an_exception():
    error = build_error("something_new", {"message": "m"})
    assert type(error) is QuenvikError and "something_new" in str(error)


def test_package_exports():
    assert quenvik.UnexpectedToken is UnexpectedToken
    assert quenvik.Tolm is quenvik.tolm.Tolm and quenvik.Tolm is not quenvik._native.Tolm
