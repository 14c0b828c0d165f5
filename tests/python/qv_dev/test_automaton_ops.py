"""The automaton engine through qv-dev: anchored leftmost-first search under
each engine against Python's own `re` (the earliest pattern that matches at
the position wins), the FAST test and the definite-match probe."""
import re

import pytest
from qv_dev_client import QV_DEV

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")

ENGINES = ["meta", "lazy", "dense"]


def python_answer(patterns, flags, text, pos):
    for i, p in enumerate(patterns):
        m = re.compile(p, flags).match(text, pos)
        if m:
            return [i, len(text[: m.end()].encode())]
    return None


# Patterns that mean the same to Python's `re` and to the automaton dialect.
CASES = [
    (["ab", "a"], 0, "abc"),
    (["a", "ab"], 0, "abc"),
    (["[0-9]+", r"[0-9]+\.[0-9]+"], 0, "3.14 15"),
    ([r"[0-9]+\.[0-9]+", "[0-9]+"], 0, "3.14 15."),
    (["if", "[a-z_]+", r"\s+", "."], 0, "iffy if x_y\n"),
    (["a*?b", "a+?", "a{2,3}?c", "(ab)*"], 0, "aaabababc"),
    (["(a|ab)(c|bcd)", "(a|)*b", "(|a)*"], 0, "abcd aab"),
    (["^[a-z]+", r"\n"], re.M, "ab\ncd\n\nef"),
    (["[a-z]+$", "[a-z]", r"\n"], re.M, "ab\ncd"),
    (["^", r"[^\n]"], 0, "xy"),
    ([r"\w+", r"\W"], 0, "héllo wörld ١٢٣ 𝔘nicode!"),
    ([r"\d+", r"\s+", "."], 0, "١٢3\u3000x\u2028"),
    (["straße", "k+", "[a-z]+", "."], re.I, "STRAẞE \u212aK İı ſ"),
    ([".", r"\n"], re.S, "a\nb"),
    ([".+", r"\n"], 0, "é€😀\nx"),
    ([r"\bfoo\b", r"\w+", r"\W"], 0, "foo foobar éfoo €foo"),
    ([r"a\B", r"\w", r"\W"], 0, "ab a"),
    ([r'"[^"\\\n]*(?:\\.[^"\\\n]*)*"', r"\S+", r"\s"], 0, r'"a\"b" "c\\" d'),
]


@pytest.mark.parametrize("patterns,flags,text", CASES)
def test_search_agrees_with_python_re_at_every_position(dev, patterns, flags, text):
    word_boundary = any("\\b" in p or "\\B" in p for p in patterns)
    for engine in ENGINES:
        fast = all(dev({"op": "fast_test", "engine": engine, "flags": flags, "pattern": p})["fast"] for p in patterns)
        assert fast != (word_boundary and engine != "meta")
        if not fast:
            continue
        for pos in range(len(text) + 1):
            byte_pos = len(text[:pos].encode())
            got = dev({"op": "dfa_search", "engine": engine, "flags": flags, "patterns": patterns, "text": text,
                       "pos": byte_pos})
            assert got == {"match": python_answer(patterns, flags, text, pos)}, (engine, pos)


def test_search_of_one_pattern(dev):
    for engine in ENGINES:
        got = dev({"op": "dfa_search", "engine": engine, "patterns": ["a", "ab"], "text": "abc", "pattern": 1})
        assert got == {"match": [1, 2]}


def test_errors_and_bad_requests(dev):
    assert "error" in dev({"op": "dfa_search", "engine": "lazy", "patterns": ["(a"], "text": ""})
    assert dev({"op": "fast_test", "engine": "lazy", "pattern": "(?<=a)b"}) == {"fast": False}
    assert "bad_request" in dev({"op": "dfa_search", "engine": "turbo", "patterns": ["a"], "text": "a"})
    assert "bad_request" in dev({"op": "probe", "patterns": ["a"], "bytes": []})


@pytest.mark.parametrize("patterns,context,probe_bytes,result", [
    (["==", "="], None, [61], None),
    (["==", "="], None, [61, 61], [0, 2]),
    (["==", "="], None, [61, 32], [1, 1]),
    (["!="], None, [33], None),
    (["[a-z]+"], None, [97, 32], [0, 1]),
    (["a*"], None, [98], None),
    (["(?m)^a"], 10, [97], [0, 1]),
    (["(?m)^a"], 46, [97], None),
])
def test_probe(dev, patterns, context, probe_bytes, result):
    got = dev({"op": "probe", "patterns": patterns, "context": context, "bytes": probe_bytes})
    assert got == {"result": result}
