"""The built-in grammar `tolm` (engine/grammars/tolm.tolm) is a grammar of
the grammar language itself: it compiles for LALR without collisions, and it
parses every grammar text that the test suites hold and every built-in
grammar. The grammar texts are gathered from the sources of the tests (string
constants of the Python tests, string literals of the C++ tests); a text
counts as a grammar text when the compiler's own reader accepts it."""

import ast
import pathlib
import re

import pytest
from qv_dev_client import QV_DEV

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")

ROOT = pathlib.Path(__file__).resolve().parents[3]
GRAMMARS = ROOT / "engine" / "grammars"


def python_strings(path):
    """The str constants of a Python file, with `+`, `*` and "sep".join([...])
    over constants folded, so that grammars built from lines count whole."""
    def fold(node):
        if isinstance(node, ast.Constant) and isinstance(node.value, (str, int)):
            return node.value
        if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Add, ast.Mult)):
            left, right = fold(node.left), fold(node.right)
            if left is None or right is None:
                return None
            try:
                return left + right if isinstance(node.op, ast.Add) else left * right
            except TypeError:
                return None
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "join"
                and len(node.args) == 1 and isinstance(node.args[0], (ast.List, ast.Tuple))):
            sep = fold(node.func.value)
            parts = [fold(e) for e in node.args[0].elts]
            if isinstance(sep, str) and all(isinstance(p, str) for p in parts):
                return sep.join(parts)
        return None

    out = []
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        value = fold(node)
        if isinstance(value, str):
            out.append(value)
    return out


CPP_PIECE = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"|(//[^\n]*)|(\s+)', re.S)
CPP_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "f": "\f", "v": "\v", "a": "\a", "b": "\b", "0": "\0",
               "\\": "\\", '"': '"', "'": "'", "?": "?"}


def decode_cpp(body):
    def one(m):
        e = m.group(1)
        if e[0] == "x":
            return chr(int(e[1:], 16))
        return CPP_ESCAPES.get(e, "\\" + e)
    text = re.sub(r"\\(x[0-9a-fA-F]+|.)", one, body, flags=re.S)
    # \x escapes give bytes: read the result back as UTF-8 where it is one.
    try:
        return text.encode("latin-1").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return text


def cpp_strings(path):
    """String literals of a C++ file; adjacent ones (across white space and
    line comments) are joined, as the compiler joins them."""
    source = path.read_text(encoding="utf-8")
    out = []
    pending = None
    pos = 0
    while pos < len(source):
        m = CPP_PIECE.match(source, pos)
        if not m:
            if pending is not None:
                out.append(pending)
                pending = None
            pos += 1
            continue
        pos = m.end()
        if m.group(4) is not None or m.group(5) is not None:
            continue
        piece = m.group(2) if m.group(2) is not None else decode_cpp(m.group(3))
        pending = piece if pending is None else pending + piece
    if pending is not None:
        out.append(pending)
    return out


def candidate_texts():
    tests = ROOT / "tests"
    texts = set()
    for path in sorted(tests.rglob("*.py")):
        texts.update(python_strings(path))
    for pattern in ("*.cpp", "*.h"):
        for path in sorted(tests.rglob(pattern)):
            texts.update(cpp_strings(path))
    # A grammar has at least one statement; "" and lone comments say nothing.
    return sorted(t for t in texts if ":" in t or "%" in t)


@pytest.fixture(scope="module")
def tolm(dev):
    """The tolm grammar compiled, as `parse` op fields."""
    compiled = dev({"op": "compile", "grammar": (GRAMMARS / "tolm.tolm").read_text(encoding="utf-8"),
                    "source_path": "grammars/tolm.tolm"})
    assert "error" not in compiled, compiled
    rules = [{"origin": r["origin"], "expansion": r["expansion"], "priority": r["priority"], "alias": r["alias"]}
             for r in compiled["rules"]]
    return {"rules": rules, "terminals": compiled["terminals"], "ignore": compiled["ignore"],
            "start": "start", "lexer": "contextual"}


def parses(dev, tolm, text):
    answer = dev({"op": "parse", "text": text, **tolm})
    # A tree too deep for the op to render was parsed all the same.
    return "tree" in answer or answer.get("bad_request") == "tree nested too deeply to show", answer


def is_grammar_text(dev, text):
    answer = dev({"op": "load_grammar", "grammar": text})
    return not answer.get("error", "").startswith("Unexpected")


def test_builtin_grammars(dev, tolm):
    for path in sorted(GRAMMARS.glob("*.tolm")):
        ok, answer = parses(dev, tolm, path.read_text(encoding="utf-8"))
        assert ok, (path.name, answer)


def test_every_grammar_text_of_the_test_suites(dev, tolm):
    grammars = [t for t in candidate_texts() if is_grammar_text(dev, t)]
    # The gathering itself must keep working: the suites hold hundreds.
    assert len(grammars) > 200
    refused = [(t, answer) for t in grammars for ok, answer in [parses(dev, tolm, t)] if not ok]
    assert refused == []


@pytest.mark.parametrize("text", [
    "a: b c d: e",  # two statements without their line break
    "a b: c",
    "a: (b",
    "a: b\n)",
    "%import",
    "%declare",
    "a: \"unterminated",
    "a: b ~ c",
])
def test_refuses_what_is_not_grammar_text(dev, tolm, text):
    assert not is_grammar_text(dev, text)
    assert not parses(dev, tolm, text)[0]
