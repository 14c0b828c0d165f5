"""The Earley parser through qv-dev: `parse_grammar` with parser "earley"
over each of its lexers and in both ambiguity modes, its errors, and
`earley_recognize`, the recognizer's counts before any tree is built (worked
by hand from the forests the grammars make)."""
import pytest
from grammars import BLOCKS, INDENTER
from qv_dev_client import QV_DEV

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")

SUMS = 'start: sum\nsum: NUM | sum "+" NUM\nNUM: /[0-9]+/\n%ignore /[ \\n]+/\n'
# "xyz" splits as a(x) b(yz) or a(xy) b(z); b.2 prefers the second.
SPLIT = 'start: a b\na: "x" | "x" "y"\nb: "y" "z" | "z"\n'
SPLIT_PRIORITY = 'start: a b\na: "x" | "x" "y"\nb: "y" "z" | b2\nb2.2: "z"\n'
# Unambiguous only with the dynamic lexers' whole-word matches.
WORDS = 'start: W W\nW: /a+/\n'

LEXERS = ["basic", "dynamic", "dynamic_complete"]


def parse(dev, grammar, text, **options):
    return dev({"op": "parse_grammar", "grammar": grammar, "text": text, "options": {"parser": "earley", **options}})


def recognize(dev, grammar, text, **fields):
    return dev({"op": "earley_recognize", "grammar": grammar, "text": text, **fields})


@pytest.mark.parametrize("lexer", LEXERS)
def test_trees_with_each_lexer(dev, lexer):
    got = parse(dev, SUMS, "1 + 22", lexer=lexer)
    assert got == {"tree": ["start", [["sum", [["sum", [["NUM", "1"]]], ["NUM", "22"]]]]]}


@pytest.mark.parametrize("lexer", LEXERS)
def test_resolve_and_explicit_ambiguity(dev, lexer):
    first = ["start", [["a", []], ["b", []]]]
    assert parse(dev, SPLIT, "xyz", lexer=lexer) == {"tree": first}
    assert parse(dev, SPLIT, "xyz", lexer=lexer, ambiguity="resolve") == {"tree": first}
    # The two splits differ only in filtered tokens: two equal-looking
    # alternatives, one per derivation.
    assert parse(dev, SPLIT, "xyz", lexer=lexer, ambiguity="explicit") == {"tree": ["_ambig", [first, first]]}
    # The priority picks the derivation through b2, and orders the
    # alternatives.
    preferred = ["start", [["a", []], ["b", [["b2", []]]]]]
    assert parse(dev, SPLIT_PRIORITY, "xyz", lexer=lexer) == {"tree": preferred}
    assert parse(dev, SPLIT_PRIORITY, "xyz", lexer=lexer, ambiguity="explicit") == {
        "tree": ["_ambig", [preferred, first]]}


def test_only_dynamic_complete_splits_a_match(dev):
    assert parse(dev, WORDS, "aaa", lexer="dynamic")["kind"] == "unexpected_eof"
    got = parse(dev, WORDS, "aaa", lexer="dynamic_complete", ambiguity="explicit")
    assert got == {"tree": ["_ambig", [["start", [["W", "a"], ["W", "aa"]]], ["start", [["W", "aa"], ["W", "a"]]]]]}


def test_the_indenter_behind_the_basic_lexer(dev):
    # With a post-lexer the lexer "auto" of Earley is the basic lexer.
    request = {"op": "parse_grammar", "grammar": BLOCKS, "indenter": INDENTER, "options": {"parser": "earley"}}
    got = dev({**request, "text": "a\nb:\n  c\nd\n"})
    assert got == {"tree": ["start", [["stmt", [["NAME", "a"]]], ["stmt", [["NAME", "b"], ["stmt", [["NAME", "c"]]]]],
                                      ["stmt", [["NAME", "d"]]]]]}
    got = dev({**request, "text": "a\nb:\n  c\n d\n"})
    assert got["kind"] == "postlex" and got["error"] == (
        "Unexpected dedent to column 1. Expected dedent to 0 at line 4, column 2")
    assert dev({**request, "text": "a\n", "options": {"parser": "earley", "lexer": "dynamic"}})["error"] == (
        "Can't use postlex with a dynamic lexer. Use basic or contextual instead")


def test_positions(dev):
    got = dev({"op": "parse_grammar", "grammar": SUMS, "text": "1 +\n2", "positions": True,
               "options": {"parser": "earley", "propagate_positions": True}})
    one = ["NUM", "1", 0, 1, 1, 1, 1, 2]
    two = ["NUM", "2", 4, 5, 2, 2, 1, 2]
    span = [1, 1, 0, 2, 2, 5]
    assert got == {"tree": ["start", [["sum", [["sum", [one], [1, 1, 0, 1, 2, 1]], two], span]], span]}
    # Filtered tokens count for the span of the node they stand in.
    got = dev({"op": "parse_grammar", "grammar": 'start: "(" NUM ")"\nNUM: /[0-9]+/', "text": "(1)",
               "positions": True, "options": {"parser": "earley", "propagate_positions": True}})
    assert got == {"tree": ["start", [["NUM", "1", 1, 2, 1, 1, 2, 3]], [1, 1, 0, 1, 4, 3]]}


@pytest.mark.parametrize(
    "lexer, text, kind, payload",
    [
        ("basic", "1 2", "unexpected_token",
         {"expected": ["PLUS"], "state": None, "token_type": "NUM", "token_value": "2", "line": 1, "column": 3,
          "pos_in_stream": 2, "end_line": 1, "end_column": 4, "end_pos": 3}),
        ("basic", "1 +", "unexpected_eof", {"message": ""}),
        ("basic", "1 ?", "unexpected_characters",
         {"char": 63, "char_pos": 2, "line": 1, "column": 3, "allowed": ["NUM", "PLUS"], "state": None}),
        ("dynamic", "1 +\n\u00e9", "unexpected_characters",
         {"char": 233, "char_pos": 4, "line": 2, "column": 1, "allowed": ["NUM"], "state": None}),
        ("dynamic_complete", "", "unexpected_eof", {"message": ""}),
    ],
)
def test_errors_with_their_payloads(dev, lexer, text, kind, payload):
    got = parse(dev, SUMS, text, lexer=lexer)
    assert got["kind"] == kind
    if kind != "unexpected_eof":
        assert got["payload"] == payload


@pytest.mark.parametrize(
    "grammar, text, options, want",
    [
        # A token node and start(0,1) over it.
        ('start: "a"', "a", {"lexer": "basic"}, dict(root=True, position=1, nodes=2, packed=1, tokens=1)),
        # The token, a(0,1), b(0,1), and start(0,1) with two derivations.
        ('start: a | b\na: "x"\nb: "x"', "x", {"lexer": "basic"},
         dict(root=True, position=1, nodes=4, packed=4, tokens=1)),
        # The longest match, then W expected at the end: the token and the
        # intermediate node after it.
        (WORDS, "aaa", {"lexer": "dynamic"}, dict(root=False, position=3, nodes=2, packed=1, tokens=1)),
        # Matches ending at 1, 2, 3, then 2, 3, then 3; three intermediate
        # nodes, start(0,2) and start(0,3) with two derivations.
        (WORDS, "aaa", {"lexer": "dynamic_complete"}, dict(root=True, position=3, nodes=11, packed=6, tokens=6)),
        # A stall at the first character, nothing built.
        ('start: "a"', "b", {}, dict(root=False, position=0, nodes=0, packed=0, tokens=0)),
    ],
)
def test_recognition_counts(dev, grammar, text, options, want):
    assert recognize(dev, grammar, text, options=options) == want


def test_recognize_refusals(dev):
    got = recognize(dev, WORDS, "aa", start="nope")
    assert got["kind"] == "configuration"
    assert got["error"] == 'unknown start symbol "nope": grammar declares ["start"]'
    assert recognize(dev, "start: A\nA: /a*/", "a")["error"] == "Dynamic Earley doesn't allow zero-width regexps"
    assert recognize(dev, 'start: "a"', "a", options={"lexer": "custom"})["kind"] == "unsupported"
    assert "bad_request" in recognize(dev, 'start: "a"', "a", options={"parser": "lalr"})


def test_an_earley_instance_from_a_saved_lalr_grammar(dev):
    saved = dev({"op": "to_json", "grammar": SUMS})["json"]
    for options in [{"parser": "earley"}, {"parser": "earley", "lexer": "basic", "ambiguity": "explicit"}]:
        got = dev({"op": "from_json", "json": saved, "options": options, "text": "1 + 2"})
        assert got == {"tree": ["start", [["sum", [["sum", [["NUM", "1"]]], ["NUM", "2"]]]]]}


# Grammars that LALR parses without a collision and whose texts no lexer can
# cut another way: there every Earley run, in either ambiguity mode, gives
# LALR's tree, positions included. Between them they use `?`, `*`, `+`,
# `[]`, `_`-rules, `?`-rules, `!`-rules, aliases, rule priorities, `%ignore`,
# line breaks and characters of more than one byte.
AGREEING = [
    ('start: item* [END]\n?item: pair | NAME\npair: NAME "=" value -> assign\n_value: NUM | "(" _value ")"\n'
     'value: _value+\nEND: "."\nNAME: /[a-z\u00e9]+/\nNUM: /[0-9]/\n%ignore /[ \\n]+/\n',
     ["", "x", "a = 1 b", "\u00e9=((2)) 3\n .", "\n q = 4 5 6 ."]),
    ('start: _list? "c"\n_list: x ("," x)*\nx.2: "a" y?\n!y: "b"+\n%ignore " "\n',
     ["c", "a c", "ab, a bb , abbb c"]),
    ('start: stmt+\nstmt: "if" cond "then" stmt+ ["else" stmt+] "end" | WORD\ncond: WORD\nWORD: /w[0-9]/\n'
     '%ignore /\\s/\n',
     ["w1", "if w1 then w2 else w3 end", "if w1\nthen if w2 then w3 end w4 else w5 end w6"]),
]


@pytest.mark.parametrize("lexer", LEXERS)
@pytest.mark.parametrize("grammar, texts", AGREEING)
def test_unambiguous_texts_give_the_lalr_tree(dev, grammar, texts, lexer):
    for text in texts:
        request = {"op": "parse_grammar", "grammar": grammar, "text": text, "positions": True}
        want = dev({**request, "options": {"parser": "lalr", "lexer": "basic", "propagate_positions": True}})
        assert "tree" in want
        for ambiguity in ["resolve", "explicit"]:
            options = {"parser": "earley", "lexer": lexer, "ambiguity": ambiguity, "propagate_positions": True}
            assert dev({**request, "options": options}) == want, (text, ambiguity)
