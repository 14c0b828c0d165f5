"""qv-dev's `parse` op over the contextual lexer: a token that only the
contextual lexer reads right, a wrongly placed token reported as an
unexpected token of the state, keywords where only names go, the Indenter
with brackets, and the same answers with cover slots switched off
(QV_NO_LEXER_COVER present, even empty)."""
import os

import pytest
from qv_dev_client import QV_DEV, qv_dev_session

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")


@pytest.fixture(scope="module")
def dev_without_cover():
    with qv_dev_session({**os.environ, "QV_NO_LEXER_COVER": ""}) as ask:
        yield ask


def rule(origin, *expansion):
    return {"origin": origin, "expansion": list(expansion)}


def re_(name, value):
    return {"name": name, "kind": "re", "value": value}


def lit(name, value):
    return {"name": name, "kind": "str", "value": value}


PAIR = {
    "op": "parse",
    "rules": [rule("start", "INT", "WORD")],
    "terminals": [re_("INT", "[0-9]+"), re_("WORD", "[0-9a-z]+"), lit("PLUS", "+"), re_("WS", " +")],
    "ignore": ["WS"],
    "start": "start",
}

# `if` is a keyword where a statement starts and a plain name after `let`.
LET = {
    "op": "parse",
    "rules": [rule("s", "IF", "NAME"), rule("s", "LET", "NAME")],
    "terminals": [lit("IF", "if"), lit("LET", "let"), re_("NAME", "[a-z]+"), re_("WS", " +")],
    "ignore": ["WS"],
    "start": "s",
}

BLOCKS = {
    "op": "parse",
    "rules": [rule("file", "stmts"), rule("stmts", "stmts", "stmt"), rule("stmts", "stmt"),
              rule("stmt", "call", "NL"), rule("stmt", "call", "NL", "INDENT", "stmts", "DEDENT"),
              rule("call", "NAME"), rule("call", "NAME", "LPAR", "NAME", "RPAR")],
    "terminals": [re_("NAME", "[a-z]+"), lit("LPAR", "("), lit("RPAR", ")"), re_("NL", "(\\n[ \\t]*)+"),
                  re_("WS", "[ \\t]+"), {"name": "INDENT", "kind": "declared"},
                  {"name": "DEDENT", "kind": "declared"}],
    "ignore": ["WS"],
    "start": "file",
    "indenter": {"nl_type": "NL", "open_paren_types": ["LPAR"], "close_paren_types": ["RPAR"],
                 "indent_type": "INDENT", "dedent_type": "DEDENT", "tab_len": 8},
}

REQUESTS = [
    {**PAIR, "text": "12 ab"},
    {**PAIR, "text": "12 +"},
    {**PAIR, "text": "12 ?"},
    {**LET, "text": "let if"},
    {**LET, "text": "if if"},
    {**BLOCKS, "text": "a\n  b(\n c)\n    d\ne\n"},
    {**BLOCKS, "text": "a\n    b\n  c\n"},
]


def test_only_the_contextual_lexer_reads_it(dev):
    assert dev({**PAIR, "text": "12 ab"}) == {"tree": ["start", [["INT", "12"], ["WORD", "ab"]]]}
    basic = dev({**PAIR, "text": "12 ab", "lexer": "basic"})
    assert basic["kind"] == "unexpected_token"
    assert basic["payload"]["token_type"] == "WORD"


def test_a_wrongly_placed_token_is_unexpected_in_its_state(dev):
    got = dev({**PAIR, "text": "12 +"})
    assert got["kind"] == "unexpected_token"
    p = got["payload"]
    assert (p["token_type"], p["token_value"], p["expected"], p["pos_in_stream"]) == ("PLUS", "+", ["WORD"], 3)


def test_keywords_only_where_they_go(dev):
    assert dev({**LET, "text": "let if"}) == {"tree": ["s", [["LET", "let"], ["NAME", "if"]]]}
    assert dev({**LET, "text": "let if", "lexer": "basic"})["payload"]["token_type"] == "IF"


def test_indenter_with_brackets(dev):
    got = dev({**BLOCKS, "text": "a\n  b(\n c)\n"})
    assert got == {"tree": ["file", [["stmts", [["stmt", [
        ["call", [["NAME", "a"]]], ["NL", "\n  "], ["INDENT", "  "],
        ["stmts", [["stmt", [["call", [["NAME", "b"], ["LPAR", "("], ["NAME", "c"], ["RPAR", ")"]]], ["NL", "\n"]]]]],
        ["DEDENT", ""]]]]]]]}
    bad = dev({**BLOCKS, "text": "a\n    b\n  c\n"})
    assert (bad["kind"], bad["error"]) == (
        "postlex", "Unexpected dedent to column 2. Expected dedent to 0 at line 3, column 3")
    assert bad["payload"] == {"message": "Unexpected dedent to column 2. Expected dedent to 0", "line": 3, "column": 3}


@pytest.mark.parametrize("request_", REQUESTS)
def test_same_answers_without_cover_slots(dev, dev_without_cover, request_):
    assert dev_without_cover(request_) == dev(request_)
