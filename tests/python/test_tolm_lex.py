"""Tolm.lex: the token list of a text, with and without ignored tokens, its
errors, and a Python post-lexer or lexer callback in the run."""
import pytest
from grammars import SUMS

from quenvik import UnexpectedCharacters, _native
from quenvik._native import Tolm

PARSER = Tolm(SUMS)


@pytest.mark.parametrize(
    "text, dont_ignore, expected",
    [
        ("", False, []),
        ("1+2", False, [("NUMBER", "1"), ("PLUS", "+"), ("NUMBER", "2")]),
        ("12 + 3", False, [("NUMBER", "12"), ("PLUS", "+"), ("NUMBER", "3")]),
        ("1 +", True, [("NUMBER", "1"), (None, " "), ("PLUS", "+")]),
    ],
)
def test_token_lists(text, dont_ignore, expected):
    tokens = PARSER.lex(text, dont_ignore=dont_ignore)
    assert [(t.type if t != " " else None, str(t)) for t in tokens] == expected
    assert all(type(t) is _native.FastToken for t in tokens)


def test_positions_come_with_the_tokens():
    token = PARSER.lex("1 +  23")[-1]
    assert (token.start_pos, token.end_pos, token.line, token.column, token.end_column) == (5, 7, 1, 6, 8)


def test_fast_tokens_off_gives_descriptors():
    tokens = Tolm(SUMS, fast_tokens=False).lex("1")
    assert tokens == [(_native._TOKEN_TAG, "NUMBER", "1", 0, 1, 1, 1, 1, 2)]


def test_a_lexing_error_has_no_accepts_and_no_state():
    with pytest.raises(UnexpectedCharacters) as info:
        PARSER.lex("1 ?")
    assert info.value.char == "?" and info.value.state is None
    assert "accepts" not in info.value.payload


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"text": 1}, "argument 'text': 'int' object cannot be converted to 'str'"),
        ({"text": "1", "dont_ignore": 1}, "argument 'dont_ignore': 'int' object cannot be converted to 'bool'"),
    ],
)
def test_argument_errors(kwargs, message):
    with pytest.raises(TypeError, match=message):
        PARSER.lex(**kwargs)


def test_a_python_post_lexer_shapes_the_tokens_and_its_exception_passes():
    class Doubler:
        always_accept = ()

        def process(self, stream):
            for token in stream:
                yield token
                yield token

    assert [str(t) for t in Tolm(SUMS, postlex=Doubler(), lexer="basic").lex("1+2")] == ["1", "1", "+", "+", "2", "2"]

    boom = ValueError("boom")

    class Failing:
        always_accept = ()

        def process(self, stream):
            raise boom
            yield

    with pytest.raises(ValueError) as info:
        Tolm(SUMS, postlex=Failing(), lexer="basic").lex("1")
    assert info.value is boom


def test_a_lexer_callback_exception_passes_unchanged():
    boom = KeyError("boom")

    def callback(token):
        raise boom

    with pytest.raises(KeyError) as info:
        Tolm(SUMS, lexer_callbacks={"NUMBER": callback}).lex("1")
    assert info.value is boom
