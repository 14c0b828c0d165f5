"""Tolm with parser="earley": the trees of both ambiguity modes and the
errors each lexer raises, whose unexpected tokens carry no parser state and
no accepted terminals (the Earley parser has neither), and the working
storage that a parser keeps for its next parse and gives back after a much
bigger one."""
import ast
import os

import pytest
from python_process import run_python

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


AMBIGUOUS_SUM = '?e: e "+" e | NUM\nNUM: /[0-9]+/\n%ignore " "\n'

# A child with a parser of the ambiguous sum, under the C library's static
# thresholds (every block above 128 KiB mapped on its own and unmapped when
# freed, the heap's top trimmed past 128 KiB), that prints what `figures`
# gives: page faults and the bytes allocated and not freed.
STORAGE_CHILD = """
import ctypes, resource
from quenvik import Tolm

parser = Tolm({grammar!r}, start="e", parser="earley", lexer={lexer!r})

def sum_of(terms):
    return "+".join(str(i) for i in range(terms))

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

def allocated():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

{figures}
"""


def storage_figures(lexer, figures):
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    result = run_python(STORAGE_CHILD.format(grammar=AMBIGUOUS_SUM, lexer=lexer, figures=figures), env=env)
    assert result.returncode == 0, result.stderr
    return ast.literal_eval(result.stdout)


@pytest.mark.parametrize("lexer", ["dynamic", "basic"])
def test_a_repeated_parse_faults_in_no_new_pages(lexer):
    # Its working storage given back, a parse of 100 terms faulted 1,600 of
    # its pages in again each time.
    per_parse = storage_figures(lexer, """
text = sum_of(100)
parser.parse(text)
before = faults()
for _ in range(10):
    parser.parse(text)
print((faults() - before) / 10)
""")
    assert per_parse <= 100


@pytest.mark.parametrize("lexer", ["dynamic", "basic"])
def test_a_big_parses_storage_is_given_back(lexer):
    held, after_small_ones = storage_figures(lexer, """
parser.parse(sum_of(10))
base = allocated()
parser.parse(sum_of(150))
held = allocated() - base
for _ in range(20):
    parser.parse(sum_of(10))
print((held, allocated() - base))
""")
    assert held > 8 << 20
    assert after_small_ones < 1 << 20
