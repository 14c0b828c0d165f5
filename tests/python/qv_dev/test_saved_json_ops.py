"""Saved grammars through qv-dev: `from_json` builds an instance from a saved
document with the request's options and answers as the other parsing ops
do (tree, summary or error with its kind)."""
import pathlib

import pytest
from qv_dev_client import QV_DEV

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")

SAVED = (pathlib.Path(__file__).resolve().parents[2] / "engine" / "fixtures" / "saved_one_rule_grammar.json").read_text()


def from_json(dev, **fields):
    return dev({"op": "from_json", "json": SAVED, **fields})


def test_tree_summary_and_positions(dev, tmp_path):
    assert from_json(dev, text="xx") == {"tree": ["start", [["X", "xx"]]]}
    assert from_json(dev, text="xx", output="summary") == {"summary": {"nodes": 1, "tokens": 1, "bytes": 2}}
    got = from_json(dev, text="xx", positions=True, options={"propagate_positions": True})
    assert got == {"tree": ["start", [["X", "xx", 0, 2, 1, 1, 1, 3]], [1, 1, 0, 1, 3, 2]]}
    path = tmp_path / "input.txt"
    path.write_text("xxx")
    assert from_json(dev, text_file=str(path), start="start") == {"tree": ["start", [["X", "xxx"]]]}


def test_errors_and_their_kinds(dev):
    got = from_json(dev, text="y", options={"lexer": "basic"})
    assert got["kind"] == "unexpected_characters" and got["payload"]["allowed"] == ["X"]
    got = dev({"op": "from_json", "json": SAVED.replace('"quenvik_format_version": 1', '"quenvik_format_version": 2'),
               "text": "x"})
    assert got["kind"] == "load"
    assert got["error"].startswith("grammar was saved with quenvik_format_version 2, newer than this build")
    assert got["payload"] == {"message": got["error"]}
    assert from_json(dev, text="x", options={"lexer": "dynamic"})["kind"] == "configuration"
    got = dev({"op": "from_json", "json": "[" * 200, "text": "x"})
    assert got["error"] == "parse grammar JSON: nesting deeper than 128 levels" and got["kind"] == "load"


@pytest.mark.parametrize(
    "fields",
    [{"options": {"bogus": 1}}, {"options": {"parser": "cyk"}}, {"options": []}, {"output": "forest"}, {}],
)
def test_bad_requests(dev, fields):
    request = {"text": "x", **fields} if fields else {}
    assert "bad_request" in from_json(dev, **request)



GRAMMAR = r"""
start: item+
item: NAME "=" NUMBER -> assign
    | pair{NAME}
pair{x}: "(" x x ")"
NAME: /[a-z]+/
NUMBER.-1: /\d+/
%ignore " "
"""


def test_to_json_then_from_json_parses_as_the_grammar_does(dev):
    saved = dev({"op": "to_json", "grammar": GRAMMAR, "options": {"keep_all_tokens": True}})
    assert saved["json"].endswith("}\n")
    assert '"keep_all_tokens": true' in saved["json"]
    text = "a = 1 (b c)"
    direct = dev({"op": "parse_grammar", "grammar": GRAMMAR, "options": {"keep_all_tokens": True}, "text": text})
    assert "tree" in direct
    # The saved keep_all_tokens is merged in without the caller asking.
    assert dev({"op": "from_json", "json": saved["json"], "text": text}) == direct
    assert dev({"op": "to_json", "grammar": GRAMMAR, "options": {"keep_all_tokens": True}}) == saved


def test_to_json_refusals(dev):
    got = dev({"op": "to_json", "grammar": GRAMMAR, "options": {"parser": "earley"}})
    assert got == {"error": "save is only implemented for the LALR(1) parser.", "kind": "unsupported"}
    got = dev({"op": "to_json", "grammar": "start: UNDEFINED_THING\n"})
    assert got["kind"] == "grammar"
