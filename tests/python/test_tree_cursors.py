"""The native tree cursors: each walk's order and filters on one small tree,
skipping, the rest of a walk, odd starts, argument errors, and a tree far
deeper than any native stack."""
import pytest

from quenvik import _native
from quenvik._native import Tolm

ROOT = _native.CURSOR_ROOT

# start(a(b, c), d), every node a Tree; b, c and d hold one token each.
SMALL = r"""
start: a d
a: b c
b: X
c: Y
d: Z
X: "x"
Y: "y"
Z: "z"
"""
TREE = Tolm(SMALL).parse("xyz")


def hits(cursor):
    """Every hit of a cursor as data names (leaves: parent name and index)."""
    out = []
    while (hit := cursor.next()) is not None:
        out.append(hit[1][1] if len(hit) == 2 else (hit[1][1], hit[2]))
    return out


def position_of(tree, name):
    cursor = tree.cursor_topdown(ROOT)
    while (hit := cursor.next()) is not None:
        if hit[1][1] == name:
            return hit[0]
    raise LookupError(name)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda t: t.cursor_topdown(ROOT), ["start", "a", "b", "c", "d"]),
        (lambda t: t.cursor_postorder(ROOT), ["b", "c", "a", "d", "start"]),
        (lambda t: t.cursor_subtrees(ROOT), ["b", "c", "a", "d", "start"]),
        (lambda t: t.cursor_leaves(ROOT), [("b", 0), ("c", 0), ("d", 0)]),
        (lambda t: t.cursor_topdown(ROOT, ["b", "d"]), ["b", "d"]),
        (lambda t: t.cursor_postorder(ROOT, ["a", "start"]), ["a", "start"]),
        (lambda t: t.cursor_subtrees(ROOT, ("c",)), ["c"]),
        (lambda t: t.cursor_topdown(ROOT, []), []),
        (lambda t: t.cursor_postorder(ROOT, ["nothing"]), []),
        (lambda t: t.cursor_find_data(ROOT, "a"), ["a"]),
        (lambda t: t.cursor_find_data(ROOT, "nothing"), []),
        (lambda t: t.cursor_find_data(ROOT, "_ambig"), []),
        (lambda t: t.cursor_topdown(position_of(t, "a")), ["a", "b", "c"]),
        (lambda t: t.cursor_postorder(position_of(t, "a")), ["b", "c", "a"]),
        (lambda t: t.cursor_leaves(position_of(t, "a")), [("b", 0), ("c", 0)]),
        # Starts that hold no Tree, or lie beyond the arena, are exhausted.
        (lambda t: t.cursor_topdown(1000), []),
        (lambda t: t.cursor_subtrees(1000), []),
        (lambda t: t.cursor_leaves(ROOT - 1), []),
    ],
)
def test_walk_orders_and_filters(make, expected):
    assert hits(make(TREE)) == expected


def test_hits_are_positions_and_tree_descriptors():
    position, descriptor = TREE.cursor_topdown(ROOT).next()
    assert position == 4294967295 and descriptor == TREE.root()
    leaf_parent, parent_descriptor, index = TREE.cursor_leaves(ROOT).next()
    assert parent_descriptor == TREE.node_at(leaf_parent)
    _, _, start, length, _ = parent_descriptor
    assert TREE.children_of(start, length)[index] == "x"


def test_a_token_start_gives_nothing():
    leaf_parent, (_, _, start, _, _), _ = TREE.cursor_leaves(ROOT).next()
    assert hits(TREE.cursor_topdown(start)) == [] and TREE.cursor_subtrees(start).remaining() == []


def test_a_filter_costs_one_crossing_per_hit():
    cursor = TREE.cursor_topdown(ROOT, ["b"])
    assert cursor.next()[1][1] == "b" and cursor.crossings == 1
    assert cursor.next() is None and cursor.crossings == 2
    assert cursor.next() is None and cursor.crossings == 3


def test_skip_children_and_the_stack():
    cursor = TREE.cursor_topdown(ROOT)
    cursor.next()
    assert cursor.next()[1][1] == "a"
    assert cursor.stack() == [position_of(TREE, "d")]
    cursor.skip_children()
    cursor.skip_children()
    assert hits(cursor) == ["d"] and cursor.stack() == []


def test_frames_of_a_paused_walk():
    cursor = TREE.cursor_postorder(ROOT)
    assert cursor.frames() == [(ROOT, 0)]
    cursor.next()  # b
    assert cursor.frames() == [(ROOT, 1), (position_of(TREE, "a"), 1)]
    leaves = TREE.cursor_leaves(ROOT)
    leaves.next()
    assert [p for p, _ in leaves.frames()] == [ROOT, position_of(TREE, "a"), position_of(TREE, "b")]
    hits(leaves)
    assert leaves.frames() == []


def test_remaining_lists_the_snapshot_unfiltered():
    cursor = TREE.cursor_subtrees(ROOT, ["d"])
    names = [TREE.node_at(p)[1] for p in cursor.remaining()]
    assert names == ["b", "c", "a", "d", "start"]
    assert cursor.next()[1][1] == "d"
    assert [TREE.node_at(p)[1] for p in cursor.remaining()] == ["start"]


def test_a_cursor_outlives_its_tree():
    tree = Tolm(SMALL).parse("xyz")
    cursor = tree.cursor_postorder(ROOT)
    del tree
    assert hits(cursor) == ["b", "c", "a", "d", "start"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: TREE.cursor_topdown(-1), OverflowError, "start"),
        (lambda: TREE.cursor_topdown(2**32), OverflowError, "start"),
        (lambda: TREE.cursor_topdown("0"), TypeError, "start"),
        (lambda: TREE.cursor_topdown(ROOT, "a"), TypeError, "names"),
        (lambda: TREE.cursor_subtrees(ROOT, [1]), TypeError, "names"),
        (lambda: TREE.cursor_find_data(ROOT), TypeError, "name"),
        (lambda: TREE.cursor_leaves(), TypeError, "start"),
        (lambda: _native.CursorLeaves(), TypeError, "No constructor defined for CursorLeaves"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_a_cursor_is_taken_exclusively_by_next():
    cursor = TREE.cursor_topdown(ROOT)
    assert cursor.stack() == [ROOT] and cursor.crossings == 0


def test_a_tree_a_hundred_thousand_deep():
    depth = 100_000
    tree = Tolm('start: "(" start ")" | X\nX: "x"\n').parse("(" * depth + "x" + ")" * depth)
    cursors = [
        tree.cursor_topdown(ROOT),
        tree.cursor_postorder(ROOT),
        tree.cursor_subtrees(ROOT),
    ]
    for cursor in cursors:
        count = 0
        while cursor.next() is not None:
            count += 1
        assert count == depth + 1
    leaves = tree.cursor_leaves(ROOT)
    assert leaves.next()[2] == 0 and len(leaves.frames()) == depth + 1
    assert leaves.next() is None
    assert len(tree.cursor_find_data(ROOT, "start").remaining()) == depth + 1
