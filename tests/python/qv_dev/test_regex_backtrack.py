"""The backtracking engine against Python's own `re`: for every pattern and
text of the table, an anchored match at every character position must give
the same span. Runs the engine through qv-dev's `bt_search` op."""
import re

import pytest

# (pattern, texts). Patterns are written so that Python's meaning and the
# engine's are the same (no bare `$`, no `\Z`); flags are inline.
CASES = [
    # literals, escapes and the dot
    (r"abc", ["abc", "xabcabc", "ab"]),
    (r"a.c", ["abc", "a\nc", "aéc", "a😀c"]),
    (r"(?s)a.c", ["a\nc", "abc"]),
    (r"\x41\u00e9\U0001F600\t\n", ["Aé😀\t\n"]),
    (r"\.\*\+\?\(\)\[\]\{\}\|\\\^\$", [r".*+?()[]{}|\^$"]),
    (r"a\-b\#c\ d\<", ["a-b#c d<"]),
    (r"\a\f\v\r", ["\a\f\v\r"]),
    (r"a{", ["a{", "a"]),
    (r"x{}y", ["x{}y"]),
    # classes
    (r"[a-cx]+", ["abcxd", "dab"]),
    (r"[^a-c]+", ["xyzabc", "é\nü"]),
    (r"[]a]+", ["]a]b"]),
    (r"[a-]+", ["a-a-b"]),
    (r"[\d\s]+", ["1 2\t3٣x"]),
    (r"[^\W\d]+", ["ab_1c", "é9"]),
    (r"[\b]", ["\b", "b"]),
    (r"[é-ü]+", ["éöüa", "zé"]),
    # shorthands over non-ASCII text
    (r"\w+", ["héllo wörld", "x_1²½", "αβγ δ", "日本語です", "a-b"]),
    (r"\W+", ["-- ab", "é!?"]),
    (r"\d+", ["123٤٥x", "①"]),
    (r"\D+", ["ab1", "١"]),
    (r"\s+", [" \t\n\r\x0b\x0cx", "\x1c\x1d\x1e\x1f\x85\xa0\u2003\u3000z", "\u200bx"]),
    (r"\S+", ["ab c", "\u3000"]),
    # word boundaries
    (r"\bfoo\b", ["foo", "a foo b", "foobar", "éfoo", "_foo", "1foo", "foo."]),
    (r"\Bo\B", ["foo", "o", "boot"]),
    (r"\b", ["ab cd", ""]),
    # anchors and line mode
    (r"^ab", ["ab", "xab", "\nab"]),
    (r"(?m)^ab", ["ab", "x\nab", "ab\nab"]),
    (r"(?m)ab$", ["ab", "ab\n", "abx", "ab\nab"]),
    (r"(?m)^$", ["", "\n", "a\n\nb\n"]),
    (r"\Aab", ["ab", "xab"]),
    # quantifiers and alternation priority
    (r"a*", ["aaa", "baa", ""]),
    (r"a*?b", ["aab", "b"]),
    (r"a+?", ["aaa"]),
    (r"a??b", ["ab", "b"]),
    (r"a{2,3}", ["a", "aa", "aaaa"]),
    (r"a{2,3}?", ["aaaa"]),
    (r"a{3}", ["aaaa", "aa"]),
    (r"a{2,}", ["aaaaa", "a"]),
    (r"a|ab", ["ab"]),
    (r"ab|a", ["ab", "ac"]),
    (r"(?:a|b)*c", ["ababc", "abx"]),
    (r"(a|)+b", ["aab", "b"]),
    (r"(?:)*x", ["x"]),
    # groups, back-references, look-around, atomic groups
    (r"(a)(b)?\1", ["aa", "aba", "ab"]),
    (r"(?P<q>['\"]).*?(?P=q)", ["'a'b'", "\"x\"", "'x\""]),
    (r"(a|bc)\1", ["aa", "bcbc", "abc"]),
    (r"(\w)\1", ["hello", "éé", "ab"]),
    (r"a(?=b)", ["ab", "ac"]),
    (r"a(?!b)", ["ab", "ac", "a"]),
    (r"(?<=a)b", ["ab", "cb", "b"]),
    (r"(?<!a)b", ["ab", "cb", "b"]),
    (r"(?<=ab|cd)e", ["abe", "cde", "xe"]),
    (r"(?<=é)x", ["éx", "ex"]),
    (r"(?<=(?:\b)*)a", ["a", "ba"]),
    (r"(?<=x(?:){2,5}|y)a", ["xa", "ya", "a"]),
    (r"(?:(?=(a))){2,}?a\1", ["aa", "ab"]),
    (r"(?:(?=(a)))*?a\1|b", ["aa", "ab", "b"]),
    (r"(?>a+)b", ["aab", "aaa"]),
    (r"(?>a|ab)c", ["abc", "ac"]),
    (r"\.(?!\.)", ["..", ".a", "."]),
    (r"[+*]|[?](?![a-z_])", ["+", "?a", "?1", "*"]),
    (r'"[^"\\\n]*(?:\\.[^"\\\n]*)*"', ['"ab\\"c"', '"x\n"', '""']),
    (r'".*?(?<!\\)(\\\\)*?"', ['"ab\\"c"', '"a\\\\"b"']),
    # case-insensitivity
    (r"(?i)abc", ["ABC", "aBc", "abd"]),
    (r"(?i)k", ["k", "K", "\u212a", "x"]),
    (r"(?i)s", ["s", "S", "\u017f"]),
    (r"(?i)[a-z]+", ["Hello", "\u212a\u017f\u0130\u0131"]),
    (r"(?i)[^k]", ["K", "\u212a", "a"]),
    (r"(?i)é", ["É", "é", "e"]),
    (r"(?i)ß", ["ß", "ẞ"]),
    (r"(?i)σ+", ["Σσς"]),
    (r"(?i)(a)\1", ["aA", "Aa", "ab"]),
    (r"a(?i:b)c", ["aBc", "ABc", "abC"]),
    # class shorthands are not case-closed, also inside a class (U+0345 is
    # not a word character, while its case partners Ι and ι are)
    (r"(?i)[^\W\d_]+", ["αιβ", "ΑΙΒ"]),
    (r"(?i)[\w]", ["\u0345"]),
    (r"(?i)[\W]", ["Ι", "ι"]),
    (r"(?i)a(?-i:b)c", ["AbC", "ABC"]),
    # terminals of the grammar language's own grammar
    (r'"(\\"|\\\\|[^"\n])*?"i?', ['"a\\"b"i', '"x"', '"\n"']),
    (r"/(?!/)(\\/|\\\\|[^/])*?/[imslux]*", ["/a\\/b/im", "//", "/x/"]),
    (r"(\r?\n)+\s*", ["\r\n\n  x", "x"]),
    (r"\s*//[^\n]*|\s*#[^\n]*", ["  // c\nx", "# c", "x"]),
    (r"\\[ ]*\n", ["\\  \n", "\\x"]),
    (r"[+-]?\d+", ["-12", "+", "7"]),
    (r"(!|![?]?|[?]!?)(?=[_a-z])", ["!?a", "?!_", "!1"]),
    # escaped whitespace and syntax characters, as literal terminals are written
    ("a\\\tb\\\nc\\ d\\\x0be", ["a\tb\nc d\x0be"]),
    # verbose mode
    (r"(?x) a b # comment", ["ab", "a b"]),
    (r"(?x) a\ b [\ ]", ["a b ", "ab"]),
    (r"(?x)a # c\n b", ["ab"]),
]


def char_to_byte(text, i):
    return len(text[:i].encode("utf-8"))


def byte_to_char(text, b):
    return len(text.encode("utf-8")[:b].decode("utf-8"))


@pytest.mark.parametrize("pattern,texts", CASES, ids=[c[0] for c in CASES])
def test_spans_agree_with_python(dev, pattern, texts):
    compiled = re.compile(pattern)
    for text in texts:
        for pos in range(len(text) + 1):
            want = compiled.match(text, pos)
            got = dev({"op": "bt_search", "pattern": pattern, "text": text,
                       "pos": char_to_byte(text, pos), "anchored": True})
            assert "error" not in got, (pattern, text, got)
            span = None
            if got["match"] is not None:
                span = (byte_to_char(text, got["match"]["start"]), byte_to_char(text, got["match"]["end"]))
            assert span == (want.span() if want else None), (pattern, text, pos)


def test_unanchored_search_finds_the_leftmost_match(dev):
    got = dev({"op": "bt_search", "pattern": "b+", "text": "aabbb", "pos": 1, "anchored": False})
    assert got["match"] == {"start": 2, "end": 5}


def test_pathological_pattern_stops_at_the_step_limit(dev):
    import time
    start = time.monotonic()
    got = dev({"op": "bt_search", "pattern": r"(?:a|a)*(?:b|\d)", "text": "a" * 40 + "!", "anchored": False})
    assert time.monotonic() - start < 1.0
    assert got == {"error": "Error executing regex: match limit exceeded"}


@pytest.mark.parametrize("pattern,prefix", [
    ("(a", "Parsing error at position 0: "),
    ("\\N{DASH}", "Parsing error at position 0: "),
    ("(?<=a+)b", "Error compiling regex: "),
    ("a{70000}", "Error compiling regex: "),
])
def test_error_texts(dev, pattern, prefix):
    got = dev({"op": "bt_search", "pattern": pattern, "text": ""})
    assert got["error"].startswith(prefix), got


# Seeded random patterns over a small alphabet of constructs: the
# backtracking engine against Python's `re` (anchored spans at every
# position), and against the automaton engines (match ends) on the regular
# ones, which must mean the same thing in every engine.
ATOMS = ["a", "b", "é", "K", "k", "\u212a", "s", "\u017f", "[ab]", "[^a]", r"\w", r"\W", r"\d", r"\s", ".",
         "(a)", "(?:ab|a)", r"\b", r"\B", "[a-z]", "x", r"\.", "(?m:^)", "(?m:$)", r"\A", "[k-s]", "(b|)",
         r"\u00e9", r"\n"]
IRREGULAR = ["(?=a)", "(?!b)", "(?<=a)", "(?<!b)", "(?>a|ab)", r"(a)\1"]
QUANTS = ["", "", "", "*", "+", "?", "*?", "+?", "??", "{2}", "{1,2}", "{0,1}?"]
ANCHORS = {r"\b", r"\B", "(?m:^)", "(?m:$)", r"\A", r"\z", "^", "$"}
ALPHABET = "abéKk\u212as\u017fx. \n_1\u0130"


def random_pattern(rng, atoms, depth=0):
    parts = []
    for _ in range(rng.randint(1, 4)):
        r = rng.random()
        if r < 0.15 and depth < 2:
            atom = "(?:" + random_pattern(rng, atoms, depth + 1) + ")"
        elif r < 0.22 and depth < 2:
            atom = "(" + random_pattern(rng, atoms, depth + 1) + ")"
        else:
            atom = rng.choice(atoms)
        parts.append(atom + ("" if atom in ANCHORS else rng.choice(QUANTS)))
    text = "".join(parts)
    if rng.random() < 0.2 and depth < 2:
        text += "|" + random_pattern(rng, atoms, depth + 1)
    return text


def test_random_patterns_agree_with_python(dev):
    import random
    rng = random.Random(20261214)
    checked = 0
    while checked < 400:
        pattern = ("(?i)" if rng.random() < 0.3 else "") + random_pattern(rng, ATOMS + IRREGULAR)
        text = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 6)))
        # Python 3.11's \B never matches in an empty text; ours treats both
        # sides of an empty text as non-word, like the automaton engine.
        if text == "" and r"\B" in pattern:
            continue
        try:
            compiled = re.compile(pattern)
        except re.error:
            continue  # e.g. a reference to an enclosing group, refused by both
        checked += 1
        for pos in range(len(text) + 1):
            want = compiled.match(text, pos)
            got = dev({"op": "bt_search", "pattern": pattern, "text": text,
                       "pos": char_to_byte(text, pos), "anchored": True})
            span = None
            if got.get("match") is not None:
                span = (byte_to_char(text, got["match"]["start"]), byte_to_char(text, got["match"]["end"]))
            assert span == (want.span() if want else None), (pattern, text, pos, got)


def test_random_regular_patterns_agree_with_the_automaton_engines(dev):
    import random
    rng = random.Random(7)
    flag_prefix = {0: "", 2: "(?i)", 8: "(?m)", 16: "(?s)"}
    for _ in range(300):
        pattern = random_pattern(rng, ATOMS + [r"\z", "^", "$", r"\p{Lu}", "[[:alpha:]]", "[a-z--k]", r"[\w&&\D]"])
        flags = rng.choice(list(flag_prefix))
        text = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 6))).encode()
        for pos in range(len(text) + 1):
            if pos < len(text) and text[pos] & 0xC0 == 0x80:
                continue
            bt = dev({"op": "bt_search", "pattern": flag_prefix[flags] + pattern, "text": text.decode(),
                      "pos": pos, "anchored": True})
            assert "match" in bt, (pattern, bt)
            want = None if bt["match"] is None else bt["match"]["end"]
            for engine in ("meta", "lazy", "dense"):
                got = dev({"op": "dfa_search", "engine": engine, "flags": flags, "patterns": [pattern],
                           "text": text.decode(), "pos": pos})
                if "error" in got and engine != "meta":
                    continue  # a word boundary: only the general regex takes it
                assert "error" not in got and "bad_request" not in got, (pattern, got)
                end = None if got["match"] is None else got["match"][1]
                assert end == want, (engine, pattern, flags, text, pos)
