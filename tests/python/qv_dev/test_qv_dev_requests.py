"""qv-dev's reading of requests and writing of answers: integer fields take
only integers within their type's range (a float, a negative value or one
too large is a bad request, never a converted value), and the `lex` answer,
which it streams token by token, holds every token and the error after
them."""

import pytest
from qv_dev_client import QV_DEV

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")

SEARCH = {"op": "dfa_search", "engine": "lazy", "patterns": ["a"], "text": "ba"}
PROBE = {"op": "probe", "patterns": ["ab"], "bytes": [97]}
SCAN = {"op": "scan", "engine": "lazy", "patterns": [["a", 0]], "text": "a"}
LETTER = {"name": "A", "kind": "re", "value": "[a-z]"}
LEX = {"op": "lex", "terminals": [LETTER], "text": "a"}
PARSE = {
    "op": "parse",
    "rules": [{"origin": "s", "expansion": ["A"]}],
    "terminals": [LETTER],
    "start": "s",
    "text": "a",
}


def changed(request, **fields):
    return {**request, **fields}


@pytest.mark.parametrize(
    "request_, why",
    [
        (changed(SEARCH, pos=1e308), 'field "pos" must be an integer'),
        (changed(SEARCH, pos=1.0), 'field "pos" must be an integer'),
        (changed(SEARCH, pos=-1), 'field "pos" is out of range'),
        (changed(SEARCH, pos=2**64), 'field "pos" must be an integer'),
        (changed(SEARCH, pos="1"), 'field "pos" has the wrong type'),
        (changed(SEARCH, pattern=-1), 'field "pattern" is out of range'),
        (changed(SEARCH, pattern=2**32), 'field "pattern" is out of range'),
        (changed(SEARCH, flags=2**32 + 2), 'field "flags" is out of range'),
        (changed(SEARCH, flags=2.0), 'field "flags" must be an integer'),
        (changed(PROBE, bytes=[256]), 'an item of field "bytes" is out of range'),
        (changed(PROBE, bytes=[97, -1]), 'an item of field "bytes" is out of range'),
        (changed(PROBE, bytes=[97.5]), 'an item of field "bytes" must be an integer'),
        (changed(PROBE, context=256), 'field "context" is out of range'),
        (changed(PROBE, context=-1), 'field "context" is out of range'),
        (changed(SCAN, patterns=[["a", 2**32]]), "a pattern's terminal is out of range"),
        (changed(SCAN, pos=-5), 'field "pos" is out of range'),
        (changed(LEX, g_regex_flags=-2), 'field "g_regex_flags" is out of range'),
        (changed(LEX, terminals=[{**LETTER, "priority": 2**31}]), 'field "priority" is out of range'),
        (changed(LEX, terminals=[{**LETTER, "priority": 0.5}]), 'field "priority" must be an integer'),
        (changed(PARSE, indenter={"nl_type": "A", "indent_type": "I", "dedent_type": "D", "tab_len": -8}),
         'field "tab_len" is out of range'),
    ],
)
def test_integer_fields_are_checked(dev, request_, why):
    assert dev(request_) == {"bad_request": why}


@pytest.mark.parametrize(
    "request_, answer",
    [
        (changed(SEARCH, pos=1), {"match": [0, 2]}),
        (changed(SEARCH, pos=2**64 - 1), {"match": None}),
        (changed(SEARCH, pos=-0), {"match": None}),
        (changed(SEARCH, pos=1, pattern=0, flags=2), {"match": [0, 2]}),
        (changed(PROBE, bytes=[97, 98], context=255), {"result": [0, 2]}),
        (changed(LEX, terminals=[{**LETTER, "priority": -(2**31)}]),
         {"tokens": [["A", "a", 0, 1, 1, 1, 1, 2]], "error": None}),
    ],
)
def test_integers_in_range_are_taken(dev, request_, answer):
    assert dev(request_) == answer


def test_lex_streams_every_token_then_the_error(dev):
    words = ["ab", "c", "déf"] * 4000
    text = " ".join(words) + " !"
    answer = dev(changed(LEX, terminals=[{"name": "W", "kind": "re", "value": r"\w+"},
                                         {"name": "S", "kind": "str", "value": " "}],
                         ignore=["S"], text=text))
    assert len(answer["tokens"]) == len(words)
    pos = 0
    for word, token in zip(words, answer["tokens"], strict=False):
        assert token == ["W", word, pos, pos + len(word), 1, 1, pos + 1, pos + len(word) + 1]
        pos += len(word) + 1
    assert answer["error"] == {"kind": "unexpected_characters", "allowed": ["W"], "char": ord("!"),
                               "char_pos": pos, "line": 1, "column": pos + 1}


def test_lex_without_tokens_and_refused_builds(dev):
    assert dev(changed(LEX, text="")) == {"tokens": [], "error": None}
    assert dev(changed(LEX, text="?"))["tokens"] == []
    assert dev(changed(LEX, terminals=[{"name": "A", "kind": "re", "value": "a*"}])) == {
        "error": "terminal `A` can match the empty string"
    }
