"""Trees pickled by earlier forms of the package load equal to what was
pickled: classes, data, metas, the fields of subclasses, tokens with every
field, shared subtrees shared; and a loaded tree is an ordinary tree of
today's form.  The pickles and their descriptions were made by those forms
(see tree_pickles.py and fixtures/tree_pickles/README), today's among them,
so that a change of form that leaves stored pickles behind shows here."""
import base64
import copy
import json
import pickle

import pytest
from tree_pickles import FIXTURES, describe

from quenvik import Token, Tree
from quenvik.tree import _LEAF, _NODE, _REF, _flatten, _unflatten

LAYOUTS = {path.stem: json.loads(path.read_text()) for path in sorted(FIXTURES.glob("*.json"))}
CASES = [
    pytest.param(layout, case, protocol, id=f"{layout}: {case}, protocol {protocol}")
    for layout, cases in LAYOUTS.items()
    for case, entry in cases.items()
    for protocol in entry["pickles"]
]


def test_every_layout_has_its_fixture():
    assert set(LAYOUTS) == {"slots-as-fields", "flat-listing-five-fields", "flat-listing-six-fields"}


@pytest.mark.parametrize("layout, case, protocol", CASES)
def test_an_earlier_pickle_loads_equal_to_what_was_pickled(layout, case, protocol):
    entry = LAYOUTS[layout][case]
    tree = pickle.loads(base64.b64decode(entry["pickles"][protocol]))
    # (Through JSON, as the description was kept.)
    assert json.loads(json.dumps(describe(tree))) == entry["description"]
    if case == "built by hand":
        assert tree.children[4] is tree.children[5]
    # An ordinary tree now: it walks, copies and pickles in today's form.
    assert isinstance(tree, Tree)
    assert tree.pretty() and hash(tree) == hash(copy.copy(tree))
    assert all(node._source is None for node in tree.iter_subtrees())
    for again in (pickle.loads(pickle.dumps(tree)), copy.deepcopy(tree)):
        assert again == tree and describe(again) == describe(tree)


class Aliased(Tree):
    __slots__ = ("kids",)


def aliased(data, children):
    tree = Aliased(data, children)
    tree.kids = tree.children
    return tree


def test_a_listing_with_the_sixth_field_only_where_a_node_has_aliases_loads():
    """(The form between the two listed the names of a node's aliases only
    where it had some.)"""
    tree = aliased("top", [Tree("plain", [Token("A", "x")]), aliased("inner", [None])])
    kinds, values = _flatten(tree)
    mixed = [value[:5] if kind == _NODE and not value[5] else value for kind, value in zip(kinds, values, strict=True)]
    assert sum(kind == _NODE and len(value) == 5 for kind, value in zip(kinds, mixed, strict=True)) == 1
    loaded = _unflatten(kinds, mixed)
    assert loaded == tree and describe(loaded) == describe(tree)
    assert loaded.kids is loaded.children and loaded.children[1].kids is loaded.children[1].children
    # A listing that is not one still fails as such.
    with pytest.raises(ValueError):
        _unflatten(kinds + bytes([_NODE]), mixed)



class Listing:
    """Pickles as a tree listing of its own making."""

    def __init__(self, kinds, values):
        self.listing = (kinds, values)

    def __reduce__(self):
        return (_unflatten, self.listing)


def damaged(kinds, values):
    """The listing of a small tree (two nodes, two leaves and a second
    reference to the inner node), changed by `kinds` and `values`."""
    tree = Tree("top", [Tree("inner", [Token("A", "x")]), "leaf"])
    tree.children.append(tree.children[0])
    own_kinds, own_values = _flatten(tree)
    return Listing(kinds(own_kinds), values(list(own_values)))


def same(listed):
    return listed


@pytest.mark.parametrize(
    "kinds, values, fault",
    [
        (same, lambda v: v[:-1], "5 kinds for 4 entries"),
        (same, lambda v: [(*v[0], "more"), *v[1:]], "entry 0 is a node of 7 fields, not 6"),
        (same, lambda v: [v[0][:4], *v[1:]], "entry 0 is a node of 4 fields, not 6"),
        (same, lambda v: [*v[:1], 5, *v[2:]], "entry 1 is a node, but not a tuple"),
        (
            same,
            lambda v: [(*v[0][:3], -1, *v[0][4:]), *v[1:]],
            "entry 0 is a node whose number of children is not a count",
        ),
        (same, lambda v: [*v[:4], 9], "entry 4 refers to no node listed before it"),
        (lambda k: k[:-1], lambda v: v[:-1], "it ends inside a node"),
        (lambda k: k + bytes([_LEAF]), lambda v: [*v, None], "entry 5 comes after the whole tree"),
        (lambda k: bytes([7]) + k[1:], same, "entry 0 is of no kind"),
        # One flipped bit in the kind of a leaf or of a reference, which would
        # otherwise load as a leaf in its place.
        (lambda k: k[:3] + bytes([_LEAF | 0x40]) + k[4:], same, "entry 3 is of no kind"),
        (lambda k: k[:4] + bytes([_REF | 0x80]), same, "entry 4 is of no kind"),
    ],
)
def test_a_damaged_listing_says_that_it_does_not_match(kinds, values, fault):
    with pytest.raises(ValueError) as raised:
        pickle.loads(pickle.dumps(damaged(kinds, values)))
    assert str(raised.value) == f"a damaged tree pickle: its listing of nodes does not match ({fault})"
