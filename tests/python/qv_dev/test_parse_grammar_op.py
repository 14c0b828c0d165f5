"""The whole road through qv-dev: `parse_grammar` compiles grammar text with
the instance options by their Python names, optionally puts the native
Indenter behind the lexer, and answers with the tree, its summary, the parse
error or the build refusal with its kind."""
import pytest
from grammars import BLOCKS, INDENTER
from qv_dev_client import QV_DEV

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")

SUMS = 'start: sum\nsum: NUM | sum "+" NUM\nNUM: /[0-9]+/\n%ignore " "\n'


def parse(dev, grammar, text, **fields):
    return dev({"op": "parse_grammar", "grammar": grammar, "text": text, **fields})


@pytest.mark.parametrize("lexer", ["basic", "contextual", "auto"])
def test_trees_from_grammar_text(dev, lexer):
    got = parse(dev, SUMS, "1 + 22", options={"lexer": lexer})
    assert got == {"tree": ["start", [["sum", [["sum", [["NUM", "1"]]], ["NUM", "22"]]]]]}


def test_positions_summary_and_files(dev, tmp_path):
    got = parse(dev, SUMS, "7", positions=True, options={"propagate_positions": True})
    assert got == {"tree": ["start", [["sum", [["NUM", "7", 0, 1, 1, 1, 1, 2]], [1, 1, 0, 1, 2, 1]]],
                            [1, 1, 0, 1, 2, 1]]}
    assert parse(dev, SUMS, "1 + 2", output="summary") == {"summary": {"nodes": 3, "tokens": 3, "bytes": 5}}
    grammar_file = tmp_path / "sums.tolm"
    grammar_file.write_text(SUMS)
    text_file = tmp_path / "input.txt"
    text_file.write_text("3+4")
    got = dev({"op": "parse_grammar", "grammar_file": str(grammar_file), "text_file": str(text_file)})
    assert got == {"tree": ["start", [["sum", [["sum", [["NUM", "3"]]], ["NUM", "4"]]]]]}


def test_the_indenter_as_post_lexer(dev):
    got = parse(dev, BLOCKS, "a\nb:\n  c\n  d\ne\n", indenter=INDENTER)
    assert got == {"tree": ["start", [["stmt", [["NAME", "a"]]],
                                      ["stmt", [["NAME", "b"], ["stmt", [["NAME", "c"]]], ["stmt", [["NAME", "d"]]]]],
                                      ["stmt", [["NAME", "e"]]]]]}
    got = parse(dev, BLOCKS, "a\nb:\n  c\n d\n", indenter=INDENTER)
    assert got["kind"] == "postlex" and got["error"] == (
        "Unexpected dedent to column 1. Expected dedent to 0 at line 4, column 2")


@pytest.mark.parametrize(
    "grammar, options, kind, message",
    [
        ("start: x", {"use_bytes": True}, "configuration", "use_bytes is not supported in this release"),
        ("start: x", {}, "grammar", None),
        ("start: A\nA: /a*/", {}, "lexer", "terminal `A` can match the empty string"),
        ("start: A\nA: /a*/", {"parser": "earley"}, "grammar", "Dynamic Earley doesn't allow zero-width regexps"),
        ('start: "a"', {"lexer": "dynamic"}, "configuration",
         "Parser 'lalr' does not support lexer 'dynamic', expected one of ('basic', 'contextual')"),
    ],
)
def test_build_refusals(dev, grammar, options, kind, message):
    got = parse(dev, grammar, "a", options=options)
    assert got["kind"] == kind and got["payload"] == {"message": got["error"]}
    if message is not None:
        assert got["error"] == message


def test_parse_errors_and_start(dev):
    got = parse(dev, SUMS, "1 +")
    assert got["kind"] == "unexpected_token" and got["payload"]["token_type"] == "$END"
    two = 'a: "a"\nb: "b"\n'
    got = parse(dev, two, "b", options={"start": ["a", "b"]})
    assert got["kind"] == "configuration"
    assert got["error"] == 'a start symbol is required: grammar declares ["a", "b"]'
    assert parse(dev, two, "b", options={"start": ["a", "b"]}, start="b") == {"tree": ["b", []]}


@pytest.mark.parametrize("fields", [{"options": {"bogus": 1}}, {"output": "forest"}, {"grammar": None}])
def test_bad_requests(dev, fields):
    request = {"op": "parse_grammar", "grammar": SUMS, "text": "1", **fields}
    assert "bad_request" in dev(request)


def test_imports_from_directories_and_the_builtin_grammars(dev, tmp_path):
    (tmp_path / "nums.tolm").write_text('NUM: /[0-9]+/\n')
    grammar = 'start: NUM ("," NUM)*\n%import nums.NUM\n%import common.WS\n%ignore WS\n'
    got = parse(dev, grammar, "1, 2", options={"import_paths": [str(tmp_path)]})
    assert got == {"tree": ["start", [["NUM", "1"], ["NUM", "2"]]]}
    assert parse(dev, grammar, "1, 2")["kind"] == "grammar"  # nums is found nowhere else
