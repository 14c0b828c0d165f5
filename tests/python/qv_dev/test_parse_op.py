"""The whole-text LALR parse through qv-dev's `parse` op: trees with and
without positions, filtered terminals, the Indenter, and the error kinds with
their payloads."""

import pytest
from qv_dev_client import QV_DEV

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")


def rule(origin, *expansion):
    return {"origin": origin, "expansion": list(expansion)}


SUM = {
    "op": "parse",
    "rules": [rule("e", "e", "PLUS", "t"), rule("e", "t"), rule("t", "NUM"), rule("t", "_LPAR", "e", "_RPAR")],
    "terminals": [
        {"name": "NUM", "kind": "re", "value": "[0-9]+"},
        {"name": "PLUS", "kind": "str", "value": "+"},
        {"name": "_LPAR", "kind": "str", "value": "("},
        {"name": "_RPAR", "kind": "str", "value": ")"},
        {"name": "WS", "kind": "re", "value": "[ \n]+"},
    ],
    "ignore": ["WS"],
    "start": "e",
}


def t(name, *children):
    return [name, list(children)]


@pytest.mark.parametrize(
    "text, tree",
    [
        ("1", t("e", t("t", ["NUM", "1"]))),
        ("1 + (2)", t("e", t("e", t("t", ["NUM", "1"])), ["PLUS", "+"], t("t", t("e", t("t", ["NUM", "2"]))))),
    ],
)
def test_trees(dev, text, tree):
    assert dev({**SUM, "text": text}) == {"tree": tree}


def test_positions(dev):
    got = dev({**SUM, "text": "(7)\n+ 8", "positions": True})
    e, children, span = got["tree"]
    assert e == "e" and span == [1, 1, 0, 2, 4, 7]
    assert children[1] == ["PLUS", "+", 4, 5, 2, 2, 1, 2]


@pytest.mark.parametrize(
    "text, kind, payload",
    [
        ("1 1", "unexpected_token", {"token_type": "NUM", "token_value": "1", "expected": ["$END", "PLUS"],
                                     "line": 1, "column": 3, "pos_in_stream": 2, "end_line": 1, "end_column": 4,
                                     "end_pos": 3}),
        ("", "unexpected_token", {"token_type": "$END", "token_value": "", "expected": ["NUM", "_LPAR"],
                                  "line": 1, "column": 1, "pos_in_stream": 0, "end_line": None, "end_column": None,
                                  "end_pos": None}),
        ("1 + ?", "unexpected_characters", {"char": ord("?"), "char_pos": 4, "line": 1, "column": 5,
                                            "allowed": ["NUM", "_LPAR"]}),
    ],
)
def test_errors(dev, text, kind, payload):
    got = dev({**SUM, "text": text})
    assert got["kind"] == kind
    assert isinstance(got["error"], str) and got["error"]
    assert isinstance(got["payload"]["state"], int)
    assert {k: got["payload"][k] for k in payload} == payload


@pytest.mark.parametrize(
    "lexer, allowed",
    [("contextual", ["NUM", "_LPAR"]), ("basic", ["NUM", "PLUS", "_LPAR", "_RPAR"])],
)
def test_bad_characters_list_the_lexers_terminals(dev, lexer, allowed):
    got = dev({**SUM, "text": "1 + ?", "lexer": lexer})
    assert got["kind"] == "unexpected_characters"
    assert got["payload"]["allowed"] == allowed


def test_unknown_start_is_a_table_error(dev):
    got = dev({**SUM, "start": "x", "text": "1"})
    assert got == {"error": "Using an undefined rule: x"}


def test_indenter(dev):
    request = {
        "op": "parse",
        "rules": [rule("start", "stmts"), rule("stmts", "stmts", "stmt"), rule("stmts", "stmt"),
                  rule("stmt", "NAME", "_NL"), rule("stmt", "NAME", "_NL", "_INDENT", "stmts", "_DEDENT")],
        "terminals": [
            {"name": "NAME", "kind": "re", "value": "[a-z]+"},
            {"name": "_NL", "kind": "re", "value": "(\n[ ]*)+"},
            {"name": "_INDENT", "kind": "declared", "value": ""},
            {"name": "_DEDENT", "kind": "declared", "value": ""},
        ],
        "start": "start",
        "indenter": {"nl_type": "_NL", "open_paren_types": [], "close_paren_types": [],
                     "indent_type": "_INDENT", "dedent_type": "_DEDENT", "tab_len": 8},
        "text": "a\n  b\nc\n",
    }
    stmt = lambda name, *more: t("stmt", ["NAME", name], *more)  # noqa: E731
    assert dev(request) == {"tree": t("start", t("stmts", t("stmts", stmt("a", t("stmts", stmt("b")))), stmt("c")))}
    bad = dev({**request, "text": "a\n  b\n c\n"})
    assert bad["kind"] == "postlex"
