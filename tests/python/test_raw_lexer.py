"""RawBasicLexer and RawLexCursor, the engine's basic lexer driven from
Python, and quenvik.lexer.BasicLexer over them."""
import copy

import pytest
from lexing import lexer_conf

from quenvik import UnexpectedCharacters, _native
from quenvik.lexer import BasicLexer, LexerState, Token


@pytest.fixture(scope="module")
def raw():
    return _native.RawBasicLexer(lexer_conf())


def drain(cursor):
    out = []
    while (descriptor := cursor.next()) is not None:
        out.append(descriptor[1:])
    return out


def test_a_cursor_gives_descriptors_then_none(raw):
    cursor = raw.cursor("ab 12")
    first, second = cursor.next(), cursor.next()
    assert first == (_native._TOKEN_TAG, "NAME", "ab", 0, 2, 1, 1, 1, 3)
    assert second[0] is _native._TOKEN_TAG and second[1:] == ("NUMBER", "12", 3, 5, 1, 1, 4, 6)
    assert cursor.next() is None and cursor.next() is None


def test_positions_count_characters_in_non_ascii_text(raw):
    assert drain(raw.cursor("é1 éa\n 22 # à\nabé")) == [
        ("NAME", "é", 0, 1, 1, 1, 1, 2),
        ("NUMBER", "1", 1, 2, 1, 1, 2, 3),
        ("NAME", "éa", 3, 5, 1, 1, 4, 6),
        ("NUMBER", "22", 7, 9, 2, 2, 2, 4),
        ("NAME", "abé", 14, 17, 3, 3, 1, 4),
    ]


@pytest.mark.parametrize(
    "text, counters, pos, first",
    [
        ("ab 12", dict(char_pos=-5), (0, 1, 1, 0), ("NAME", "ab", 0)),
        ("ab 12", dict(char_pos=2, line_start_pos=10), (2, 1, 1, 2), ("NUMBER", "12", 3)),
        ("éé ab", dict(char_pos=3), (3, 1, 1, 0), ("NAME", "ab", 3)),
        ("ab\ncd", dict(char_pos=3, line=2, column=1, line_start_pos=3), (3, 2, 1, 3), ("NAME", "cd", 3)),
        ("ab 12", dict(char_pos=99), (99, 1, 1, 0), None),
        # The largest values a token position holds.
        ("ab", dict(line=2**32 - 1, column=2**32 - 1), (0, 2**32 - 1, 2**32 - 1, 0), ("NAME", "ab", 0)),
    ],
)
def test_a_cursor_starts_where_it_is_told(raw, text, counters, pos, first):
    cursor = raw.cursor(text, **counters)
    assert cursor.pos == pos
    descriptor = cursor.next()
    assert (descriptor[1:4] if descriptor else None) == first


def test_unexpected_characters_leave_the_counter_where_the_scan_started(raw):
    cursor = raw.cursor("ab\n $")
    cursor.next()
    with pytest.raises(UnexpectedCharacters) as info:
        cursor.next()
    assert str(info.value) == "No terminal matches '$' at line 2 column 2; allowed: NAME, NUMBER"
    assert "accepts" not in info.value.payload
    assert cursor.pos == (4, 2, 2, 3)


def test_a_callbacks_exception_is_raised_with_the_counter_past_its_token():
    raised = ValueError("from the callback")

    def fail(token):
        raise raised

    raw = _native.RawBasicLexer(lexer_conf(lexer_callbacks={"NUMBER": fail}))
    cursor = raw.cursor("ab 12 cd")
    cursor.next()
    with pytest.raises(ValueError) as info:
        cursor.next()
    assert info.value is raised
    assert cursor.pos == (5, 1, 6, 0)
    assert cursor.next()[1:3] == ("NAME", "cd")


def test_a_cursor_is_single_user():
    errors = []

    def reenter(token):
        for use in (lambda: cursor.next(), lambda: cursor.pos):
            try:
                use()
            except RuntimeError as error:
                errors.append(str(error))
        return token

    raw = _native.RawBasicLexer(lexer_conf(lexer_callbacks={"NAME": reenter}))
    cursor = raw.cursor("ab")
    assert cursor.next()[2] == "ab"
    assert errors == ["Already borrowed", "Already mutably borrowed"]


def test_a_cursor_outlives_its_lexer():
    cursor = _native.RawBasicLexer(lexer_conf()).cursor("ab")
    assert cursor.next()[2] == "ab"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _native.RawBasicLexer(5), TypeError, "argument 'conf': 'int' object cannot be converted to 'LexerConf'"),
        (lambda: _native.RawBasicLexer(lexer_conf()).cursor(5), TypeError,
         "argument 'text': 'int' object cannot be converted to 'str'"),
        (lambda: _native.RawBasicLexer(lexer_conf()).cursor("a", line="1"), TypeError, "argument 'line': "),
        (lambda: _native.RawBasicLexer(lexer_conf()).cursor("a", column=2**70), OverflowError, "argument 'column': "),
        # Past the 32-bit positions: refused, never wrapped (2**32 + 5 is no 5).
        *[
            (lambda name=name: _native.RawBasicLexer(lexer_conf()).cursor("a", **{name: 2**32 + 5}), OverflowError,
             f"argument '{name}': out of range integral type conversion attempted")
            for name in ("char_pos", "line", "column", "line_start_pos")
        ],
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "documented, doc",
    [
        (_native.RawBasicLexer, "Native basic lexer built from a [`PyLexerConf`] \u2014 the engine behind the "
         "Python-level `quenvik.lexer.BasicLexer`"),
        (_native.RawLexCursor, "One-token-at-a-time pull over a [`RawBasicLexer`]; `next()` returns the str-token "
         "descriptor tuple (or `None` at end of input) and raises the mapped `UnexpectedCharacters` exactly like "
         "the built-in lex path."),
        (_native.RawLexCursor.pos, "The live counter as `(char_pos, line, column, line_start_pos)`."),
    ],
)
def test_docs(documented, doc):
    assert documented.__doc__ == doc


def test_basic_lexer_follows_the_lexer_state():
    lexer = BasicLexer(copy.copy(lexer_conf()))
    state = LexerState("ab 12\ncd")
    tokens = lexer.lex(state)
    first = next(tokens)
    assert type(first) is Token and (first.type, first, first.end_pos) == ("NAME", "ab", 2)
    assert (state.char_pos, state.line, state.column) == (2, 1, 3)
    # A second lex of the same state goes on from there.
    assert [(t.type, str(t), t.line) for t in lexer.lex(state)] == [("NUMBER", "12", 1), ("NAME", "cd", 2)]
    assert (state.char_pos, state.line, state.column, state.line_start_pos) == (8, 2, 3, 6)


def test_basic_lexer_resumes_after_a_callbacks_exception():
    def fail_on_12(token):
        if token == "12":
            raise KeyError(token)
        return token

    lexer = BasicLexer(lexer_conf(lexer_callbacks={"NUMBER": fail_on_12}))
    state = LexerState("ab 12 34")
    seen = []
    while True:
        try:
            seen.extend(str(t) for t in lexer.lex(state))
            break
        except KeyError:
            seen.append("!")
    assert seen == ["ab", "!", "34"]
