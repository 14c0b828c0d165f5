"""Lexer callbacks: Python callables that see, change or retype the tokens of
a terminal while the native lexer runs."""
import pytest
from lexing import WORDS, leaves, shape, token_key

from quenvik import ConfigurationError, FastToken, LexerError
from quenvik._native import Tolm
from quenvik.lexer import Token

TEXT = "ab 12 # note\ncd"


def parse(callbacks, text=TEXT, **options):
    return Tolm(WORDS, lexer_callbacks=callbacks, **options).parse(text)


@pytest.mark.parametrize("lexer", ["basic", "contextual"])
def test_returning_the_token_changes_nothing(lexer):
    seen = []

    def keep(token):
        seen.append(token_key(token))
        return token

    plain = Tolm(WORDS, lexer=lexer).parse(TEXT)
    assert shape(parse({"NAME": keep, "COMMENT": keep}, lexer=lexer)) == shape(plain)
    assert [key[:2] for key in seen] == [("NAME", "ab"), ("COMMENT", "# note"), ("NAME", "cd")]
    assert seen[0] == ("NAME", "ab", 0, 2, 1, 1, 1, 3)


def test_retyping_and_rewriting_a_token():
    def renumber(token):
        token.type = "NUMBER"
        token.value = len(str(token))
        return token

    tokens = leaves(parse({"NAME": renumber}, lexer="basic"))
    assert [token_key(t)[:2] for t in tokens] == [("NUMBER", "2"), ("NUMBER", "12"), ("NUMBER", "2")]
    # Positions stay those of the lexed text.
    assert token_key(tokens[2])[2:] == (13, 15, 2, 2, 1, 3)


def test_a_retype_that_the_contextual_state_does_not_accept_fails():
    def to_number(token):
        token.type = "NUMBER"
        return token

    parser = Tolm("start: NAME NUMBER\nNAME: /[a-z]+/\nNUMBER: /[0-9]+/\n%ignore \" \"",
                  lexer_callbacks={"NAME": to_number})
    with pytest.raises(Exception) as info:
        parser.parse("ab 12")
    assert getattr(info.value, "token_type", None) == "NUMBER"


class Plain:
    """A token-like object that is not a token class."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __str__(self):
        return "plain"


@pytest.mark.parametrize(
    "result, text",
    [
        (Plain(type="NAME"), "plain"),
        (Plain(type="NAME", value=42), "42"),
        (Plain(type="NUMBER", value="7"), "7"),
    ],
)
def test_a_token_like_result_is_read_by_attribute(result, text):
    (first, *_) = leaves(parse({"NAME": lambda token: result}, text="ab"))
    assert (first.type, str(first)) == (result.type, text)


@pytest.mark.parametrize("bad", [-1, None, 4294967295, "3", 2**40])
def test_an_unusable_position_keeps_the_lexed_one(bad):
    result = Plain(type="NAME", value="ab", start_pos=bad, line=bad, column=5, end_pos=bad)
    (token,) = leaves(parse({"NAME": lambda token: result}, text="ab"))
    assert token_key(token) == ("NAME", "ab", 0, 2, 1, 1, 5, 3)


def test_an_ignored_terminal_may_return_anything():
    assert shape(parse({"COMMENT": lambda token: None})) == shape(Tolm(WORDS).parse(TEXT))


@pytest.mark.parametrize(
    "result, message",
    [
        (None, "Callbacks must return a token (returned None)"),
        (Plain(type=5), "lexer_callbacks[NAME] returned a token whose .type is int, not a str"),
        (Plain(type="NOPE"), "lexer_callbacks[NAME] returned a token of type NOPE, which is not a terminal in the grammar"),
        (FastToken("NOPE", "x"), "lexer_callbacks[NAME] returned a token of type NOPE, which is not a terminal in the grammar"),
    ],
)
def test_results_that_are_no_token_of_the_grammar(result, message):
    with pytest.raises(LexerError) as info:
        parse({"NAME": lambda token: result})
    assert str(info.value) == message


def test_a_callbacks_own_exception_is_raised_as_itself():
    raised = ValueError("from the callback")

    def fail(token):
        raise raised

    with pytest.raises(ValueError) as info:
        parse({"NUMBER": fail})
    assert info.value is raised


def test_a_caught_exception_is_not_raised_by_the_next_parse():
    calls = []

    def fail_once(token):
        calls.append(token)
        if len(calls) == 1:
            raise ValueError("first parse only")
        return token

    parser = Tolm(WORDS, lexer_callbacks={"NUMBER": fail_once})
    with pytest.raises(ValueError):
        parser.parse(TEXT)
    assert shape(parser.parse(TEXT)) == shape(Tolm(WORDS).parse(TEXT))


@pytest.mark.parametrize("fast_tokens, received", [(True, FastToken), (False, Token)])
def test_the_token_class_follows_fast_tokens(fast_tokens, received):
    kinds = []

    def record(token):
        kinds.append(type(token))
        return token.update(value=str(token).upper())

    tokens = leaves(parse({"NAME": record}, fast_tokens=fast_tokens))
    assert kinds == [received, received]
    assert [str(t) for t in tokens] == ["AB", "12", "CD"]


@pytest.mark.parametrize(
    "callbacks, message",
    [
        ({5: print}, "lexer_callbacks keys must be terminal names (str), got int"),
        ({"NAME": 5}, 'lexer_callbacks["NAME"] is not callable (got int)'),
    ],
)
def test_the_dict_is_checked_when_the_parser_is_built(callbacks, message):
    with pytest.raises(ConfigurationError) as info:
        Tolm(WORDS, lexer_callbacks=callbacks)
    assert str(info.value) == message
