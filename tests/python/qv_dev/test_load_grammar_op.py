"""Grammar loading through qv-dev's `load_grammar` op: the definitions in
table order with their kinds, parameters and priorities, the %ignore and
%declare lists, and grammar errors as messages."""

import pytest
from qv_dev_client import QV_DEV

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")


def d(name, kind, params=(), priority=None):
    return {"name": name, "kind": kind, "params": list(params), "priority": priority}


def test_definitions_in_table_order(dev):
    grammar = "\n".join([
        "start: pair{a, B} | b",
        "pair{x, y}: x y",
        "b.2: B",
        "B.-3: /y/ A",
        "A: \"z\"",
        "%ignore WS",
        "%ignore \" \"",
        "%declare X Y",
        "a: \"a\"",
    ])
    answer = dev({"op": "load_grammar", "grammar": grammar})
    assert answer == {
        "definitions": [
            d("start", "rule"), d("pair", "rule", ["x", "y"]), d("b", "rule", priority=2),
            d("B", "term", priority=-3), d("A", "term", priority=0), d("__IGNORE_1", "term", priority=0),
            d("X", "term", priority=1), d("Y", "term", priority=1), d("a", "rule"),
        ],
        "ignore": ["WS", "__IGNORE_1"],
        "declare": ["X", "Y"],
    }


@pytest.mark.parametrize("grammar, message", [
    ("a: $", "Unexpected character '$' at line 1 column 4"),
    ("a: b\n)", 'Unexpected token ")" (_RPAR) at line 2 column 1'),
    ("a: b \\", "Unexpected end-of-input"),
    ("a: x\na: y", "Rule 'a' defined more than once"),
    ("A: B\nB: A", "Recursion in terminal 'A' (recursion is only allowed in rules, not terminals)"),
    ("a: " + "(" * 10000 + "b" + ")" * 10000,
     "grammar nesting is too deep; simplify the nested groups/optionals/templates, or split the rule into named rules"),
])
def test_errors(dev, grammar, message):
    assert dev({"op": "load_grammar", "grammar": grammar}) == {"error": message}


def test_source_path_and_bad_request(dev):
    assert dev({"op": "load_grammar", "grammar": "a: b", "source_path": "dir/g.tolm"})["definitions"] == [d("a", "rule")]
    assert "bad_request" in dev({"op": "load_grammar"})


def test_imports_from_the_builtin_grammars(dev):
    grammar = "\n".join([
        "start: NUMBER name",
        "name: CNAME",
        "%import common (NUMBER, WS)",
        "%import common.CNAME",
        "%import .unicode.WS_INLINE -> SPACE",
        "%ignore WS",
    ])
    answer = dev({"op": "load_grammar", "grammar": grammar})
    assert answer["definitions"] == [
        d("NUMBER", "term", priority=0), d("CNAME", "term", priority=0), d("WS", "term", priority=0),
        d("SPACE", "term", priority=0), d("start", "rule"), d("name", "rule"),
    ]
    assert answer["ignore"] == ["WS"]


@pytest.mark.parametrize("grammar, source_path, message", [
    ("%import common", None, "Nothing was imported from grammar `common`"),
    ("%import lib.sub.X", None, "Cannot import grammar lib.sub (lib/sub.tolm)"),
    ("%import .common.INT", "dir/g.tolm", "Cannot import grammar common (common.tolm)"),
    ("%import common.WS\n%import unicode.WS", None, "Cannot import 'WS' from 'unicode.tolm': Symbol already defined."),
])
def test_import_errors(dev, grammar, source_path, message):
    request = {"op": "load_grammar", "grammar": grammar}
    if source_path is not None:
        request["source_path"] = source_path
    assert dev(request) == {"error": message}
