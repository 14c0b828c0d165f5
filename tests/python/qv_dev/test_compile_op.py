"""The grammar compile through qv-dev's `compile` op: the answer's fields
(terminals in final order, name lists, rule records, states), the options
that change them, grammar errors and malformed requests."""

import pytest
from qv_dev_client import QV_DEV

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")

GRAMMAR = """\
start: pair+ -> pairs
pair: NAME "=" [value] ";"
?value: NAME | NUMBER
NAME: /[a-z]+/
NUMBER.2: DIGIT+
DIGIT: "0".."9"
%ignore " "
%declare EXTRA
"""


def test_answer_fields(dev):
    got = dev({"op": "compile", "grammar": GRAMMAR})
    assert got["terminals"] == [
        {"name": "NAME", "kind": "re", "value": "[a-z]+", "flags": "", "priority": 0},
        {"name": "NUMBER", "kind": "re", "value": "(?:[0-9])+", "flags": "", "priority": 2},
        {"name": "__IGNORE_0", "kind": "str", "value": " ", "flags": "", "priority": 0},
        {"name": "EQUAL", "kind": "str", "value": "=", "flags": "", "priority": 0},
        {"name": "SEMICOLON", "kind": "str", "value": ";", "flags": "", "priority": 0},
    ]
    assert got["ignore"] == ["__IGNORE_0"]
    assert got["id_to_token"] == ["NAME", "NUMBER", "__IGNORE_0", "EQUAL", "SEMICOLON", "EXTRA", "$END"]
    assert got["nonterm_names"] == ["start", "pair", "value", "__start_plus_0"]
    assert got["display_names"] == ["pairs", "pair", "value", "__start_plus_0"]
    assert got["rules"][1] == {"origin": "pair", "expansion": ["NAME", "EQUAL", "value", "SEMICOLON"], "alias": None,
                               "order": 0, "expand1": False, "keep_all_tokens": False, "priority": None,
                               "empty_indices": []}
    assert got["rules"][2]["empty_indices"] == [False, False, True, False]
    assert got["rules"][3]["expand1"] is True
    assert got["start"] == ["start"]
    assert got["used_files"] == []
    assert got["states"] > 0


@pytest.mark.parametrize(
    "options, check",
    [
        ({"lalr": False}, lambda g: g["states"] == 0 and len(g["rules"]) == 7),
        ({"keep_all_tokens": True}, lambda g: all(r["keep_all_tokens"] for r in g["rules"])),
        ({"priority": "invert"}, lambda g: g["terminals"][1]["priority"] == -2),
        ({"priority": None}, lambda g: g["terminals"][1]["priority"] == 0),
        ({"start": ["pair"]}, lambda g: g["nonterm_names"] == ["pair", "value"] and g["start"] == ["pair"]),
    ],
)
def test_options(dev, options, check):
    assert check(dev({"op": "compile", "grammar": GRAMMAR, **options}))


@pytest.mark.parametrize(
    "grammar, error",
    [
        ("start: foo\n", "Rule 'foo' used but not defined (in rule start)"),
        ("start: x~5..3\nx: \"x\"\n", "Bad Range for x (5..3 isn't allowed)"),
        ("start: \"a\" | [b] \"a\"\nb: \"b\"\n", "Rules defined twice: \n  * <start : A>\n  * <start : A>\n\n"
                                          "(Might happen due to colliding expansion of optionals: [] or ?)"),
    ],
)
def test_grammar_errors(dev, grammar, error):
    assert dev({"op": "compile", "grammar": grammar}) == {"error": error}


def test_bad_requests(dev):
    assert "bad_request" in dev({"op": "compile"})
    assert "bad_request" in dev({"op": "compile", "grammar": GRAMMAR, "priority": "sometimes"})
