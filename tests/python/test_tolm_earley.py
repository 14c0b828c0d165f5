"""Tolm with parser="earley": the trees of both ambiguity modes and the
errors each lexer raises, whose unexpected tokens carry no parser state and
no accepted terminals (the Earley parser has neither)."""
import pytest

from quenvik import UnexpectedCharacters, UnexpectedEOF, UnexpectedToken
from quenvik._native import Tolm
from quenvik.tree import to_tree

SUMS = 'start: sum\nsum: NUM | sum "+" NUM\nNUM: /[0-9]+/\n%ignore " "\n'
CHAIN = 'start: e\ne: e "+" e | NUM\nNUM: /[0-9]+/\n'


def shape(tree):
    """name(child ...) with tokens by their text."""
    if not hasattr(tree, "data"):
        return str(tree)
    return tree.data + "(" + " ".join(shape(c) for c in tree.children) + ")"


def test_resolve_and_explicit_trees():
    first = "e(e(e(1) e(2)) e(3))"
    for options in [{}, {"ambiguity": "resolve"}]:
        assert shape(to_tree(Tolm(CHAIN, parser="earley", **options).parse("1+2+3"))) == f"start({first})"
    tree = to_tree(Tolm(CHAIN, parser="earley", ambiguity="explicit").parse("1+2+3"))
    assert shape(tree) == f"start(_ambig({first} e(e(1) e(e(2) e(3)))))"


@pytest.mark.parametrize(
    "lexer, text, error, fields",
    [
        ("basic", "1 2", UnexpectedToken,
         dict(token_type="NUM", token_value="2", line=1, column=3, pos_in_stream=2, state=None, accepts=None,
              expected=["PLUS"])),
        ("dynamic", "1 2", UnexpectedCharacters, dict(char="2", char_pos=2, allowed=["PLUS"], state=None)),
        ("dynamic_complete", "1 +", UnexpectedEOF, dict(expected=["NUM"])),
    ],
)
def test_errors_of_each_lexer(lexer, text, error, fields):
    with pytest.raises(error) as info:
        Tolm(SUMS, parser="earley", lexer=lexer).parse(text)
    for name, value in fields.items():
        assert getattr(info.value, name) == value, name
    assert "accepts" not in info.value.payload
